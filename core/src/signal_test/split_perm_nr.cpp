// The no-refit route of split_exact (k = 1, no keep): the mean Fisher-z holdout correlation
// over random splits, against the same statistic for permuted responses, every column of a
// split served by one set of certified block products; only the columns the certificate
// leaves pending are refitted.

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "fit/observations.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/text.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// A column of the chunk's table, and per split its slot and its value after the refits:
// what the route holds per column of a chunk beside the replicates in flight.
std::uint64_t held_per_column(std::uint64_t n, std::uint64_t n_splits) {
  return sat_add(sat_mul(8, round_up8(n)), sat_mul(24, n_splits));
}

}  // namespace

Result<RouteResult> run_split_perm_nr(const MatView& x,
                                      const VecView& y,
                                      std::uint64_t k,
                                      std::uint64_t n_perm,
                                      std::uint64_t n_splits,
                                      const std::optional<VecView>& weights,
                                      std::optional<std::uint64_t> keep,
                                      ChaCha8Stream& master) {
  if (k != 1) {
    return fail(CoreError::InvalidArgument{fill_template(
        "run_split_perm_nr requires k = 1 (got k={}); use run_split_perm (split_exact's refit "
        "route) for k > 1",
        {format_count(k)})});
  }
  if (keep) {
    return fail(CoreError::InvalidArgument{
        "run_split_perm_nr does not support sparse keep; use run_split_perm (split_exact's "
        "refit route) instead"});
  }
  const std::uint64_t n = x.rows, p = x.cols;
  if (auto st = check_split_rows(n, k); !st) return fail(std::move(st.error()));
  const std::uint64_t m = std::min(n / 2, n - 3);
  const std::uint64_t cols = sat_add(n_perm, 1);

  // The sums of every column's Fisher z over the splits, then their means, allocated first
  // so that a count no memory can hold fails before any draw.
  Mat means = allocate_table(cols, 1);
  means.setZero();
  std::vector<RowSplit> splits;
  if (n_splits > splits.max_size()) throw std::bad_alloc();
  splits.reserve(static_cast<std::size_t>(n_splits));
  // Every draw comes from the master stream on this thread: all splits, then the
  // permutations in order, each as its chunk of columns is drawn.
  for (std::uint64_t s = 0; s < n_splits; ++s) splits.push_back(random_split(n, m, master));
  // Responses are permuted among the rows of positive weight only.
  const auto observed = detail::positive_weight_rows(weights);
  const double d = response_prescale(y);

  const std::uint64_t threads = available_threads();
  const bool kernel = split_k1_kernel(n, m, p, cols);
  const SplitK1Sizes sizes = split_k1_sizes(x, m, kernel, weights);
  // The response columns go in consecutive chunks, each drawn into a table of n rows and
  // run through every split before the next is drawn: the widest chunk whose table, slots
  // and values fit in the budget beside as many replicates as run at once. A column's
  // value is the same in any chunk, so the width changes the memory and the cost, never a
  // result.
  const std::uint64_t per_column = held_per_column(n, n_splits);
  const std::uint64_t chunk_width = split_k1_chunk_width(
      sizes, cols, per_column, std::max<std::uint64_t>(1, std::min(threads, n_splits)),
      memory_budget());
  Mat resp = allocate_table(n, chunk_width);
  for (std::uint64_t c0 = 0; c0 < cols; c0 += chunk_width) {
    const std::uint64_t width = std::min(chunk_width, cols - c0);
    // The chunk's table: column j holds y * d for column b = c0 + j = 0, else y[perm_b] * d.
    for (std::uint64_t j = 0; j < width; ++j) {
      auto col = resp.col(static_cast<Eigen::Index>(j));
      if (c0 + j == 0) {
        for (std::size_t i = 0; i < n; ++i) col[static_cast<Eigen::Index>(i)] = y[i] * d;
        continue;
      }
      std::vector<std::uint64_t> perm = random_permutation(n, master);
      if (observed) perm = permute_observed_rows(perm, *observed);
      for (std::size_t i = 0; i < n; ++i) col[static_cast<Eigen::Index>(i)] = y[perm[i]] * d;
    }
    const std::uint64_t held = sat_mul(width, per_column);
    const MatView chunk = MatView::col_major(resp.data(), n, width);  // the drawn columns
    auto table = map_beside(n_splits, split_k1_bytes(sizes, width), held,
                            [&](std::uint64_t s) {
                              return split_k1_replicate(x, chunk, split_at(splits, s), weights,
                                                        kernel);
                            });

    // The refits of the columns the certificate leaves pending: a split's standardised
    // blocks, and as many refits at once as the pool runs (a split that runs alone, as
    // many as fit beside its blocks).
    const std::uint64_t blocks = split_rows_bytes(splits, p), refit = refit_bytes(p, 1, n);
    const std::uint64_t fill_bytes = sat_add(blocks, sat_mul(std::min(threads, width), refit));
    const std::uint64_t fill_width =
        batch_size_beside(width, refit, sat_add(held, blocks), threads);
    const auto rows = fill_pending(
        std::move(table), fill_bytes, [&](const PendingRow& row) {
          const RowSplit& split = split_at(splits, row.row);
          const FoldData fold = prepare_fold(x, split, weights);
          const std::uint64_t batch = std::min(
              split_column_width(m, p, 1, row.columns.size(), threads), fill_width);
          return map_in_batches(row.columns.size(), batch, [&](std::uint64_t j) {
            return fold_holdout_corr(
                fold, split, ResponseAccessor::column(resp, row.columns[j]), 1, std::nullopt);
          });
        }, held);
    // Split by split in split order, as the mean of the splits' rows adds them.
    for (const std::vector<double>& row : rows)
      for (std::uint64_t j = 0; j < width; ++j)
        means(static_cast<Eigen::Index>(c0 + j), 0) =
            means(static_cast<Eigen::Index>(c0 + j), 0) + fisher_z(row[j]);
  }
  const double count = static_cast<double>(n_splits);
  for (std::uint64_t b = 0; b < cols; ++b)
    means(static_cast<Eigen::Index>(b), 0) = means(static_cast<Eigen::Index>(b), 0) / count;
  RouteResult out;
  out.pvalue = permutation_pvalue(std::span<const double>(means.data(), cols));
  out.statistic = detail::fixed_tanh(means(0, 0));
  return out;
}

}  // namespace vexlor::core
