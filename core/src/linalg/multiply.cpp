#include "linalg/multiply.hpp"

#include <algorithm>

#include "linalg/eigen_view.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/parallel.hpp"

namespace vexlor::core::detail {
namespace {

// Inner indices per call of multiply_add. Where A's inner
// index runs along memory the kernel streams a long run of it; where it jumps
// (a row of X per step when X' is the left operand) short runs keep the
// rows touched per tile few enough for the prefetchers to follow. They set
// speed only.
constexpr std::size_t kInnerRun = 512;
constexpr std::size_t kInnerJumps = 32;
// The same for multiply_add_cols, whose every inner step moves to the next
// column of A.
constexpr std::size_t kColumnRun = 16;
// Bytes of B packed at a time by multiply.
constexpr std::size_t kPackBytes = std::size_t{1} << 22;

// Rows of g per call of the kernel in gram_add: each call runs over the
// columns up to its last row's vector.
constexpr std::size_t kGramRows = 48;

std::size_t padded(std::size_t cols) { return (cols + 7) / 8 * 8; }

// Output rows per block: about 512 KiB of the output stays in cache while the
// inner blocks run over it; a multiple of 48 rows, the tiles' common multiple.
std::size_t output_rows_block(std::size_t cols) {
  constexpr std::size_t kOutputBytes = std::size_t{1} << 19;
  const std::size_t rows = kOutputBytes / (8 * std::max<std::size_t>(cols, 1));
  return std::max<std::size_t>(48, rows / 48 * 48);
}

// A Packed block as an owned matrix, its padding dropped.
Mat to_matrix(const Packed& c) {
  Mat out(static_cast<Eigen::Index>(c.rows), static_cast<Eigen::Index>(c.cols));
  for (std::size_t j = 0; j < c.cols; ++j)
    for (std::size_t i = 0; i < c.rows; ++i)
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = c.data[i * c.ld + j];
  return out;
}

}  // namespace

Packed::Packed(std::size_t r, std::size_t c)
    : data(r * padded(c), 0.0), rows(r), cols(c), ld(padded(c)) {}

void pack_rows(const MatView& b, std::size_t k0, Packed& out) {
  if (b.row_stride == 1 && b.col_stride != 1 && out.rows > 1) {
    // Column-major: each column's run of the block is read once, in order.
    for (std::size_t c = 0; c < b.cols; ++c) {
      const double* src = elem_ptr(b, k0, c);
      for (std::size_t k = 0; k < out.rows; ++k) out.data[k * out.ld + c] = src[k];
    }
    return;
  }
  for (std::size_t k = 0; k < out.rows; ++k) {
    double* o = out.row(k);
    if (b.col_stride == 1) {
      const double* src = elem_ptr(b, k0 + k, 0);
      std::copy(src, src + b.cols, o);
    } else {
      for (std::size_t c = 0; c < b.cols; ++c) o[c] = b(k0 + k, c);
    }
  }
}

Packed pack_rows(const MatView& b) {
  Packed out(b.rows, b.cols);
  pack_rows(b, 0, out);
  return out;
}

Mat multiply(const MatView& a, const MatView& b, Par par) {
  Mat c = Mat::Zero(static_cast<Eigen::Index>(a.rows), static_cast<Eigen::Index>(b.cols));
  multiply_into(a, b, c, par);
  return c;
}

void multiply_into(const MatView& a, const MatView& b, Mat& c, Par par) {
  const std::size_t rows = a.rows, cols = b.cols, inner = a.cols;
  if (static_cast<std::size_t>(c.rows()) != rows || static_cast<std::size_t>(c.cols()) != cols ||
      b.rows != inner)
    panic("multiply_into: sizes differ");
  if (rows == 0 || cols == 0 || inner == 0) return;
  const simd::Kernels& k = simd::kernels();
  // A column-major A is read down its columns, vectorised across C's rows;
  // any other A by broadcasts, vectorised across C's columns.
  const bool by_cols = a.row_stride == 1 && a.col_stride > 0 && rows >= 8;
  // B's rows as they lie (row-major B under multiply_add_cols), else packed
  // a span of inner indices at a time, so that no copy of a large B is held.
  const bool b_in_place = by_cols && b.col_stride == 1 && b.row_stride > 0;
  const std::size_t span =
      b_in_place ? inner
                 : std::max(kInnerRun, kPackBytes / (8 * padded(cols)) / kInnerRun * kInnerRun);
  Packed out;
  if (!by_cols) {
    out = Packed(rows, cols);
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < rows; ++i)
        out.data[i * out.ld + j] = c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  }
  // Parts of C's rows, fixed by the sizes; by columns in whole vectors of 8
  // rows, the last part taking the rows beyond them.
  const std::size_t units = by_cols ? rows / 8 : rows;
  const std::size_t parts = is_parallel(par) ? std::min(kParParts, units) : 1;
  const auto bound = [&](std::size_t part) {
    if (!by_cols) return part_begin(part, rows, parts);
    return part == parts ? rows : 8 * part_begin(part, units, parts);
  };
  Packed bp;
  for (std::size_t k0 = 0; k0 < inner; k0 += span) {
    const std::size_t len = std::min(span, inner - k0);
    const double* bd = b_in_place ? elem_ptr(b, k0, 0) : nullptr;
    std::size_t ldb = b_in_place ? static_cast<std::size_t>(b.row_stride) : 0;
    if (!b_in_place) {
      if (bp.rows != len) bp = Packed(len, cols);
      pack_rows(b, k0, bp);
      bd = bp.data.data();
      ldb = bp.ld;
    }
    run_parts(parts, [&](std::size_t part) {
      const std::size_t r0 = bound(part), r1 = bound(part + 1);
      if (!by_cols) {
        const std::size_t run = a.col_stride == 1 ? kInnerRun : kInnerJumps;
        const std::size_t block = output_rows_block(out.ld);
        for (std::size_t rb = r0; rb < r1; rb += block) {
          const std::size_t h = std::min(block, r1 - rb);
          // Inner blocks in order: each entry's running sum continues from
          // the value the previous block left.
          for (std::size_t kb = 0; kb < len; kb += run)
            k.multiply_add(elem_ptr(a, rb, k0 + kb), a.row_stride, a.col_stride, h,
                           std::min(run, len - kb), bd + kb * ldb, ldb, out.vecs(), out.row(rb),
                           out.ld);
        }
        return;
      }
      const auto lda = static_cast<std::size_t>(a.col_stride);
      const std::size_t block = output_rows_block(cols);
      for (std::size_t rb = r0; rb < r1; rb += block) {
        const std::size_t h = std::min(block, r1 - rb);
        for (std::size_t kb = 0; kb < len; kb += kColumnRun)
          k.multiply_add_cols(a.data + rb + (k0 + kb) * lda, lda, h, std::min(kColumnRun, len - kb),
                              bd + kb * ldb, ldb, cols, c.data() + rb, rows);
      }
    });
  }
  if (!by_cols) c = to_matrix(out);
}

void gram_add(const Packed& z, Packed& g, Par par) {
  const std::size_t m = g.rows;
  if (m == 0 || z.rows == 0) return;
  const simd::Kernels& k = simd::kernels();
  // Chunks of kGramRows rows of the lower triangle, fixed by m; under the
  // parallel setting they run as tasks, the longest (last) rows first, so
  // that the uneven chunks spread over the threads.
  const std::size_t chunks = (m + kGramRows - 1) / kGramRows;
  const auto chunk = [&](std::size_t c) {
    const std::size_t r = (chunks - 1 - c) * kGramRows;
    const std::size_t rows = std::min(kGramRows, m - r);
    const std::size_t vecs = (r + rows + 7) / 8;
    // Each inner step of the left operand moves to the next row of z.
    for (std::size_t kb = 0; kb < z.rows; kb += kInnerJumps)
      k.multiply_add(z.row(kb) + r, 1, static_cast<std::ptrdiff_t>(z.ld), rows,
                     std::min(kInnerJumps, z.rows - kb), z.row(kb), z.ld, vecs, g.row(r), g.ld);
  };
  if (is_parallel(par)) {
    run_parts(chunks, chunk);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) chunk(c);
  }
}

Mat symmetric_from_lower(const Packed& g) {
  const std::size_t m = g.rows;
  Mat out(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  // Tile by tile (the mirror's writes stride across the columns), tiles of
  // large orders on the pool.
  constexpr std::size_t tile = 64;
  const auto column_of_tiles = [&](std::size_t t) {
    const std::size_t b0 = t * tile, b1 = std::min(m, b0 + tile);
    for (std::size_t a0 = b0; a0 < m; a0 += tile) {
      const std::size_t a1 = std::min(m, a0 + tile);
      for (std::size_t b = b0; b < b1; ++b)
        for (std::size_t a = std::max(a0, b); a < a1; ++a)
          out(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = g.data[a * g.ld + b];
      for (std::size_t a = a0; a < a1; ++a)
        for (std::size_t b = b0; b < std::min(b1, a + 1); ++b)
          out(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(a)) = g.data[a * g.ld + b];
    }
  };
  const std::size_t tiles = (m + tile - 1) / tile;
  if (tiles > 4)
    parallel_for_each_item(std::size_t{0}, tiles, column_of_tiles);
  else
    for (std::size_t t = 0; t < tiles; ++t) column_of_tiles(t);
  return out;
}

MatView mirror_lower(Packed& g) {
  for (std::size_t a = 0; a < g.rows; ++a)
    for (std::size_t b = a + 1; b < g.rows; ++b) g.data[a * g.ld + b] = g.data[b * g.ld + a];
  return {g.data.data(), g.rows, g.cols, static_cast<std::ptrdiff_t>(g.ld), 1};
}

}  // namespace vexlor::core::detail
