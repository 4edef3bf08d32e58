// The split_exact statistics of the two-block test on the dual route: every split's
// columns from its kernels, then the columns left pending recomputed directly.

#include <algorithm>

#include "dual_route/pls3_dual.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {

Vec pls3_split_exact_dual(const MatView& x,
                          const MatView& y,
                          std::span<const RowSplit> splits,
                          const PermutationTable& perms,
                          std::optional<std::uint64_t> keep_y,
                          std::uint64_t max_iter,
                          double tol) {
  const std::uint64_t cols = sat_add(perms.rows(), 1), q = y.cols;
  // First pass: the two kernels of a split and one standardised block of each part, and its
  // columns in flight, each with Y's training and held-out rows as read and standardised,
  // K Ys, three score vectors and the q x q matrix S with its eigenvectors.
  std::uint64_t kernels = 0;
  if (!splits.empty()) {
    const std::uint64_t su = splits[0].first.size(), sv = splits[0].rest.size();
    kernels = sat_add(split_rows_bytes(splits, su), split_block_bytes(su, sv));
  }
  const std::uint64_t column =
      sat_mul(8, sat_add(sat_mul(sat_add(sat_mul(3, q), 3), round_up8(x.rows)),
                         sat_mul(3, sat_mul(q, round_up8(q)))));
  const std::uint64_t threads = available_threads();
  const std::uint64_t bytes = sat_add(kernels, sat_mul(std::min(threads, cols), column));
  Pls3DualInputs in{x, y, perms, keep_y, max_iter, tol};
  in.column_width = batch_size_beside(cols, column, kernels, threads);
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
