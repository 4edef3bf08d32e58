#include "vexlor/core/predict.hpp"

#include <cmath>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {

Result<Vec> pls1_predict_model(const Pls1Model& model, const MatView& x_new) {
  const std::size_t p = static_cast<std::size_t>(model.beta.size());
  if (x_new.cols != p) return fail(CoreError::DimensionMismatch{x_new.rows, x_new.cols, p});
  // On the calling thread: one 8-lane dot product per row of a row-major X,
  // running sums in column order for any other layout.
  Vec yhat = matvec(x_new, VecView::of(model.beta), Par::Sequential);
  // A NaN or infinity in row i of X makes yhat_i NaN or infinite, so X needs
  // scanning only when some yhat_i is not finite (also the case for a
  // non-finite beta); the scan alone decides the error.
  bool all_finite = true;
  for (Eigen::Index i = 0; i < yhat.size(); ++i) all_finite = all_finite && std::isfinite(yhat[i]);
  if (!all_finite && x_new.rows > 0 && p > 0) {
    if (auto st = find_non_finite(x_new); !st) return fail(st.error());
  }
  for (Eigen::Index i = 0; i < yhat.size(); ++i) yhat[i] = yhat[i] + model.intercept;
  return yhat;
}

}  // namespace vexlor::core
