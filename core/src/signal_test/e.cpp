// The e route: one random split, a k-component PLS1 fit on the training rows, and the
// likelihood ratio E of the held-out responses between a Gaussian around the fit's
// predictions (with the training residuals' variance) and a Gaussian around their own mean
// (with their own variance). p = min(1, 1 / max(E, 1)), so E ≤ 1 gives 1.
//
// Why E is an e-value (E[E] ≤ 1 under the null, so P(p ≤ α) ≤ α by Markov): given the
// training rows and X, the numerator is a density of the held-out responses, fixed before
// they are seen; the denominator is the largest null likelihood of the same responses
// (every held-out y_i drawn from one N(μ, σ²) whatever X, at its maximum over μ and σ), so
// it is at least the density that actually generated them, and the ratio of a density to
// the true one integrates to at most 1. The standardisation of y by the training mean and
// scale is one affine map for both likelihoods, whose Jacobian cancels.
//
// With weights, every row's response has the same variance and a weight says how much the
// row counts. The fit and its residual variance are weighted (they use the training rows
// only, so the argument above holds for any of them), but the held-out likelihoods are the
// plain Gaussian densities of the held-out responses, each row once: a log-likelihood that
// counts row i w_i times is no density (with unit-mean weights the integral of Π φ^{w_i} is
// Π w_i^{-1/2} > 1), and the bound fails in the far tail. Rows of weight 0 take no part:
// the split is drawn over the other rows alone, with the sizes their count gives, exactly as
// if the rows of weight 0 were absent (the training side always keeps k + 2 rows, so its
// fit never interpolates them); the caller prepares the weights over those rows.
//
// The sums run in index order from -0.0 as written; do not reassociate them.

#include <algorithm>
#include <cmath>
#include <utility>

#include "fit/observations.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/split_stats.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// Variances are floored here, which also replaces a NaN ratio.
constexpr double kMinVariance = 1e-30;
constexpr double kTwoPi = 6.283185307179586;

double floored_variance(double ss, double count) {
  const double v = ss / count;
  return v > kMinVariance ? v : kMinVariance;
}

double squared_distance(const Vec& a, const Vec& b) {
  double s = -0.0;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    s = s + d * d;
  }
  return s;
}

}  // namespace

Result<RouteResult> run_e_test(const MatView& x,
                               const VecView& y,
                               std::uint64_t k,
                               const std::optional<VecView>& weights,
                               std::optional<std::uint64_t> keep,
                               ChaCha8Stream& master) {
  const auto observed = detail::positive_weight_rows(weights);
  const std::uint64_t n = observed ? observed->size() : x.rows;
  if (auto st = check_split_rows(n, k); !st) return fail(std::move(st.error()));
  RowSplit split = random_split(n, split_train_size(n, k), master);
  if (observed) {
    for (auto* side : {&split.first, &split.rest})
      for (std::uint64_t& r : *side) r = (*observed)[r];
  }
  RouteResult out;
  const FoldData fold = prepare_fold(x, split, weights);
  if (!fold.all_finite) return fail(CoreError::NonFiniteInput{});

  // Both parts of the response on the training rows' location and scale; the training part
  // times its row factors for the weighted fit.
  FoldResponses parts = raw_perm_fold_responses(y, split, fold.w_train);
  Vec ys_a = std::move(parts.ys);
  const Vec ys_b = std::move(parts.y_test);
  if (fold.w_train)
    for (Eigen::Index i = 0; i < ys_a.size(); ++i)
      ys_a[i] = ys_a[i] * std::sqrt((*fold.w_train)[i]);

  // The rows carry their weights already, so the fit itself is unweighted.
  const FitOpts opts{.keep = keep, .pre_standardized = true, .strict = false, .sequential = false};
  auto fit = pls1_fit_model(MatView::of(fold.x_train), VecView::of(ys_a), k, std::nullopt, opts);
  if (!fit) return fail(std::move(fit.error()));
  const VecView coef = VecView::of(fit->coef);
  Vec pred_b = matvec(MatView::of(fold.x_test), coef, Par::Parallel);
  // The held-out rows carry √w; their predictions are taken back to the rows themselves.
  if (fold.f_test)
    for (Eigen::Index i = 0; i < pred_b.size(); ++i) pred_b[i] = pred_b[i] / (*fold.f_test)[i];
  const Vec pred_a = matvec(MatView::of(fold.x_train), coef, Par::Parallel);

  const double m = static_cast<double>(ys_a.size()), q = static_cast<double>(ys_b.size());
  const double var_model = floored_variance(squared_distance(ys_a, pred_a), m);
  const FoldSums held_out = held_out_sums(VecView::of(pred_b), VecView::of(ys_b));
  const double rss_b = held_out.sse, ss_b = held_out.sst;
  const double var_null = floored_variance(ss_b, q);

  const double ll_model =
      -(q / 2.0) * detail::fixed_log(var_model * kTwoPi) - (rss_b / 2.0) / var_model;
  const double ll_null =
      -(q / 2.0) * detail::fixed_log(kTwoPi * var_null) - (ss_b / 2.0) / var_null;
  const double log_e = ll_model - ll_null;
  const double e = detail::fixed_exp(log_e);
  out.statistic = log_e;
  out.pvalue = std::min(1.0 / std::max(e, 1.0), 1.0);
  return out;
}

}  // namespace vexlor::core
