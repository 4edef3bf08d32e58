#pragma once
// The split statistics of the two-block confirmatory test: for one random split, the
// first two-block direction (u, v) is fitted on the training rows and the statistic is the
// Pearson correlation of the held-out scores x_test u and y_test v.
//
// - pls3_holdout_corr: that correlation for given standardised blocks;
// - split_nb: one correlation per split, directly (pls3_split_nb_direct) or from certified
//   block products with a direct refill of the splits they leave pending
//   (pls3_split_nb_fast); both give the same values up to rounding;
// - split_exact, direct: per split and per response column (column 0 Y itself, column b
//   Y with its rows permuted by permutation b - 1), the Fisher z of the holdout
//   correlation; per column the mean over the splits.
//
// Every split standardises both blocks from its training rows (unweighted). Nothing here
// reports an error: a block that is not finite, an empty side, a failed or empty component
// step and scores without spread all give correlation 0. Out-of-range indices panic.
// Splits and columns run in ordered parallel collects (splits in batches sized by the
// memory budget) with sequential products inside, so results never depend on the thread
// count or the budget.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/permutation_table.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// The component step's options: keeps (absent: every column of that side) and the sparse
// iteration's cap and tolerance.
struct Pls3SplitOpts {
  std::optional<std::uint64_t> keep_x;
  std::optional<std::uint64_t> keep_y;
  std::uint64_t max_iter = 100;
  double tol = 1e-8;
};

// pearson_corr of the first a.len entries of a and b (b at least as long, else Panic).
double pls3_pearson(const VecView& a, const VecView& b);

// The holdout correlation for standardised blocks x_train (m x p), x_test (n_t x p),
// y_train (m x q), y_test (n_t x q) and the Frobenius norm of x_train, in [-1, 1]; 0 when
// it cannot be formed. The dense step (no keep restricts) takes the leading singular pair
// of x_train' y_train; otherwise the first sparse component.
double pls3_holdout_corr(const MatView& x_train,
                         double x_train_norm,
                         const MatView& x_test,
                         const MatView& y_train,
                         const MatView& y_test,
                         const Pls3SplitOpts& opts);

// The listed rows of response column b as an owned matrix (rows x q): row a is
// Y[rows[a], :] for b = 0 and Y[perm_{b-1}[rows[a]], :] for b >= 1. A row outside the
// permutation or outside Y panics.
Mat pls3_response_rows(const MatView& y,
                       std::span<const std::uint64_t> rows,
                       const PermutationTable& perms,
                       std::uint64_t b);

// One split's holdout correlation (not its Fisher z), both blocks standardised here.
double pls3_replicate_statistic(const MatView& x,
                                const MatView& y,
                                const Pls3SplitOpts& opts,
                                const RowSplit& split);

// The Fisher z of the holdout correlation of one split for each listed response column,
// in list order: X's blocks standardised once, the columns in one ordered parallel
// collect. All zeros when the held-out X block is not finite.
std::vector<double> pls3_split_columns_direct(const MatView& x,
                                              const MatView& y,
                                              const RowSplit& split,
                                              const PermutationTable& perms,
                                              std::span<const std::uint64_t> columns,
                                              const Pls3SplitOpts& opts);

// The n_perm + 1 means over the splits of each column's Fisher z (perms.rows() = n_perm).
Vec pls3_split_exact_direct(const MatView& x,
                            const MatView& y,
                            std::span<const RowSplit> splits,
                            const PermutationTable& perms,
                            const Pls3SplitOpts& opts);

// Bytes of one response column of a split of n rows in flight: the p x q cross-product,
// the thin SVD's factors and its scratch, and its vectors of rows: the rows it reads Y
// from, Y's training and held-out rows as read and standardised (2q vectors of n) and the
// two held-out scores, 8 (2q + 3) round_up8(n). Saturating.
std::uint64_t pls3_column_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t q);

// Per-split bytes of the split drivers with d columns of a split in flight at once (d
// capped by the pool's thread count): the split's standardised X rows plus
// pls3_column_bytes per column. Saturating.
std::uint64_t pls3_split_task_bytes(std::span<const RowSplit> splits,
                                    std::uint64_t p,
                                    std::uint64_t q,
                                    std::uint64_t d);

// The split_nb correlations, one per split in split order, each by pls3_replicate_statistic.
std::vector<double> pls3_split_nb_direct(const MatView& x,
                                         const MatView& y,
                                         std::span<const RowSplit> splits,
                                         const Pls3SplitOpts& opts);

// The same correlations from pls3_split_replicate, with the splits it leaves pending
// recomputed directly. Only for the dense step (no keep restricts either side).
std::vector<double> pls3_split_nb_fast(const MatView& x,
                                       const MatView& y,
                                       std::span<const RowSplit> splits,
                                       const Pls3SplitOpts& opts);

// The certified replicate of one split: X standardised and multiplied in column blocks of
// about 2 MiB, M = x_train' y_train and x_test M accumulated block by block; the
// correlation of the held-out scores from M's leading singular pair, or none (pending)
// when a block is not finite, the direction is not clear of its rounding floor, or either
// score vector has no spread to speak of. Never fails.
std::optional<double> pls3_split_replicate(const MatView& x,
                                           const MatView& y,
                                           const RowSplit& split);

}  // namespace vexlor::core
