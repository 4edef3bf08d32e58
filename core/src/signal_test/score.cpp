// The score route: T = ||Z' y_w||² of the standardised, weighted predictors and response.
// No fit, no random draw.
//
// A weight says how much a row counts; every row's response has the same variance. With
// unit-mean weights D, Z' y_w = Xs' D ys, and ys is y over its own weighted scale. For
// y = μ + σe, e standard normal, T = n e'Ae / e'Be exactly (n = Σw), with A = G G'
// (G = D Xs, its columns centred on their weighted means) and B = D - w w' / n, the
// weighted centring. So the p-value, the chance that a response with no signal gives a
// statistic at least as large, is P(e'(A - τB)e > 0) at τ = T / n: the upper tail of a
// Gaussian quadratic form, computed by numerical inversion of its exact moment generating
// function (form_inversion.hpp). Without weights the form's spectrum is that of Xs' Xs
// shifted by -τ, and -τ once for every other direction orthogonal to the constant: one
// p x p (or n x n) eigendecomposition. With weights the form is evaluated through the
// determinant lemma in p + 1 dimensions while that is the cheaper route, else from the
// n x n form's eigenvalues; both give the same K to rounding.
//
// The sums run in the order written; do not reassociate them.

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "signal_test/form_inversion.hpp"
#include "signal_test/quadratic_form.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {
namespace {

// The n x n form's eigenvalues serve once an evaluation through the determinant lemma,
// a (p + 1)-square problem built from n rows, costs more than a share of one n x n
// eigenproblem: from p + 1 >= n / 3 on.
bool lemma_is_cheaper(Eigen::Index n, Eigen::Index p) { return 3 * (p + 1) < n; }

CoreError eigensolver_failure() {
  return CoreError::Internal{
      "score test: the eigendecomposition of the predictors' cross-product did not converge"};
}

// Subtracts from each column of g its mean under the weights w (all 1 when absent; their
// sum sw), given g's rows already carry those weights: the form sees only the centred
// predictors, as a standardised y is orthogonal to the constant.
void centre_columns(Mat& g, const std::optional<VecView>& weights, double sw) {
  const Eigen::Index n = g.rows();
  for (Eigen::Index j = 0; j < g.cols(); ++j) {
    double s = -0.0;
    for (Eigen::Index i = 0; i < n; ++i) s = s + g(i, j);
    const double mean = s / sw;
    for (Eigen::Index i = 0; i < n; ++i)
      g(i, j) = g(i, j) - (weights ? (*weights)[static_cast<std::size_t>(i)] : 1.0) * mean;
  }
}

// The form without weights: the eigenvalues μ of the centred predictors' cross-product on
// its smaller side, less τ, and -τ for the n - 1 - r other directions orthogonal to the
// constant (r the number of μ kept; with p >= n the smallest of the n, which belongs to
// the constant itself, is dropped).
Result<double> unweighted_pvalue(const Mat& z, double tau) {
  const Eigen::Index n = z.rows(), p = z.cols();
  const MatView zv = MatView::of(z);
  const Mat g = gram_of_rows(p >= n ? zv : transposed(zv), Par::Parallel);
  const std::optional<Vec> mu = symmetric_eigenvalues(MatView::of(g));
  if (!mu) return fail(eigensolver_failure());
  const Eigen::Index skip = p >= n ? 1 : 0;
  const Eigen::Index kept = mu->size() - skip;
  Vec values(kept + 1);
  std::vector<double> mult(static_cast<std::size_t>(kept + 1), 1.0);
  for (Eigen::Index j = 0; j < kept; ++j) values[j] = (*mu)[j + skip] - tau;
  values[kept] = -tau;
  mult[static_cast<std::size_t>(kept)] = static_cast<double>(n - 1 - kept);
  return detail::form_upper_tail(detail::SpectrumForm(values, mult)).p;
}

// The weighted form for G (n x p, rows carrying D; sw = Σw) at τ.
Result<double> weighted_pvalue(const Mat& g, const VecView& weights, double sw, double tau) {
  const Eigen::Index n = g.rows(), p = g.cols();
  Vec w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = weights[static_cast<std::size_t>(i)];
  if (lemma_is_cheaper(n, p)) return detail::form_upper_tail(detail::LowRankForm(g, w, tau)).p;
  // A - τB itself, n x n.
  Mat c = gram_of_rows(MatView::of(g), Par::Parallel);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) c(i, j) = c(i, j) + tau * (w[i] * w[j] / sw);
  for (Eigen::Index i = 0; i < n; ++i) c(i, i) = c(i, i) - tau * w[i];
  const std::optional<Vec> values = symmetric_eigenvalues(MatView::of(c));
  if (!values) return fail(eigensolver_failure());
  return detail::form_upper_tail(detail::SpectrumForm(*values)).p;
}

}  // namespace

Result<RouteResult> run_score_test(const MatView& x,
                                   const VecView& y,
                                   const std::optional<VecView>& weights,
                                   bool pre_standardized) {
  const std::size_t n = x.rows;
  // Z, always a copy of its own: its rows take the weights and its columns are centred.
  Mat z;
  Vec yw;
  if (pre_standardized) {
    std::optional<Mat> copy = to_col_major(x);
    z = copy ? std::move(*copy) : Mat(as_col_major_map(x));
    yw = Vec(as_map(y));
  } else {
    z = standardize_weighted(x, weights).xs;
    yw = standardize1_weighted(y, weights).ys;
  }
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      const double f = std::sqrt((*weights)[i]);
      z.row(ii) *= f;
      yw[ii] = f * yw[ii];
    }
  }
  // Pre-standardised data were scanned by the caller; standardisation can still overflow.
  if (!pre_standardized && !z.allFinite()) return fail(CoreError::NonFiniteInput{});

  const Vec u = matvec(transposed(MatView::of(z)), VecView::of(yw), Par::Parallel);
  double t = -0.0;
  for (Eigen::Index j = 0; j < u.size(); ++j) t = t + u[j] * u[j];

  RouteResult out;
  out.statistic = t;
  out.pvalue = 1.0;
  if (!(t > 0.0)) return out;
  // Rows of Z times √w once more give G = D Xs.
  if (weights)
    for (std::size_t i = 0; i < n; ++i)
      z.row(static_cast<Eigen::Index>(i)) *= std::sqrt((*weights)[i]);
  double sw = static_cast<double>(n);
  if (weights) {
    sw = -0.0;
    for (std::size_t i = 0; i < n; ++i) sw = sw + (*weights)[i];
  }
  // Standardisation centred the columns already; pre-standardised data are taken as
  // centred by their caller, and centred here for the form.
  if (pre_standardized) centre_columns(z, weights, sw);
  if (!(z.cwiseAbs().maxCoeff() > 0.0)) return out;
  const Result<double> pvalue =
      weights ? weighted_pvalue(z, *weights, sw, t / sw) : unweighted_pvalue(z, t / sw);
  if (!pvalue) return fail(pvalue.error());
  out.pvalue = *pvalue;
  return out;
}

}  // namespace vexlor::core
