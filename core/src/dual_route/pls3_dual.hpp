#pragma once
// The dual evaluation of the two-block split_exact statistic.
//
// The first dense direction of a split is the leading singular pair (u, v) of
// M = Xs' Ys (Xs, Ys the standardised training blocks). Its Y side v is the leading
// eigenvector of the q x q matrix S = M'M = Ys' K Ys with K = Xs Xs', and the held-out X
// scores Xt u are proportional to the cross-kernel Xt Xs' times Ys v. So every response
// column of a split (column 0 Y itself, column b Y with its rows permuted by permutation
// b - 1) is answered from two kernels built once per split and one q x q eigenproblem,
// without forming M. A Y-side keep runs the sparse power steps on S.
//
// Certify or defer: a column's Fisher z is returned only when rounding tests show the
// direction is well determined; otherwise the column is pending (none) and the caller
// recomputes it with pls3_split_columns_direct, so the route changes the cost of a
// statistic, never its value. Never reports an error; index errors and collects of the
// wrong length panic. The columns of a split run as one ordered parallel collect with
// sequential products inside; results do not depend on the thread count.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/permutation_table.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// What every column of every split reads. keep_y (at least 1 when given) restricts the
// Y side; X is never restricted on this route.
struct Pls3DualInputs {
  MatView x;
  MatView y;
  const PermutationTable& perms;
  std::optional<std::uint64_t> keep_y;
  std::uint64_t max_iter = 100;
  double tol = 1e-8;
  // A split's columns at a time: all, or as many as fit in the budget beside its kernels.
  std::uint64_t column_width = UINT64_MAX;
};

// The kernels of one split's training rows.
struct Pls3SplitKernel {
  Mat kernel;           // n_tr x n_tr, Xs Xs' (exactly symmetric)
  Mat cross_kernel;     // n_te x n_tr, Xt Xs'
  double x_norm = 0.0;  // Frobenius norm of Xs from its column blocks' norms
  double err_s = 0.0;   // (2 n_tr + p + q) 2^-52 x_norm^2: rounding scale of S per unit of Ys
};

// The kernels of a split for a Y of q columns, X standardised with its training moments in
// column blocks of about 2 MiB.
Pls3SplitKernel pls3_split_kernel(const MatView& x, std::uint64_t q, const RowSplit& split);

// perms.rows() + 1 values in column order; all pending when a kernel is not finite.
std::vector<std::optional<double>> pls3_dual_split_row(const Pls3DualInputs& in,
                                                       const RowSplit& split);

// The Fisher z of column b, or none when it is not certified.
std::optional<double> pls3_dual_column(const Pls3DualInputs& in,
                                       const RowSplit& split,
                                       const Pls3SplitKernel& kernel,
                                       std::uint64_t b);

// lambda_max / (lambda_max - lambda_2) of S restricted to the support of v (entries that
// are not 0, NaN included): 0 for a support of fewer than 2; +inf when that block's
// decomposition fails or lambda_max <= 0.
double support_gap_ratio(const MatView& s, const VecView& v);

// The split_exact statistics by the dual evaluation: a first pass over the splits (in
// batches sized by the memory budget), then a direct refill of the pending columns, split
// by split; per column the mean over the splits of its Fisher z (perms.rows() + 1 values).
// Equal, up to rounding, to pls3_split_exact_direct with no X-side keep.
Vec pls3_split_exact_dual(const MatView& x,
                          const MatView& y,
                          std::span<const RowSplit> splits,
                          const PermutationTable& perms,
                          std::optional<std::uint64_t> keep_y,
                          std::uint64_t max_iter,
                          double tol);

}  // namespace vexlor::core
