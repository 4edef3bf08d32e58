// The refit route of split_exact (k > 1, or a keep): the mean Fisher-z holdout correlation
// over random splits, against the same statistic for permuted responses, every split refitted
// for every response column. The route code picks how a column's correlation is obtained:
// 1 a direct fit; 2 the multi-k dual fit and 3 the Gram-form fit, each 16 columns at a time.
// Codes 2 and 3 accept a value only when their rounding test passes and otherwise fall back
// on the direct fit, so the code changes the cost, never the statistic.

#include "signal_test/split_perm.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "dual_route/multi_k/column_product.hpp"
#include "fit/observations.hpp"
#include "signal_test/pearson.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

constexpr std::uint8_t kDirect = 1, kMultiK = 2, kGram = 3;
// Columns that share one fast fit: one pass over the fold's blocks serves them all.
constexpr std::uint64_t kChunk = 16;
constexpr double kEps = 0x1p-52;
// Held-out predictions whose spread is below this fraction of their size carry no usable
// correlation at the Gram form's precision.
constexpr double kRelativeSpread = 0.001;

// Bytes of a direct fit of one column: the column and its refit.
std::uint64_t direct_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  return sat_add(refit_bytes(p, k, n), sat_mul(8, round_up8(n)));
}

// Bytes of a chunk of kChunk columns on the fast routes: the columns and, per column, the
// multi-k fit's two n x k matrices and 2k stored vectors, or the Gram form's responses on
// either part and predictions with k + 4 vectors of p; and one direct fit at a time.
std::uint64_t chunk_bytes(std::uint8_t code, std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  const std::uint64_t rn = round_up8(n);
  const std::uint64_t per_column =
      code == kMultiK ? sat_mul(8, sat_mul(sat_add(sat_mul(4, k), 4), rn))
                      : sat_mul(8, sat_add(sat_mul(3, rn), sat_mul(sat_add(k, 4), round_up8(p))));
  return sat_add(sat_mul(kChunk, per_column), direct_bytes(n, p, k));
}

// Everything one split's tasks share, read-only.
struct SplitContext {
  std::uint8_t code;
  const MatView& x;
  const VecView& y;
  std::uint64_t k;
  std::uint64_t columns;  // n_perm + 1
  std::optional<std::uint64_t> keep;
  const std::vector<std::uint64_t>& seeds;
  std::uint64_t threads;
  // The rows of positive weight when some are 0: responses are permuted among them only.
  const std::optional<std::vector<std::size_t>>& observed;
  // A split's direct fits and chunks at a time: all, or as many as fit in the budget beside
  // the split's own state when the split runs alone.
  std::uint64_t direct_width;
  std::uint64_t chunk_width;

  Vec column(std::uint64_t b) const { return permuted_response_column(y, seeds, b, observed); }
};

// Direct fits of count columns, column index(j) for j < count: all at once, or in batches
// as wide as the pool when the split's fits are large, and no wider than the budget allows.
template <class Index>
std::vector<double> direct_correlations(const SplitContext& ctx,
                                        const FoldData& fold,
                                        const RowSplit& split,
                                        std::uint64_t count,
                                        Index&& index) {
  const std::uint64_t width = std::min(
      split_column_width(split.first.size(), ctx.x.cols, ctx.k, count, ctx.threads),
      ctx.direct_width);
  return map_in_batches(count, width, [&](std::uint64_t j) {
    const Vec col = ctx.column(index(j));
    return fold_holdout_corr(fold, split, ResponseAccessor::of(col), ctx.k, ctx.keep);
  });
}

// The columns of the fast routes: chunks of 16 columns, one ordered parallel collect of
// chunk(c) for every chunk, then a direct fit of each column a chunk leaves unresolved.
template <class Chunk>
std::vector<double> chunked_correlations(const SplitContext& ctx,
                                         const FoldData& fold,
                                         const RowSplit& split,
                                         Chunk&& chunk) {
  const std::uint64_t chunks = ctx.columns / kChunk + (ctx.columns % kChunk != 0);
  const auto parts = map_in_batches(chunks, ctx.chunk_width, chunk);
  std::vector<double> r;
  r.reserve(ctx.columns);
  std::vector<std::uint64_t> unresolved;
  for (const auto& part : parts) {
    for (const std::optional<double>& v : part) {
      if (!v) unresolved.push_back(r.size());
      r.push_back(v.value_or(0.0));
    }
  }
  if (r.size() != ctx.columns)
    panic("split_exact: the chunks gave " + std::to_string(r.size()) + " of " +
          std::to_string(ctx.columns) + " columns");
  const std::vector<double> refits = direct_correlations(
      ctx, fold, split, unresolved.size(), [&](std::uint64_t j) { return unresolved[j]; });
  for (std::size_t j = 0; j < unresolved.size(); ++j) r[unresolved[j]] = refits[j];
  return r;
}

std::vector<double> multi_k_correlations(const SplitContext& ctx,
                                         const FoldData& fold,
                                         const RowSplit& split) {
  const MultiKFoldState state =
      multi_k_fold_state(MatView::of(fold.x_train), MatView::of(fold.x_test), Par::Parallel);
  const MultiKHoldoutBatch batch{
      kChunk, ctx.columns, [&](std::uint64_t c) { return ctx.column(c); }, &state, &split, ctx.k};
  return chunked_correlations(
      ctx, fold, split, [&](std::uint64_t c) { return multi_k_holdout_batch(c, batch); });
}

std::vector<double> gram_correlations(const SplitContext& ctx,
                                      const FoldData& fold,
                                      const RowSplit& split) {
  const GramPFitState gram =
      gram_p_fit_state(MatView::of(fold.x_train), MatView::of(fold.x_test), Par::Parallel);
  return chunked_correlations(ctx, fold, split, [&](std::uint64_t c) {
    const std::uint64_t begin = c * kChunk, end = std::min(begin + kChunk, ctx.columns);
    std::vector<Vec> columns;
    columns.reserve(end - begin);
    for (std::uint64_t b = begin; b < end; ++b) columns.push_back(ctx.column(b));
    return detail::gram_holdout_correlations(gram, fold, split, columns, ctx.k, ctx.keep);
  });
}

// The row of one split: the Fisher z of every response column's holdout correlation.
Vec split_perm_task(const SplitContext& ctx,
                    const std::vector<RowSplit>& splits,
                    const std::optional<VecView>& weights,
                    std::uint64_t s) {
  const RowSplit& split = split_at(splits, s);
  const FoldData fold = prepare_fold(ctx.x, split, weights);
  // A fold that cannot be standardised, or a side without observations, scores 0 (z = 0)
  // in every column.
  if (!fold.all_finite || !fold.scorable)
    return Vec::Zero(static_cast<Eigen::Index>(ctx.columns));

  std::vector<double> r;
  if (ctx.code == kMultiK) {
    r = multi_k_correlations(ctx, fold, split);
  } else if (ctx.code == kGram) {
    r = gram_correlations(ctx, fold, split);
  } else {
    r = direct_correlations(ctx, fold, split, ctx.columns, [](std::uint64_t b) { return b; });
  }
  Vec row(static_cast<Eigen::Index>(r.size()));
  for (std::size_t b = 0; b < r.size(); ++b) row[static_cast<Eigen::Index>(b)] = fisher_z(r[b]);
  return row;
}

}  // namespace

namespace detail {

std::vector<std::optional<double>> gram_holdout_correlations(const GramPFitState& gram,
                                                             const FoldData& fold,
                                                             const RowSplit& split,
                                                             std::span<const Vec> columns,
                                                             std::uint64_t k,
                                                             std::optional<std::uint64_t> keep) {
  const auto width = static_cast<Eigen::Index>(columns.size());
  const auto m = static_cast<Eigen::Index>(split.first.size());
  const auto n_t = static_cast<Eigen::Index>(split.rest.size());
  const auto p = static_cast<Eigen::Index>(fold.x_train.cols());
  Mat ys(m, width), yt(n_t, width);
  for (Eigen::Index j = 0; j < width; ++j) {
    const ResponseAccessor acc = ResponseAccessor::of(columns[static_cast<std::size_t>(j)]);
    ys.col(j) = fold_train_response(fold, split.first, acc);
    yt.col(j) = fold_test_response(fold, split.rest, acc);
  }
  const Mat cross = transposed_column_product(MatView::of(fold.x_train), MatView::of(ys));

  std::vector<std::optional<double>> out(columns.size());
  std::vector<Eigen::Index> fitted;
  std::vector<double> bounds;
  Mat coef(p, width);
  for (Eigen::Index j = 0; j < width; ++j) {
    const Vec y_j = ys.col(j);
    const std::optional<GramFit> fit = pls1_nipals_gram_from_cross(
        gram.gram_p, cross.col(j), stable_norm(VecView::of(y_j)), k, keep);
    if (!fit) continue;  // unresolved
    if (fit->k_used == 0) {
      out[static_cast<std::size_t>(j)] = 0.0;
      continue;
    }
    coef.col(static_cast<Eigen::Index>(fitted.size())) = fit->coef;
    fitted.push_back(j);
    bounds.push_back(fit->coef_bound);
  }
  const auto n_fit = static_cast<Eigen::Index>(fitted.size());
  // The first n_fit columns of coef.
  const Mat pred = matmul(MatView::of(fold.x_test),
                          MatView::col_major(coef.data(), coef.rows(), fitted.size()),
                          Par::Sequential);

  const auto nt = static_cast<std::size_t>(n_t);
  const double l = 2.0 * static_cast<double>(nt) * kEps;
  const std::optional<VecView> f_test = view_of(fold.f_test);
  const double centring = centring_rounding(nt, fold.f_test.has_value());
  for (Eigen::Index f = 0; f < n_fit; ++f) {
    const Eigen::Index j = fitted[static_cast<std::size_t>(f)];
    const Vec pj = pred.col(f), yj = yt.col(j);
    const ScaledMoments mp = factored_moments(VecView::of(pj), f_test);
    const ScaledMoments my = factored_moments(VecView::of(yj), f_test);
    std::optional<double>& slot = out[static_cast<std::size_t>(j)];
    if (numerically_constant(my, nt)) {
      slot = 0.0;
      continue;
    }
    const double pred_norm = std::sqrt(mp.raw_sum_sq) / mp.prescale;
    const double cn = std::sqrt(mp.centered_sum_sq) / mp.prescale;
    const Vec cf = coef.col(f);
    // The rounding error of the predictions: their own sums, and x_test times the error of
    // coef (its product rounding and the fit's bound). A NaN anywhere fails every test.
    const double err =
        centring * kEps * pred_norm +
        gram.y_norm * ((static_cast<double>(p) + 2.0) * kEps * stable_norm(VecView::of(cf)) +
                       2.0 * bounds[static_cast<std::size_t>(f)]);
    const bool accepted = cn >= 4.0 * l * pred_norm && !numerically_constant(mp, nt) &&
                          cn >= kRelativeSpread * pred_norm && cn >= 4.0 * err;
    if (accepted) slot = centred_correlation(VecView::of(pj), mp, VecView::of(yj), my, f_test);
  }
  return out;
}

}  // namespace detail

Result<RouteResult> run_split_perm(std::uint8_t route_code,
                                   const MatView& x,
                                   const VecView& y,
                                   std::uint64_t k,
                                   std::uint64_t n_perm,
                                   std::uint64_t n_splits,
                                   const std::optional<VecView>& weights,
                                   std::optional<std::uint64_t> keep,
                                   ChaCha8Stream& master) {
  if (route_code < kDirect || route_code > kGram)
    panic("run_split_perm: route code " + std::to_string(route_code) + " is not 1, 2 or 3");
  // The dual fit standardises each training response unweighted and fits all p columns.
  if (route_code == kMultiK && (weights || keep))
    panic("run_split_perm: route code 2 takes neither weights nor a keep");
  auto splits = make_splits(x.rows, k, n_splits, master);
  if (!splits) return fail(std::move(splits.error()));
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(master, n_perm);

  const std::uint64_t n = x.rows, p = x.cols, cols = sat_add(n_perm, 1);
  const std::uint64_t threads = available_threads();
  const std::uint64_t rp = round_up8(p);
  // A split holds its standardised blocks and its route's state (the multi-k kernels or the
  // Gram matrix), and its columns in flight: direct fits, or chunks of kChunk columns.
  std::uint64_t state = split_rows_bytes(*splits, p);
  if (route_code == kMultiK)
    state = sat_add(state,
                    split_rows_bytes(*splits, splits->empty() ? 0 : splits->front().first.size()));
  if (route_code == kGram) state = sat_add(state, sat_mul(8, sat_mul(p, rp)));
  const std::uint64_t chunks = cols / kChunk + (cols % kChunk != 0);
  const std::uint64_t direct_width =
      batch_size_beside(cols, direct_bytes(n, p, k), state, threads);
  const std::uint64_t chunk_width =
      batch_size_beside(chunks, chunk_bytes(route_code, n, p, k), state, threads);
  const std::uint64_t in_flight =
      route_code == kDirect ? sat_mul(std::min(threads, cols), direct_bytes(n, p, k))
                            : sat_mul(std::min(threads, chunks), chunk_bytes(route_code, n, p, k));
  const std::uint64_t bytes = sat_add(state, in_flight);

  const auto observed = detail::positive_weight_rows(weights);
  const SplitContext ctx{route_code,
                         x,
                         y,
                         k,
                         cols,
                         keep,
                         seeds,
                         threads,
                         observed,
                         direct_width,
                         chunk_width};
  const std::vector<Vec> rows = map_in_budget(
      n_splits, bytes, [&](std::uint64_t s) { return split_perm_task(ctx, *splits, weights, s); });

  const Vec means = mean_of_vectors(cols, rows);
  RouteResult out;
  out.pvalue = permutation_pvalue(std::span<const double>(means.data(), cols));
  out.statistic = detail::fixed_tanh(means[0]);
  return out;
}

}  // namespace vexlor::core
