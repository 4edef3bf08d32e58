// The split_nb route: k components fitted on the training rows of each random split, the
// held-out predictions correlated with the held-out responses, and the corrected split
// t-test over the per-split correlations (no permutations).

#include <vector>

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
  const std::uint64_t m = splits.empty() ? 0 : splits[0].first.size();
  const std::uint64_t n_test = n - m;

  // The response prescaled by a power of two: no correlation changes.
  const double d = response_prescale(y);
  Mat r(static_cast<Eigen::Index>(n), 1);
  for (std::size_t i = 0; i < n; ++i) r(static_cast<Eigen::Index>(i), 0) = y[i] * d;
  const MatView rv = MatView::of(r);

  // The cross-kernel pays off when it costs fewer products than x_train' y_train.
  const double md = static_cast<double>(m), pd = static_cast<double>(p);
  const bool kernel = (1.0 + pd) * md * static_cast<double>(n_test) < static_cast<double>(n) * pd;
  const std::uint64_t fast_bytes =
      sat_add(kernel ? sat_mul(8, sat_mul(m, round_up8(n_test))) : 0, split_block_bytes(m, n_test));
  auto table = map_in_budget(splits.size(), fast_bytes, [&](std::uint64_t j) {
    return split_k1_replicate(x, rv, split_at(splits, j), weights, kernel);
  });

  const std::uint64_t fill_bytes = sat_add(split_rows_bytes(splits, p), sat_mul(72, round_up8(p)));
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
    const std::uint64_t bytes = sat_add(split_rows_bytes(*splits, p), replicate_bytes(p, k));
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
