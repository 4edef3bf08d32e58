#pragma once
// The certified one-component split replicate: for one split and every column of a response
// matrix at once, the holdout correlation of a one-component PLS1 fit, taken from the
// held-out predictions x_test x_train' y_train without running the fit.
//
// X is standardised and multiplied in column blocks of about 2 MiB, so no standardised copy
// of either part is held. Each column's value is accepted only under a bound on its rounding
// error (the centring residual of the raw responses included); any other column is returned
// pending, for the caller to refit with fold_holdout_corr. Never reports an error; sizes that
// disagree are broken invariants (Panic). A replicate runs on the calling thread with
// sequential products; split_k1_table runs the splits' replicates in ordered parallel batches.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// Width of the column blocks of X for parts of m and n_t rows:
// max(8, floor(2^21 / (8 max(m, n_t, 1))) rounded down to a multiple of 8).
std::uint64_t split_block_width(std::uint64_t m, std::uint64_t n_t);

// Bytes of one such column block of each part: 8 w ceil8(m) + 8 w ceil8(n_t) with
// w = split_block_width(m, n_t), saturating.
std::uint64_t split_block_bytes(std::uint64_t m, std::uint64_t n_t);

// Whether the replicates of splits with m training rows of n, on p columns of X and
// `columns` response columns, form the cross-kernel first: when it costs fewer products,
// (columns + p) m n_t < n p columns in floating point.
bool split_k1_kernel(std::uint64_t n, std::uint64_t m, std::uint64_t p, std::uint64_t columns);

// What the memory of one split_k1_replicate depends on besides its response columns.
struct SplitK1Sizes {
  std::uint64_t m = 0, n_t = 0, p = 0;  // training and held-out rows, columns of X
  bool kernel = false;                  // the cross-kernel is formed
  bool weighted = false;
  bool row_major = false;               // X read by rows (few columns take a fused pass)
};

SplitK1Sizes split_k1_sizes(const MatView& x,
                            std::uint64_t m,
                            bool kernel,
                            const std::optional<VecView>& weights);

// Whether a replicate of `columns` response columns takes the fused training pass: on the
// products route, with X read by rows and at most 7 columns.
bool split_k1_fused(const SplitK1Sizes& s, std::uint64_t columns);

// Bytes that one split_k1_replicate holds for `columns` response columns, saturating: one
// column block of each part (w = min(split_block_width(m, n_t), p) columns), the
// cross-kernel 8 m ceil8(n_t) when formed, a training response gathered and standardised,
// the weights and row factors of both parts when weighted, and per column its training and
// held-out responses, its predictions, its row of x_train' y_train for one block and its
// slot, 8 (ceil8(m) + 2 ceil8(n_t) + w + 2); the fused pass adds its tile of about 1 MiB,
// the training rows' pointers and the training responses with a column of row factors.
std::uint64_t split_k1_bytes(const SplitK1Sizes& s, std::uint64_t columns);

// The widest chunk of at most `cols` columns, at least 1, whose replicates, `at_once` of
// them, fit in `budget` beside held_per_column bytes per column of the chunk.
std::uint64_t split_k1_chunk_width(const SplitK1Sizes& s,
                                   std::uint64_t cols,
                                   std::uint64_t held_per_column,
                                   std::uint64_t at_once,
                                   std::uint64_t budget);

// Slots of Y's columns in order: a correlation, or none (pending). Y (n x C) holds the
// responses prescaled by a power of two; weights are the unit-mean weights of all n rows.
// kernel: form the n_t x m cross-kernel first instead of x_train' y_train.
std::vector<std::optional<double>> split_k1_replicate(const MatView& x,
                                                      const MatView& y,
                                                      const RowSplit& split,
                                                      const std::optional<VecView>& weights,
                                                      bool kernel);

// split_k1_replicate of every split, one row of slots per split in split order, the splits
// in batches sized by the memory budget (split_k1_bytes each). Every split has the
// training size of the first; the cross-kernel is formed as split_k1_kernel says.
std::vector<std::vector<std::optional<double>>> split_k1_table(
    const MatView& x,
    const MatView& y,
    std::span<const RowSplit> splits,
    const std::optional<VecView>& weights);

}  // namespace vexlor::core
