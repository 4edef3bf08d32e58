#include "vexlor/core/predict.hpp"

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {

Result<Vec> pls1_predict_model(const Pls1Model& model, const MatView& x_new) {
  const std::size_t p = static_cast<std::size_t>(model.beta.size());
  if (x_new.cols != p) return fail(CoreError::DimensionMismatch{x_new.rows, x_new.cols, p});
  if (x_new.rows > 0 && p > 0) {
    if (auto st = find_non_finite(x_new); !st) return fail(st.error());
  }
  Vec yhat = matvec(x_new, VecView::of(model.beta), Par::Sequential);
  for (Eigen::Index i = 0; i < yhat.size(); ++i) yhat[i] = yhat[i] + model.intercept;
  return yhat;
}

}  // namespace vexlor::core
