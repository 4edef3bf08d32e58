// The raw_perm route: the fold shuffle, the choice of path, and the pooled cross-validated
// R² with its permutation p-value.

#include "vexlor/core/raw_perm.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit/observations.hpp"
#include "signal_test/route_choice.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

// The paths that work on n_tr x n_tr kernels hold at most this many training rows.
constexpr std::uint64_t kKernelRowsMax = 4000;

double f64(std::uint64_t v) { return static_cast<double>(v); }

}  // namespace

RawPermMode choose_raw_perm_mode(std::uint64_t n,
                                 std::uint64_t p,
                                 std::uint64_t n_folds,
                                 std::uint64_t n_perm,
                                 std::uint64_t k,
                                 std::optional<std::uint64_t> keep,
                                 bool weighted) {
  const std::uint64_t smallest_fold = n_folds == 0 ? 0 : n / n_folds;
  const std::uint64_t n_tr_max = n - smallest_fold;
  const std::uint64_t n_tr_min = (n_folds != 0 && n % n_folds != 0) ? n_tr_max - 1 : n_tr_max;
  const double c = f64(sat_add(n_perm, 1)), pd = f64(p), tr = f64(n_tr_max);
  const bool dense = !keep && !weighted;
  const bool kernel_rows = n_tr_max >= 1 && n_tr_max <= kKernelRowsMax;

  if (k == 1 && dense && kernel_rows && c * pd > (c + pd) * tr) return RawPermMode::Dual;
  if (k == 2 && dense && n_folds >= 2 && n_folds <= n && n_tr_min >= 3 && kernel_rows) {
    const double h = f64(sat_mul(2, sat_add(n_perm, 1)));
    if (h * pd > (h + pd) * tr) return RawPermMode::MultiK;
  }
  return detail::gram_refits_pay(n_tr_max, p, sat_add(n_perm, 1), k, keep) ? RawPermMode::Gram
                                                                           : RawPermMode::Explicit;
}

Result<RouteResult> pool_raw_perm_table(std::span<const FoldSlotRow> rows, std::uint64_t n_perm) {
  const std::uint64_t cols = sat_add(n_perm, 1);
  std::vector<double> se(cols, 0.0), st(cols, 0.0);
  std::vector<std::uint8_t> failed(cols, 0);
  // Fold by fold in fold order, then column by column: the order of the sums is part of the
  // statistic.
  for (const FoldSlotRow& row : rows) {
    if (row.empty()) panic("raw_perm: a fold row without slots");
    if (row[0].is_error()) return fail(row[0].error());
    if (row.size() != cols)
      panic("raw_perm: a fold row of " + std::to_string(row.size()) + " slots for " +
            std::to_string(cols) + " columns");
    for (std::uint64_t b = 0; b < cols; ++b) {
      const FoldSlot& slot = row[b];
      if (failed[b]) continue;
      if (slot.is_error()) {
        failed[b] = 1;
      } else if (slot.is_value()) {
        se[b] = se[b] + slot.value().sse;
        st[b] = st[b] + slot.value().sst;
      } else {
        panic("raw_perm: a pending slot reached the pooling");
      }
    }
  }

  std::vector<double> stats(cols);
  std::uint64_t n_nan = 0;
  for (std::uint64_t b = 0; b < cols; ++b) {
    if (failed[b]) {
      stats[b] = std::numeric_limits<double>::quiet_NaN();
    } else {
      // No held-out spread (or a NaN one) leaves nothing to explain: R² 0.
      stats[b] = st[b] > 0.0 ? 1.0 - se[b] / st[b] : 0.0;
    }
    if (b >= 1 && std::isnan(stats[b])) ++n_nan;
  }
  if (n_nan > n_perm - n_nan) return fail(CoreError::PermNullDegenerate{n_nan, n_perm});

  RouteResult out;
  out.pvalue = permutation_pvalue(stats);
  out.statistic = stats[0];
  return out;
}

Result<RouteResult> run_raw_perm_test(const MatView& x,
                                      const VecView& y,
                                      std::uint64_t k,
                                      std::uint64_t n_perm,
                                      std::uint64_t n_folds,
                                      const std::optional<VecView>& weights,
                                      std::optional<std::uint64_t> keep,
                                      ChaCha8Stream& master) {
  const std::uint64_t n = x.rows, p = x.cols;
  // The shuffle first, then the sub-seeds; the master stream is not used again.
  const std::vector<std::uint64_t> order = random_permutation(n, master);
  const FoldRows folds = split_into_folds(order, static_cast<std::size_t>(n_folds));
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(master, n_perm);

  const RawPermMode mode =
      choose_raw_perm_mode(n, p, n_folds, n_perm, k, keep, weights.has_value());
  // Responses are permuted among the rows of positive weight only.
  const ResponseColumns columns =
      ResponseColumns::permuted(y, seeds, detail::positive_weight_rows(weights));
  const std::vector<FoldSlotRow> rows =
      raw_perm_fold_table(mode, x, columns, folds, k, keep, weights);
  return pool_raw_perm_table(rows, n_perm);
}

}  // namespace vexlor::core
