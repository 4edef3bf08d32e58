#pragma once
// The response columns of one raw_perm fold in chunks. The columns of a chunk share each
// pass over the fold's matrices, and every product they go through sums each entry in one
// order whatever the chunk, so that a column's slot has the same bits in any chunk. The
// chunks of a fold run in ordered parallel collects as wide as the memory budget allows.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core::detail {

// Columns per chunk: enough to cut the passes over a fold's blocks well down, few enough to
// keep the chunks of one fold busy on every thread.
inline constexpr std::uint64_t kColumnChunk = 16;

// Column j of m as a contiguous view.
inline VecView column_of(const Mat& m, std::uint64_t j) {
  return VecView::contiguous(m.col(static_cast<Eigen::Index>(j)).data(),
                             static_cast<std::size_t>(m.rows()));
}

// A B for the columns of one chunk (B has at most kColumnChunk columns). Each entry is
// the running sum over the inner index in order (linalg/multiply.hpp), so a column's
// product has the same bits in any chunk, with any company.
inline Mat chunk_product(const MatView& a, const Mat& b) {
  if (b.cols() > static_cast<Eigen::Index>(kColumnChunk))
    panic("chunk_product: " + std::to_string(b.cols()) + " columns in a chunk");
  return matmul(a, MatView::of(b), Par::Sequential);
}

// The chunks of `cols` columns.
inline std::uint64_t column_chunks(std::uint64_t cols) {
  return cols / kColumnChunk + (cols % kColumnChunk != 0 ? 1 : 0);
}

// The fold's row of `cols` slots from chunk(first, count), which returns the slots of
// columns first .. first + count - 1 in order; `width` chunks at a time (all of them when
// that many fit). A chunk of the wrong length panics.
template <class ChunkFn>
FoldSlotRow collect_column_chunks(std::uint64_t cols, std::uint64_t width, const ChunkFn& chunk) {
  const std::uint64_t n_chunks = column_chunks(cols);
  auto parts = map_in_batches(n_chunks, width, [&](std::uint64_t c) {
    const std::uint64_t first = c * kColumnChunk, count = std::min(kColumnChunk, cols - first);
    std::vector<FoldSlot> part = chunk(first, count);
    if (part.size() != count)
      panic("raw_perm: a chunk of " + std::to_string(count) + " columns returned " +
            std::to_string(part.size()) + " slots");
    return part;
  });
  FoldSlotRow row;
  row.reserve(static_cast<std::size_t>(cols));
  for (auto& part : parts)
    for (auto& slot : part) row.push_back(std::move(slot));
  return row;
}

}  // namespace vexlor::core::detail
