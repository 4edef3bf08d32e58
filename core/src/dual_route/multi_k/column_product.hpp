#pragma once
// X'B of the multi-k fit and the permutation null. Each entry is summed in an
// order fixed by the inner length alone, so a column of the result has the same
// bits whether it is computed alone or beside any number of other columns. (Their
// products A B are matmul's, whose entries are running sums in the same sense.)

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// X' B (X n x p, any layout; B n x m) into a new p x m matrix. Entry (j, c) is
// the dot product of column j of X with column c of B in two lanes: lane l
// sums the terms i = l mod 2 below the last even index in ascending order
// from +0.0, the lanes are added, then the odd last term. Panics when B.rows
// differs from X.rows.
Mat transposed_column_product(const MatView& x, const MatView& b);

}  // namespace vexlor::core::detail
