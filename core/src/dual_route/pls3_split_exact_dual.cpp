// The split_exact statistics of the two-block test on the dual route: every split's
// columns from its kernels, then the columns left pending recomputed directly.

#include <algorithm>

#include "dual_route/pls3_dual.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {

Vec pls3_split_exact_dual(const MatView& x,
                          const MatView& y,
                          std::span<const RowSplit> splits,
                          const PermutationTable& perms,
                          std::optional<std::uint64_t> keep_y,
                          std::uint64_t max_iter,
                          double tol) {
  const std::uint64_t cols = sat_add(perms.rows(), 1);
  // First pass: the two kernels of a split and one standardised block of each part.
  std::uint64_t bytes = 0;
  if (!splits.empty()) {
    const std::uint64_t su = splits[0].first.size(), sv = splits[0].rest.size();
    bytes = sat_add(split_rows_bytes(splits, su), split_block_bytes(su, sv));
  }
  const Pls3DualInputs in{x, y, perms, keep_y, max_iter, tol};
  auto rows = map_in_budget(splits.size(), bytes, [&](std::uint64_t s) {
    return pls3_dual_split_row(in, split_at(splits, s));
  });

  const Pls3SplitOpts direct{std::nullopt, keep_y, max_iter, tol};
  const std::uint64_t fill_bytes = pls3_split_task_bytes(splits, x.cols, y.cols, cols);
  const auto filled = fill_pending(std::move(rows), fill_bytes, [&](const PendingRow& row) {
    return pls3_split_columns_direct(x, y, split_at(splits, row.row), perms, row.columns, direct);
  });

  std::vector<Vec> z;
  z.reserve(filled.size());
  for (const auto& row : filled)
    z.emplace_back(Eigen::Map<const Vec>(row.data(), static_cast<Eigen::Index>(row.size())));
  return mean_of_vectors(cols, z);
}

}  // namespace vexlor::core
