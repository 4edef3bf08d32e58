#pragma once
// Matrix products on the kernels of simd/kernels.hpp: every entry of C = A B
// is the running sum over the inner index in order, from +0.0 (from C's value
// for multiply_into), whatever the layouts, the instruction set or the thread
// count. A column-major A is read down its columns (multiply_add_cols); any
// other A by broadcasts against B's rows packed into a Packed block
// (multiply_add). Parts (for threads) and blocks (for the caches) cut the
// output's rows and the inner range; no cut changes an entry's sum.

#include <cstddef>
#include <vector>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// A row-major block of rows x cols values, each row ld = cols rounded up to a
// multiple of 8 entries, the padding zero.
struct Packed {
  std::vector<double> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t ld = 0;

  Packed() = default;
  Packed(std::size_t r, std::size_t c);  // zeroed
  double* row(std::size_t i) { return data.data() + i * ld; }
  const double* row(std::size_t i) const { return data.data() + i * ld; }
  std::size_t vecs() const { return ld / 8; }
};

// Rows [k0, k0 + out.rows) of B (with out.cols == B.cols) into out.
void pack_rows(const MatView& b, std::size_t k0, Packed& out);
Packed pack_rows(const MatView& b);

// A B as an owned matrix, the rows cut into parts under the parallel
// setting: a column-major A of at least 8 rows through multiply_add_cols
// (vectorised across C's rows), any other A through multiply_add.
Mat multiply(const MatView& a, const MatView& b, Par par);
// C += A B, every entry's running sum continuing from C's value, so that a
// product taken over blocks of the inner index in order has the bits of the
// whole. C has A's rows and B's columns.
void multiply_into(const MatView& a, const MatView& b, Mat& c, Par par);

// g.row(a)[b] += sum over the rows k of z of z(k, a) z(k, b), for the entries
// of the lower triangle (b <= a) and of the vectors of 8 that cross it; z is
// a Packed block of z.cols = g.rows = g.cols columns. Under the parallel
// setting the rows of g run in chunks fixed by its size.
void gram_add(const Packed& z, Packed& g, Par par);

// The upper triangle of g from its lower one, as an owned matrix.
Mat symmetric_from_lower(const Packed& g);
// The same in place; the view of the symmetric result.
MatView mirror_lower(Packed& g);

}  // namespace vexlor::core::detail
