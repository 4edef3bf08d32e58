#pragma once
// The standardised blocks of one split: the training rows standardised with the training
// weights and row factors, the held-out rows with the training moments (times their row
// factors), for a whole matrix or for X one column block at a time; and the kernels of the
// unweighted blocks.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "linalg/multiply.hpp"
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
  std::optional<VecView> w_train, f_train, f_test;
  if (fw) {
    w_train = view_of(fw->w_train);
    f_train = view_of(fw->f_train);
    f_test = view_of(fw->f_test);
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

// The kernels of a split's standardised rows, X taken one run of `width` columns at a time:
// K = Xs Xs' over the training rows (its lower triangle accumulated, then mirrored, so that
// K is exactly symmetric), the cross-kernel Xt Xs' of the held-out rows, and ||Xs||_F from
// the blocks' norms. blocks_finite: no standardised block held an infinity or NaN.
struct SplitKernels {
  Mat kernel;        // n_tr x n_tr
  Mat cross_kernel;  // n_te x n_tr
  double x_norm = 0.0;
  bool blocks_finite = true;
};

inline SplitKernels split_kernels(const MatView& x, const RowSplit& split, std::uint64_t width) {
  const auto n_tr = static_cast<Eigen::Index>(split.first.size());
  SplitKernels out;
  out.kernel = Mat::Zero(n_tr, n_tr);
  out.cross_kernel = Mat::Zero(static_cast<Eigen::Index>(split.rest.size()), n_tr);
  std::vector<double> block_norms;
  // Both kernels are running sums over the columns of X in order, across the
  // blocks: the block's training rows packed as the rows of the products'
  // right operand.
  Packed kernel(static_cast<std::size_t>(n_tr), static_cast<std::size_t>(n_tr)), z;
  for_each_split_block(x, split, width, nullptr, [&](std::size_t, const SplitBlocks& b) {
    block_norms.push_back(b.train.xs_norm);
    if (!b.train.xs.allFinite() || !b.test.allFinite()) out.blocks_finite = false;
    const MatView xs = MatView::of(b.train.xs);
    if (z.rows != xs.cols) z = Packed(xs.cols, xs.rows);
    pack_rows(transposed(xs), 0, z);
    gram_add(z, kernel, Par::Sequential);
    multiply_into(MatView::of(b.test),
                  {z.data.data(), z.rows, z.cols, static_cast<std::ptrdiff_t>(z.ld), 1},
                  out.cross_kernel,
                  Par::Sequential);
  });
  out.kernel = symmetric_from_lower(kernel);
  out.x_norm = scaled_euclidean_norm(block_norms);
  return out;
}

}  // namespace vexlor::core::detail
