#include "dual_route/multi_k/column_product.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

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

}  // namespace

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
