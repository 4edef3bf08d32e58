#include "vexlor/core/predict.hpp"

#include <cmath>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using OuterStride = Eigen::OuterStride<Eigen::Dynamic>;
using RowMajorOuterMap = Eigen::Map<const RowMajorMatrix, Eigen::Unaligned, OuterStride>;
using ColMajorOuterMap = Eigen::Map<const Mat, Eigen::Unaligned, OuterStride>;

// X beta by the library's product on the calling thread. A view whose inner
// stride is 1 is mapped with that stride known, which lets the library use
// its vectorised kernels; any other view goes through the general product.
Vec product(const MatView& x, const Vec& beta) {
  const auto n = static_cast<Eigen::Index>(x.rows), p = static_cast<Eigen::Index>(x.cols);
  if (x.rows > 0 && x.cols > 0) {
    if (x.is_row_major() && x.row_stride > 0) {
      Vec out = Vec::Zero(n);
      out.noalias() += RowMajorOuterMap(x.data, n, p, OuterStride(x.row_stride)) * beta;
      return out;
    }
    if (x.row_stride == 1 && x.col_stride > 0) {
      Vec out = Vec::Zero(n);
      out.noalias() += ColMajorOuterMap(x.data, n, p, OuterStride(x.col_stride)) * beta;
      return out;
    }
  }
  return matvec(x, VecView::of(beta), Par::Sequential);
}

}  // namespace

Result<Vec> pls1_predict_model(const Pls1Model& model, const MatView& x_new) {
  const std::size_t p = static_cast<std::size_t>(model.beta.size());
  if (x_new.cols != p) return fail(CoreError::DimensionMismatch{x_new.rows, x_new.cols, p});
  Vec yhat = product(x_new, model.beta);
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
