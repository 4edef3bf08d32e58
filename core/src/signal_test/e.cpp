// The e route: one random split, a k-component PLS1 fit on the training rows, and the
// likelihood ratio E of the held-out responses between a Gaussian around the fit's
// predictions (with the training residuals' variance) and a Gaussian around their own mean
// (with their own variance). p = min(1, 1 / max(E, 1)), so E ≤ 1 gives 1.
//
// With weights, every row's response has the same variance and its log-likelihood counts
// w times: both Gaussians are fitted by weighted least squares, so the held-out mean is
// the weighted one. Rows of weight 0 take no part: the split is drawn over the other rows
// alone, with the sizes their count gives, exactly as if the rows of weight 0 were absent
// (the training side always keeps k + 2 rows, so its fit never interpolates them).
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

// The held-out sums of rows that carry √w: SSE = Σ (pred_i − ys_i)² as they stand
// (ys_i = √w_i y_i), and SST = Σ w_i (y_i − ȳ)² about the weighted mean ȳ = Σ w_i y_i / q
// (the weights have unit mean over the q rows).
FoldSums weighted_held_out_sums(const Vec& pred, const Vec& ys, const Vec& y, const Vec& w) {
  const Eigen::Index q = ys.size();
  double total = -0.0;
  for (Eigen::Index i = 0; i < q; ++i) total = total + w[i] * y[i];
  const double mean = total / static_cast<double>(q);
  FoldSums out{squared_distance(pred, ys), -0.0};
  for (Eigen::Index i = 0; i < q; ++i) {
    const double d = y[i] - mean;
    out.sst = out.sst + w[i] * (d * d);
  }
  return out;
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
  if (n < 5 || n - 5 < k) return fail(split_too_small_error(n, k));
  RowSplit split = random_split(n, split_train_size(n, k), master);
  if (observed) {
    for (auto* side : {&split.first, &split.rest})
      for (std::uint64_t& r : *side) r = (*observed)[r];
  }
  RouteResult out;
  const FoldData fold = prepare_fold(x, split, weights);
  if (!fold.all_finite) return fail(CoreError::NonFiniteInput{});

  // Both parts of the response on the training rows' location and scale, times the row
  // factors of their part.
  FoldResponses parts = raw_perm_fold_responses(y, split, fold.w_train);
  Vec ys_a = std::move(parts.ys);
  Vec ys_b = std::move(parts.y_test);
  if (fold.w_train)
    for (Eigen::Index i = 0; i < ys_a.size(); ++i)
      ys_a[i] = ys_a[i] * std::sqrt((*fold.w_train)[i]);
  const Vec y_b = ys_b;
  if (fold.w_test)
    for (Eigen::Index i = 0; i < ys_b.size(); ++i) ys_b[i] = ys_b[i] * std::sqrt((*fold.w_test)[i]);

  // The rows carry their weights already, so the fit itself is unweighted.
  const FitOpts opts{.keep = keep, .pre_standardized = true, .strict = false, .sequential = false};
  auto fit = pls1_fit_model(MatView::of(fold.x_train), VecView::of(ys_a), k, std::nullopt, opts);
  if (!fit) return fail(std::move(fit.error()));
  const VecView coef = VecView::of(fit->coef);
  const Vec pred_b = matvec(MatView::of(fold.x_test), coef, Par::Parallel);
  const Vec pred_a = matvec(MatView::of(fold.x_train), coef, Par::Parallel);

  const double m = static_cast<double>(ys_a.size()), q = static_cast<double>(ys_b.size());
  const double var_model = floored_variance(squared_distance(ys_a, pred_a), m);
  const FoldSums held_out = fold.w_test ? weighted_held_out_sums(pred_b, ys_b, y_b, *fold.w_test)
                                        : held_out_sums(VecView::of(pred_b), VecView::of(ys_b));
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
