#pragma once
// The product kernels of the multi-k fit and the permutation null. Each entry
// of a result is summed in an order fixed by the inner length alone; the
// blocking over rows and columns only decides which entries share a pass over
// the left matrix. A column of the result therefore has the same bits whether
// it is computed alone or beside any number of other columns.

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// A (rows x inner, any layout) times B (inner x m) into a new rows x m
// matrix; entry (i, j) sums over the inner index in ascending order from +0.0.
// Panics when B.rows differs from A.cols.
Mat column_product(const MatView& a, const MatView& b);

// X' B (X n x p, any layout; B n x m) into a new p x m matrix. Entry (j, c) is
// the dot product of column j of X with column c of B in two lanes: lane l
// sums the terms i = l mod 2 below the last even index in ascending order
// from +0.0, the lanes are added, then the odd last term. Panics when B.rows
// differs from X.rows.
Mat transposed_column_product(const MatView& x, const MatView& b);

}  // namespace vexlor::core::detail
