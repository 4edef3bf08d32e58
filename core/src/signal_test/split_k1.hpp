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

// Bytes that one split_k1_replicate holds on p columns of X for `columns` response
// columns, saturating: one column block of each part (w = min(split_block_width(m, n_t), p)
// columns), the cross-kernel 8 m ceil8(n_t) when formed, vectors of the training rows and
// of the weights of both parts, and split_k1_column_bytes per column.
std::uint64_t split_k1_bytes(std::uint64_t m, std::uint64_t n_t, std::uint64_t p,
                             std::uint64_t columns, bool kernel);
// The bytes of one response column: its training and held-out responses, its predictions,
// its row of x_train' y_train for one block and its slot: 8 (ceil8(m) + 2 ceil8(n_t) + w + 2).
std::uint64_t split_k1_column_bytes(std::uint64_t m, std::uint64_t n_t, std::uint64_t p);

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
