#pragma once
// The standardised blocks of one split: the training rows standardised with the training
// weights and row factors, the held-out rows with the training moments (times their row
// factors), for a whole matrix or for X one column block at a time.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "vexlor/core/fold.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core::detail {

struct SplitBlocks {
  Standardized train;  // training rows, with their means, scales and Frobenius norm
  Mat test;            // held-out rows, standardised with the training moments
};

// The blocks of v for a split; fw gives the weights and row factors (none when null).
inline SplitBlocks standardize_split(const MatView& v,
                                     const RowSplit& split,
                                     const FoldWeights* fw = nullptr) {
  const auto view = [](const std::optional<Vec>& w) -> std::optional<VecView> {
    if (!w) return std::nullopt;
    return VecView::of(*w);
  };
  std::optional<VecView> w_train, f_train, f_test;
  if (fw) {
    w_train = view(fw->w_train);
    f_train = view(fw->f_train);
    f_test = view(fw->f_test);
  }
  Standardized train = standardize_rows_weighted(v, split.first, w_train, f_train);
  Mat test =
      standardize_rows(v, split.rest, VecView::of(train.mean), VecView::of(train.scale), f_test);
  return {std::move(train), std::move(test)};
}

// Calls f(j0, blocks) for each run of `width` consecutive columns of X from column j0, in
// column order (the last run may be narrower), so that no standardised copy of the whole
// of X is held.
template <class F>
void for_each_split_block(
    const MatView& x, const RowSplit& split, std::uint64_t width, const FoldWeights* fw, F&& f) {
  for (std::size_t j0 = 0; j0 < x.cols; j0 += width) {
    const std::size_t w = std::min<std::size_t>(width, x.cols - j0);
    const MatView xb{x.data + static_cast<std::ptrdiff_t>(j0) * x.col_stride,
                     x.rows,
                     w,
                     x.row_stride,
                     x.col_stride};
    f(j0, standardize_split(xb, split, fw));
  }
}

}  // namespace vexlor::core::detail
