// The bound terms are formed operation by operation as written, and the sum runs in index
// order from -0.0; both decide which columns are accepted, so do not reassociate them.

#include "signal_test/split_certificate.hpp"

#include <algorithm>
#include <cmath>

#include "signal_test/pearson.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kEps = 0x1p-52;
// Safety factors of the certificate: the signal must clear its rounding bound this many
// times over, and the prediction's direction must be resolved to 1e-12.
constexpr double kMargin = 8.0;
constexpr double kMinResolved = 1e-12;
// The products run on the uncentred responses, so the training mean enters them: through the
// centring residual of x_train and through their rounding at the mean's magnitude. Neither
// is in the refit, so their share of a prediction's error must move the correlation by less
// than 2^-30 (the slot then stays within 1e-9 of the refit): the signal clears it 2^31 times.
constexpr double kOffsetMargin = 0x1p31;

}  // namespace

SplitBound split_bound(std::size_t m,
                       std::size_t p,
                       std::size_t n_t,
                       const FoldWeights& fw,
                       double x_train_norm,
                       double x_test_norm,
                       double resid) {
  const double md = static_cast<double>(m), pd = static_cast<double>(p);
  double a = md;
  if (fw.f_train) {
    a = -0.0;
    for (Eigen::Index i = 0; i < fw.f_train->size(); ++i)
      a = a + (*fw.f_train)[i] * (*fw.f_train)[i];
  }
  SplitBound b;
  b.big_f = std::sqrt(a);
  b.centring = centring_rounding(n_t, fw.f_test.has_value());
  b.b_prod = (md + pd + 4.0) * kEps * x_test_norm * x_train_norm;
  b.b_ctr = (md * kEps * x_train_norm * b.big_f + std::sqrt(resid)) * x_test_norm;
  b.b_w = static_cast<double>(std::max(m, p)) * kEps * x_train_norm;
  b.b_off = (std::sqrt(resid) + kEps * b.big_f * x_train_norm) * x_test_norm;
  return b;
}

double prediction_error(const SplitBound& b, double abs_mean, double ytr_f_norm, double pred_norm) {
  return abs_mean * b.b_ctr + (b.big_f * abs_mean + ytr_f_norm) * b.b_prod +
         b.centring * kEps * pred_norm;
}

bool certify(const CertificateTerms& t) {
  const double e1 = (t.cn - t.err) / (t.scale * t.x_test_norm);
  return t.cn >= kMargin * t.err && e1 >= kMinResolved && e1 >= kMargin * t.b_w * t.a_c &&
         (e1 / t.a_c) * (e1 / t.a_c) >= kMinResolved && t.cn >= kOffsetMargin * t.offset_err &&
         !t.constant_prediction;
}

}  // namespace vexlor::core::detail
