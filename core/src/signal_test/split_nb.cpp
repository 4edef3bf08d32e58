// The split_nb route: k components fitted on the training rows of each random split, the
// held-out predictions correlated with the held-out responses, and the corrected split
// t-test over the per-split correlations (no permutations).

#include <vector>

#include "signal_test/split_batch.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

// One component without a keep: each split's correlation from the certified block
// products, refitting only the splits the certificate leaves pending.
std::vector<double> k1_correlations(const MatView& x,
                                    const VecView& y,
                                    std::span<const RowSplit> splits,
                                    const std::optional<VecView>& weights) {
  const std::uint64_t n = x.rows, p = x.cols;

  // The response prescaled by a power of two: no correlation changes.
  const double d = response_prescale(y);
  Mat r(static_cast<Eigen::Index>(n), 1);
  for (std::size_t i = 0; i < n; ++i) r(static_cast<Eigen::Index>(i), 0) = y[i] * d;
  // Unweighted, all splits share the passes over X.
  std::optional<std::vector<std::vector<std::optional<double>>>> shared;
  if (!weights) shared = split_k1_batched(x, VecView::contiguous(r.data(), n), splits);
  auto table = shared ? std::move(*shared) : split_k1_table(x, MatView::of(r), splits, weights);

  const std::uint64_t fill_bytes = sat_add(split_rows_bytes(splits, p), refit_bytes(p, 1, n));
  const auto filled = fill_pending(std::move(table), fill_bytes, [&](const PendingRow& row) {
    return std::vector<double>{split_holdout_score(
        x, ResponseAccessor::column(r, 0), 1, split_at(splits, row.row), weights, std::nullopt)};
  });
  std::vector<double> out;
  out.reserve(filled.size());
  for (const auto& row : filled) out.push_back(row[0]);  // one column per split
  return out;
}

}  // namespace

Result<RouteResult> run_split_nb_test(const MatView& x,
                                      const VecView& y,
                                      std::uint64_t k,
                                      std::uint64_t n_splits,
                                      const std::optional<VecView>& weights,
                                      std::optional<std::uint64_t> keep,
                                      ChaCha8Stream& master) {
  auto splits = make_splits(x.rows, k, n_splits, master);
  if (!splits) return fail(std::move(splits.error()));
  const std::uint64_t n = x.rows, p = x.cols;
  const std::uint64_t m = split_train_size(n, k), n_test = n - m;

  std::vector<double> corr;
  if (k == 1 && !keep) {
    corr = k1_correlations(x, y, *splits, weights);
  } else {
    const std::uint64_t bytes = sat_add(split_rows_bytes(*splits, p), refit_bytes(p, k, n));
    corr = map_in_budget(n_splits, bytes, [&](std::uint64_t j) {
      return split_holdout_score(
          x, ResponseAccessor::of(y), k, split_at(*splits, j), weights, keep);
    });
  }

  const CorrectedTTest t = corrected_split_t_test(corr, m, n_test);
  RouteResult out;
  if (!keep) out.rho_hat = estimate_rho_hat(corr, n_test);
  out.pvalue = t.pvalue;
  out.statistic = t.rho;
  return out;
}

}  // namespace vexlor::core
