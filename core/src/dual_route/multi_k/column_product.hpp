#pragma once
// The product kernel of the multi-k fit. Entry (i, j) of A B is summed over
// the inner index in ascending order from +0.0, one product at a time, and
// nothing else: the blocking over rows and columns only decides which entries
// share a pass over A. A column of the result therefore has the same bits
// whether it is computed alone or beside any number of other columns.

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// A (rows x inner, any layout) times B (inner x m) into a new rows x m
// matrix. Panics when B.rows differs from A.cols.
Mat column_product(const MatView& a, const MatView& b);

}  // namespace vexlor::core::detail
