#include "dual_route/multi_k/column_product.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "linalg/lanes.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core::detail {
namespace {

using Segment = Eigen::Map<const Vec>;
using Accumulator = Eigen::Map<Vec>;

// Rows per pass: the accumulators of a column group and four columns of A stay
// in the first-level cache.
constexpr std::size_t kRowBlock = 256;
// Result columns that share one pass over a block of A.
constexpr std::size_t kColumnGroup = 4;

// Responses that share one pass over a column of X: two lane pairs each, eight
// accumulators in all.
constexpr std::size_t kDotGroup = 4;

// The four-lane dot products of one column of X (contiguous, n entries) with
// `count` contiguous columns, written to out[0 .. count).
void lane_dots(const double* x, const double* const* cols, std::size_t count, std::size_t n,
               double* out) {
  const std::size_t n4 = n - n % 4;
  V2 lo[kDotGroup], hi[kDotGroup];
  for (std::size_t c = 0; c < count; ++c) lo[c] = hi[c] = splat2(0.0);
  for (std::size_t i = 0; i < n4; i += 4) {
    const V2 x01 = load2(x + i), x23 = load2(x + i + 2);
    for (std::size_t c = 0; c < count; ++c) {
      lo[c] = lo[c] + x01 * load2(cols[c] + i);
      hi[c] = hi[c] + x23 * load2(cols[c] + i + 2);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    // Lanes combined as (l0 + l1) + (l2 + l3), then the tail in order.
    double s = (lo[c][0] + lo[c][1]) + (hi[c][0] + hi[c][1]);
    for (std::size_t i = n4; i < n; ++i) s = s + x[i] * cols[c][i];
    out[c] = s;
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
  Vec xj_copy;
  if (x.row_stride != 1) xj_copy.resize(static_cast<Eigen::Index>(n));
  for (std::size_t j = 0; j < p; ++j) {
    const double* xj;
    if (x.row_stride == 1) {
      xj = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
    } else {
      for (std::size_t i = 0; i < n; ++i) xj_copy[static_cast<Eigen::Index>(i)] = x(i, j);
      xj = xj_copy.data();
    }
    for (std::size_t c0 = 0; c0 < m; c0 += kDotGroup) {
      const std::size_t count = std::min(kDotGroup, m - c0);
      const double* cols[kDotGroup];
      double dots[kDotGroup];
      for (std::size_t c = 0; c < count; ++c) cols[c] = b_col(c0 + c);
      lane_dots(xj, cols, count, n, dots);
      for (std::size_t c = 0; c < count; ++c)
        out(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(c0 + c)) = dots[c];
    }
  }
  return out;
}

Mat column_product(const MatView& a, const MatView& b) {
  if (b.rows != a.cols)
    panic("column_product: B has " + std::to_string(b.rows) + " rows, A has " +
          std::to_string(a.cols) + " columns");
  const std::size_t rows = a.rows, inner = a.cols, m = b.cols;
  Mat out = Mat::Zero(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(m));
  if (rows == 0 || inner == 0 || m == 0) return out;

  if (a.row_stride != 1) {
    // Same order as the blocked path below, entry by entry.
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t l = 0; l < inner; ++l) {
        const double blj = b(l, j);
        for (std::size_t i = 0; i < rows; ++i) {
          double& o = out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
          o = o + a(i, l) * blj;
        }
      }
    return out;
  }

  const auto col = [&](std::size_t l, std::size_t i0) {
    return a.data + static_cast<std::ptrdiff_t>(l) * a.col_stride + static_cast<std::ptrdiff_t>(i0);
  };
  for (std::size_t j0 = 0; j0 < m; j0 += kColumnGroup) {
    const std::size_t jn = std::min(kColumnGroup, m - j0);
    for (std::size_t i0 = 0; i0 < rows; i0 += kRowBlock) {
      const auto len = static_cast<Eigen::Index>(std::min(kRowBlock, rows - i0));
      std::size_t l = 0;
      for (; l + 4 <= inner; l += 4) {
        const Segment a0(col(l, i0), len), a1(col(l + 1, i0), len), a2(col(l + 2, i0), len),
            a3(col(l + 3, i0), len);
        for (std::size_t jj = 0; jj < jn; ++jj) {
          const std::size_t j = j0 + jj;
          Accumulator acc(out.col(static_cast<Eigen::Index>(j)).data() + i0, len);
          // Evaluated per entry as written, (((acc + a0 b0) + a1 b1) + ...): the
          // inner index stays in ascending order; must not be reassociated.
          acc = acc + a0 * b(l, j) + a1 * b(l + 1, j) + a2 * b(l + 2, j) + a3 * b(l + 3, j);
        }
      }
      for (; l < inner; ++l) {
        const Segment al(col(l, i0), len);
        for (std::size_t jj = 0; jj < jn; ++jj) {
          const std::size_t j = j0 + jj;
          Accumulator acc(out.col(static_cast<Eigen::Index>(j)).data() + i0, len);
          acc = acc + al * b(l, j);
        }
      }
    }
  }
  return out;
}

}  // namespace vexlor::core::detail
