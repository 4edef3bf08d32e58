// The score route: T = ||Z' y_w||² of the standardised, weighted predictors and response,
// with its p-value from the scaled chi-square c χ²_ν whose first two moments match those of
// T under the null (Satterthwaite): c = S / R and ν = R² / S from the eigenvalues λ of the
// covariance of Z' y_w, R = Σ λ and S = Σ λ². No fit, no random draw.
//
// A weight says how much a row counts; every row's response has the same variance. Then
// Z' y_w = Xs' D ys (D the unit-mean weights) has the covariance Xs' D² Xs, whose
// eigenvalues are those of D Xs Xs' D. Without weights D = I and this is Xs' Xs.
//
// The sums and the two loops of the incomplete gamma function run in the order written;
// do not reassociate them.

#include <cmath>
#include <limits>
#include <optional>

#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// Spectra this small carry no scale: the test has nothing to measure.
constexpr double kMinTrace = 1e-15;
constexpr double kMinSquareSum = 1e-30;
// The loops of the incomplete gamma function stop after this many steps, converged or not.
constexpr int kMaxSteps = 199;
constexpr double kTolerance = 1e-14;
// Lentz's floor, and the double nearest its reciprocal.
constexpr double kTiny = 1e-30;
constexpr double kHuge = 9.999999999999999e29;

// Q(a, x), the upper regularised incomplete gamma function, for a > 0 and x > 0: the series
// of P below x = a + 1, the continued fraction of Q from there on.
double upper_gamma_q(double a, double x) {
  const double g = a * detail::fixed_log(x) - x - ln_gamma(a);
  if (x < a + 1.0) {
    double t = 1.0 / a;
    double s = t;
    for (int j = 1; j <= kMaxSteps; ++j) {
      t = t * x / (a + static_cast<double>(j));
      s = s + t;
      if (std::fabs(s) * kTolerance > std::fabs(t)) break;
    }
    return 1.0 - detail::fixed_exp(g) * s;
  }
  double b = x + 1.0 - a;
  double c = kHuge;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kMaxSteps; ++i) {
    const double id = static_cast<double>(i);
    const double an = -id * (id - a);
    b = b + 2.0;
    d = an * d + b;
    d = std::fabs(d) < kTiny ? kHuge : 1.0 / d;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    const double delta = c * d;
    h = h * delta;
    if (std::fabs(delta - 1.0) < kTolerance) break;
  }
  return detail::fixed_exp(g) * h;
}

}  // namespace

Result<RouteResult> run_score_test(const MatView& x,
                                   const VecView& y,
                                   const std::optional<VecView>& weights,
                                   bool pre_standardized) {
  const std::size_t n = x.rows, p = x.cols;
  // Z, owned unless X itself serves (pre-standardised, unweighted, unit row stride).
  std::optional<Mat> owned;
  Vec yw;
  if (pre_standardized) {
    owned = to_col_major(x);
    if (weights && !owned) owned = Mat(as_col_major_map(x));
    yw = Vec(as_map(y));
  } else {
    owned = standardize_weighted(x, weights).xs;
    yw = standardize1_weighted(y, weights).ys;
  }
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      const double f = std::sqrt((*weights)[i]);
      owned->row(ii) *= f;
      yw[ii] = f * yw[ii];
    }
  }
  // Pre-standardised data were scanned by the caller; standardisation can still overflow.
  if (!pre_standardized && !owned->allFinite()) return fail(CoreError::NonFiniteInput{});
  const MatView z = owned ? MatView::of(*owned) : x;

  const Vec u = matvec(transposed(z), VecView::of(yw), Par::Parallel);
  double t = -0.0;
  for (Eigen::Index j = 0; j < u.size(); ++j) t = t + u[j] * u[j];

  // Rows of Z times √w once more give D Xs, whose cross-product is the covariance above.
  if (weights) {
    for (std::size_t i = 0; i < n; ++i)
      owned->row(static_cast<Eigen::Index>(i)) *= std::sqrt((*weights)[i]);
  }
  const MatView dz = owned ? MatView::of(*owned) : x;
  // The cross-product on the smaller side: both have the same non-zero eigenvalues.
  const Mat g =
      p > n ? gram_of_rows(dz, Par::Parallel) : gram_of_rows(transposed(dz), Par::Parallel);
  // Taking the eigenvalues as zero would report p = 1 as if the test had run.
  const std::optional<Vec> lambda = symmetric_eigenvalues(MatView::of(g));
  if (!lambda)
    return fail(CoreError::Internal{
        "score test: the eigendecomposition of the predictors' cross-product did not converge"});
  double r = -0.0, s = -0.0;
  for (const double v : *lambda) r = r + v;
  for (const double v : *lambda) s = s + v * v;

  RouteResult out;
  out.statistic = t;
  out.pvalue = 1.0;
  if (std::fabs(r) < kMinTrace || s < kMinSquareSum) return out;
  const double scale = s / r;
  const double ratio = t / scale;
  if (ratio <= 0.0) return out;
  const double a = (r * r / s) * 0.5;
  out.pvalue = a <= 0.0 ? std::numeric_limits<double>::quiet_NaN() : upper_gamma_q(a, ratio * 0.5);
  return out;
}

}  // namespace vexlor::core
