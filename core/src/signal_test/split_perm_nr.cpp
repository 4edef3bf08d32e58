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

  // Every draw comes from the master stream on this thread: all splits, then all
  // permutations. The table is allocated first so that a count no memory can hold fails
  // before the draws.
  Mat resp = allocate_table(n, cols);
  std::vector<RowSplit> splits;
  if (n_splits > splits.max_size()) throw std::bad_alloc();
  splits.reserve(static_cast<std::size_t>(n_splits));
  for (std::uint64_t s = 0; s < n_splits; ++s) splits.push_back(random_split(n, m, master));
  // Responses are permuted among the rows of positive weight only.
  const auto observed = detail::positive_weight_rows(weights);
  const double d = response_prescale(y);
  for (std::size_t i = 0; i < n; ++i) resp(static_cast<Eigen::Index>(i), 0) = y[i] * d;
  for (std::uint64_t b = 1; b < cols; ++b) {
    std::vector<std::uint64_t> perm = random_permutation(n, master);
    if (observed) perm = permute_observed_rows(perm, *observed);
    auto col = resp.col(static_cast<Eigen::Index>(b));
    for (std::size_t i = 0; i < n; ++i) col[static_cast<Eigen::Index>(i)] = y[perm[i]] * d;
  }
  auto table = split_k1_table(x, MatView::of(resp), splits, weights);

  const std::uint64_t threads = available_threads();
  const std::uint64_t fill_bytes = sat_add(split_rows_bytes(splits, p),
                                           sat_mul(std::min(threads, cols), replicate_bytes(p, 1)));
  const auto rows = fill_pending(std::move(table), fill_bytes, [&](const PendingRow& row) {
    const RowSplit& split = split_at(splits, row.row);
    const FoldData fold = prepare_fold(x, split, weights);
    const std::uint64_t batch = split_column_width(m, p, 1, row.columns.size(), threads);
    return map_in_batches(row.columns.size(), batch, [&](std::uint64_t j) {
      return fold_holdout_corr(
          fold, split, ResponseAccessor::column(resp, row.columns[j]), 1, std::nullopt);
    });
  });

  std::vector<Vec> z(rows.size());
  for (std::size_t s = 0; s < rows.size(); ++s) {
    z[s].resize(static_cast<Eigen::Index>(rows[s].size()));
    for (std::size_t b = 0; b < rows[s].size(); ++b)
      z[s][static_cast<Eigen::Index>(b)] = fisher_z(rows[s][b]);
  }
  const Vec means = mean_of_vectors(cols, z);
  RouteResult out;
  out.pvalue = permutation_pvalue(std::span<const double>(means.data(), cols));
  out.statistic = detail::fixed_tanh(means[0]);
  return out;
}

}  // namespace vexlor::core
