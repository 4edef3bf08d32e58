#pragma once
// Column means, scales and the norm of the implicitly standardised X, computed
// in parallel column chunks without forming the standardised matrix. Results
// are bit-identical to column_standardize on the same data, whatever the
// layout, the chunking or the number of threads.

#include <cstddef>
#include <functional>
#include <optional>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {

struct ColumnMoments {
  Vec mean;
  Vec scale;
  std::optional<Mat> xs;  // always nullopt on return; the fit's slot for a materialised Xs
  double xs_norm = 0.0;
  bool row_major = false;  // the source had column stride 1 and row stride != 1
};

// Weights (one per selected row, any positive scale) are rescaled to unit
// mean first. Panics on a row index out of range or fewer weights than rows.
ColumnMoments column_moments(const MatView& x, const RowList& rows,
                             const std::optional<VecView>& weights, Par par);
// The same with weights already of unit mean, as unit_mean_weights gives them (or none), taken
// as they are: a caller that needs them for more than the moments forms them once.
ColumnMoments column_moments_unit(const MatView& x, const RowList& rows, const double* unit_weights,
                                  Par par);

// column_moments of all rows without weights, which also hands each chunk of
// columns, right after its moments, to visit(j0, chunk): chunk is a row-major
// view of columns [j0, j0 + chunk.cols), X itself when X is row-major, else a
// copy. The chunks are narrow enough to stay in cache, so that a product over
// them reads X from memory once with the moments; under the parallel setting
// they run as tasks, and visit must write only what belongs to its columns.
// The moments are those of column_moments.
ColumnMoments column_moments_visit(
    const MatView& x, Par par, const std::function<void(std::size_t, const MatView&)>& visit);

// Columns per chunk: about 2 MiB of selected column data, at least 8; for a
// large row-major source widened to ceil(p/T) (parallel) or p (sequential).
std::size_t moments_chunk_size(std::size_t n, std::size_t p, bool row_major, bool parallel,
                               std::size_t workers);

// Sum of squares of part a of e over a view: items are columns for a view
// with row stride 1, rows for column stride 1, columns read through the strides
// otherwise. Items [floor(a q/e), floor((a+1) q/e)); four lanes for the
// contiguous forms. A pure function of (view, e, a).
double sum_squares_chunk(const MatView& x, std::size_t e, std::size_t a);

// Sum of the e = 8 parts, in parallel when par says so, added in part order from -0.0.
double sum_squares_parts(const MatView& x, Par par);

// Column-major copy, or nullopt when X already has row stride 1 and a
// non-negative column stride.
std::optional<Mat> to_col_major(const MatView& x);

}  // namespace vexlor::core
