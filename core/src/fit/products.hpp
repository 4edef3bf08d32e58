#pragma once
// The products of the PLS1 backends, X'v and X z on a view of any layout,
// split for the parallel setting into parts fixed by the sizes alone.
//
// Row-major X is read by rows: X'v accumulates row after row into each
// column's running sum (parallel: 8 row parts, each from +0.0, added in part
// order), which is bit for bit what xt_times_rowmajor computes. The fused
// scores step reads each row once for both t_i = x_i.z and the accumulation
// of X'(t o rs), so a component costs one pass over a row-major X.
// Column-major X: X'v as one 8-lane dot product per column (8 column parts),
// X z as running sums in column order (8 row parts), the order of the plain
// loops that serve other strides. Every sum runs in the kernels of
// simd/kernels.hpp, the same bits at every instruction-set level.

#include <cstddef>
#include <optional>

#include "linalg/eigen_view.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// Parts a product is cut into under `par`.
inline std::size_t product_parts(Par par) { return is_parallel(par) ? kParParts : 1; }

// u = X'v; v contiguous with at least X.rows entries.
Vec xt_times_raw(const MatView& x, const double* v, Par par);

// u = X'(v o s), bit for bit xt_times_raw of the entrywise products; v and s contiguous with
// at least X.rows entries. A single column reads v and s where they lie: the products would
// hold as much as X.
Vec xt_times_scaled_raw(const MatView& x, const double* v, const double* s, Par par);

// t = X z; z contiguous with X.cols entries.
Vec x_times_raw(const MatView& x, const double* z, Par par);
// The same written to t (X.rows entries), for a column-major or strided X.
void x_times_into(const MatView& x, const double* z, Par par, double* t);

// The post-processing of a score: t_i = (x_i.z - shift) * rs_i, each step only
// when present. The accumulation weight of row i is t_i * rs_i (t_i without a
// row scale).
struct ScorePost {
  std::optional<double> shift;
  const double* row_scale = nullptr;
};

// Fused step for a row-major X: fills t (n) and u = X'(t o rs) (p) in one pass.
void rowmajor_scores_xt(const MatView& x, const double* z, const ScorePost& post, Vec& t, Vec& u,
                        Par par);

// t (n) only, with the same per-row arithmetic as rowmajor_scores_xt.
Vec rowmajor_scores(const MatView& x, const double* z, const ScorePost& post, Par par);

}  // namespace vexlor::core::detail
