#pragma once
// The largest eigenvalue of a symmetric matrix without a full decomposition.

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// The largest eigenvalue of the symmetric, finite m x m G (read in full), by
// Lanczos with full reorthogonalisation from a fixed start vector. It stops
// when the residual bound of its largest Ritz value, beta_j |s_j|, is at most
// 2^-50 times that value (the value is then within that bound of an
// eigenvalue of G), when the Krylov space is exhausted or invariant, or after
// m steps. Every sum runs in the kernels' fixed orders and the matrix-vector
// products are cut by m alone, so the result has the same bits at every
// instruction-set level and thread count. 0 for m = 0.
double largest_eigenvalue(const MatView& g);

}  // namespace vexlor::core::detail
