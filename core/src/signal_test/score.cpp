// The score route: T = ||Z' y_w||² of the standardised, weighted predictors and response.
// No fit, no random draw.
//
// Without weights its p-value is that of the scaled chi-square c χ²_ν whose first two
// moments match those of T under the null (Satterthwaite): c = S / R and ν = R² / S from the
// eigenvalues λ of Xs' Xs, the covariance of Z' y_w, R = Σ λ and S = Σ λ².
//
// A weight says how much a row counts; every row's response has the same variance. With
// unit-mean weights D, Z' y_w = Xs' D ys, and ys is y over its own weighted scale, which the
// heavy rows dominate as they dominate the numerator: the two move together, and a null
// fitted to the numerator alone rejects far too rarely. For y = μ + σe, e standard normal,
// T = n e'Ae / e'Be exactly (n = Σw), with A = G G' (G = D Xs) and B = D - w w' / n the
// weighted centring, so p = P(e'(A - τB)e > 0) at τ = T / n, the upper tail of a Gaussian
// quadratic form, taken by the saddlepoint on its exact cumulant generating function
// (form_tail.hpp). With p < n that function comes from (p + 1)-square products by the
// determinant lemma, so no n x n problem arises.
//
// The sums and the loop of the incomplete gamma function run in the order written; do not
// reassociate them.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"
#include "signal_test/form_tail.hpp"

namespace vexlor::core {
namespace {

// Spectra this small carry no scale: the test has nothing to measure.
constexpr double kMinTrace = 1e-15;
constexpr double kMinSquareSum = 1e-30;

// The n x n form's eigenvalues serve once the determinant lemma's (p + 1)² products per
// evaluation of K (about twenty of them) cost more than one n x n eigenproblem: from
// p + 1 >= n / 3 on. Both give the same K, so the choice moves p-values by rounding only.
bool lemma_is_cheaper(Eigen::Index n, Eigen::Index p) { return 3 * (p + 1) < n; }

// P(e'(A - τB)e > 0) for G (n x p, column-major) and the weights, at τ = T / Σw; nullopt
// when an eigendecomposition or the cumulant generating function fails.
std::optional<double> weighted_pvalue(const Mat& g, const VecView& weights, double t) {
  const Eigen::Index n = g.rows(), p = g.cols();
  Vec w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = weights[static_cast<std::size_t>(i)];
  double sw = -0.0;
  for (Eigen::Index i = 0; i < n; ++i) sw = sw + w[i];
  const double tau = t / sw;
  if (lemma_is_cheaper(n, p)) return detail::form_upper_tail(detail::LowRankCgf(g, w, tau));
  // A - τB itself, n x n.
  Mat c = gram_of_rows(MatView::of(g), Par::Parallel);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) c(i, j) = c(i, j) + tau * (w[i] * w[j] / sw);
  for (Eigen::Index i = 0; i < n; ++i) c(i, i) = c(i, i) - tau * w[i];
  std::optional<Vec> values = symmetric_eigenvalues(MatView::of(c));
  if (!values) return std::nullopt;
  return detail::form_upper_tail(detail::SpectrumCgf(std::move(*values)));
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

  if (weights) {
    // Rows of Z times √w once more give G = D Xs.
    for (std::size_t i = 0; i < n; ++i)
      owned->row(static_cast<Eigen::Index>(i)) *= std::sqrt((*weights)[i]);
    RouteResult out;
    out.statistic = t;
    out.pvalue = 1.0;
    if (!(t > 0.0) || !(owned->cwiseAbs().maxCoeff() > 0.0)) return out;
    const std::optional<double> pvalue = weighted_pvalue(*owned, *weights, t);
    if (!pvalue)
      return fail(CoreError::Internal{
          "score test: the eigendecomposition of the predictors' cross-product did not "
          "converge"});
    out.pvalue = *pvalue;
    return out;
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
  out.pvalue = a <= 0.0 ? std::numeric_limits<double>::quiet_NaN() : detail::upper_gamma_q(a, ratio * 0.5);
  return out;
}

}  // namespace vexlor::core
