/*
 * Computes X'B one entry at a time as two-lane dot products, working through the output in tiles
 * of up to two columns of X by four columns of B. transposed_column_product first obtains a
 * contiguous pointer for each column, reading a view in place when it can and copying it
 * otherwise. For each tile it calls lane_dots_b, which picks the lane_dots instantiation whose
 * shape is fixed at compile time. Each accumulator in a tile belongs to exactly one (X column, B
 * column) pair and walks i in ascending order, so the shape and position of a tile never change an
 * entry's bits.
 */
#include "dual_route/multi_k/column_product.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "linalg/lanes.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core::detail {
namespace {

// Columns of X and of B that share one pass: two by four, eight two-lane
// accumulators.
constexpr std::size_t kDotX = 2;
constexpr std::size_t kDotB = 4;

// The two-lane dot products of NX columns of X with NB columns of B (all
// contiguous, n entries): out[a][c] = x_a . b_c.
template <std::size_t NX, std::size_t NB>
void lane_dots(const double* const* x, const double* const* b, std::size_t n,
               double (&out)[kDotX][kDotB]) {
  // This is the even prefix length. For n = 5, n2 = 4, so lane 0 takes i = 0, 2, lane 1 takes i =
  // 1, 3, and index 4 is added after the two lanes are summed. For n = 0 the loop is skipped and
  // every entry is +0.0.
  const std::size_t n2 = n - n % 2;
  V2 acc[NX][NB];
  for (std::size_t a = 0; a < NX; ++a)
    for (std::size_t c = 0; c < NB; ++c) acc[a][c] = splat2(0.0);
  for (std::size_t i = 0; i < n2; i += 2) {
    V2 xv[NX];
    for (std::size_t a = 0; a < NX; ++a) xv[a] = load2(x[a] + i);
    for (std::size_t c = 0; c < NB; ++c) {
      const V2 bv = load2(b[c] + i);
      for (std::size_t a = 0; a < NX; ++a) acc[a][c] = acc[a][c] + xv[a] * bv;
    }
  }
  for (std::size_t a = 0; a < NX; ++a)
    for (std::size_t c = 0; c < NB; ++c) {
      // Lane 0 plus lane 1, then the odd last term.
      double s = acc[a][c][0] + acc[a][c][1];
      if (n2 < n) s = s + x[a][n2] * b[c][n2];
      out[a][c] = s;
    }
}

// Turns the runtime count of B columns (1 to 4, as the caller clamps it) into a compile-time NB.
// Only the first nb entries of each out row are written.
template <std::size_t NX>
void lane_dots_b(std::size_t nb, const double* const* x, const double* const* b, std::size_t n,
                 double (&out)[kDotX][kDotB]) {
  switch (nb) {
    case 1: return lane_dots<NX, 1>(x, b, n, out);
    case 2: return lane_dots<NX, 2>(x, b, n, out);
    case 3: return lane_dots<NX, 3>(x, b, n, out);
    default: return lane_dots<NX, 4>(x, b, n, out);
  }
}

}  // namespace

Mat transposed_column_product(const MatView& x, const MatView& b) {
  if (b.rows != x.rows)
    panic("transposed_column_product: B has " + std::to_string(b.rows) + " rows, X has " +
          std::to_string(x.rows));
  const std::size_t n = x.rows, p = x.cols, m = b.cols;
  Mat out(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(m));
  if (p == 0 || m == 0) return out;
  // Contiguous copies where a view has gaps or strides; a column-major
  // source is read in place.
  const Mat bc = (b.row_stride == 1 && b.col_stride >= 0) ? Mat(0, 0) : Mat(as_col_major_map(b));
  const auto b_col = [&](std::size_t c) {
    return bc.size() > 0 ? bc.col(static_cast<Eigen::Index>(c)).data()
                         : b.data + static_cast<std::ptrdiff_t>(c) * b.col_stride;
  };
  Mat x_copy;
  if (x.row_stride != 1) x_copy = as_col_major_map(x);
  const auto x_col = [&](std::size_t j) {
    return x.row_stride == 1 ? x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride
                             : x_copy.col(static_cast<Eigen::Index>(j)).data();
  };
  for (std::size_t j0 = 0; j0 < p; j0 += kDotX) {
    // For example, with p = 5, tiles start at 0, 2 and 4. The last tile has nx = 1 and goes to the
    // NX = 1 instantiation, so no pointer past column 4 is read.
    const std::size_t nx = std::min(kDotX, p - j0);
    const double* xs[kDotX];
    for (std::size_t a = 0; a < nx; ++a) xs[a] = x_col(j0 + a);
    for (std::size_t c0 = 0; c0 < m; c0 += kDotB) {
      const std::size_t nb = std::min(kDotB, m - c0);
      const double* bs[kDotB];
      for (std::size_t c = 0; c < nb; ++c) bs[c] = b_col(c0 + c);
      double dots[kDotX][kDotB];
      if (nx == kDotX) {
        lane_dots_b<kDotX>(nb, xs, bs, n, dots);
      } else {
        lane_dots_b<1>(nb, xs, bs, n, dots);
      }
      for (std::size_t a = 0; a < nx; ++a)
        for (std::size_t c = 0; c < nb; ++c)
          out(static_cast<Eigen::Index>(j0 + a), static_cast<Eigen::Index>(c0 + c)) = dots[a][c];
    }
  }
  return out;
}

}  // namespace vexlor::core::detail
