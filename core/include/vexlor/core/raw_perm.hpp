#pragma once
// The raw_perm route of the PLS1 confirmatory test: the pooled cross-validated R² of a
// k-component PLS1 fit, against the same statistic for permuted responses on the same folds.
//
// Draw order of the master stream: one shuffle of the rows, cut into n_folds folds, then
// n_perm sub-seeds; column b >= 1 of the responses is y permuted by sub-seed b - 1. Nothing
// else is drawn. Folds run in ordered batches sized by the memory budget, the columns of a
// fold in one nested ordered parallel collect (on the fast paths, in chunks that share each
// pass over the fold's matrices through products whose sums do not depend on the chunk),
// and the sums are pooled fold by fold in fold order: the statistic and the p-value depend
// on the seed alone, never on the thread count or the budget.
//
// Every (fold, column) pair is evaluated on one of four paths chosen once per call from the
// sizes (choose_raw_perm_mode): the one-component dual path, or an explicit, multi-k or
// Gram-form refit inside a per-fold task. A fast path answers a pair only when its rounding
// test passes and otherwise hands the pair to the explicit refit, so the path changes the
// cost of a pair, never its value beyond rounding.
//
// All sums of one pair are on the scale of that fold's standardised training response; the
// held-out rows carry no weight. X, y, the weights and the folds are read, never written,
// and must outlive the calls. Broken invariants (a fold or column index out of range, a
// collect or a row of the wrong length) throw Panic.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// One fold and one response column: the squared prediction errors of the held-out rows and
// their squared deviations from the held-out mean.
struct FoldSums {
  double sse = 0.0;
  double sst = 0.0;
  bool operator==(const FoldSums&) const = default;
};

using FoldSlot = ResultSlot<FoldSums>;
// One fold's slots, one per response column in column order. A fold that fails as a whole
// is a row of its one error slot.
using FoldSlotRow = std::vector<FoldSlot>;
// The held-out rows of each fold, in shuffled order.
using FoldRows = std::vector<std::vector<std::uint64_t>>;

// How the pairs are evaluated: the one-component dual path, or a refit per fold and column
// on the explicit standardised block, by the multi-k dual fit, or on the Gram form.
enum class RawPermMode : std::uint8_t { Dual = 0, Explicit = 1, MultiK = 2, Gram = 3 };

// The path for these sizes, from the cost rules of the route; all products compared in
// 64-bit floating point. weighted: unit-mean weights remain after the flatness rule.
RawPermMode choose_raw_perm_mode(std::uint64_t n,
                                 std::uint64_t p,
                                 std::uint64_t n_folds,
                                 std::uint64_t n_perm,
                                 std::uint64_t k,
                                 std::optional<std::uint64_t> keep,
                                 bool weighted);

// The response columns of the test, each materialised on demand. Borrows its storage.
class ResponseColumns {
 public:
  // Column 0 is y, column b >= 1 is permuted_response_column(y, seeds, b, observed).
  static ResponseColumns permuted(const VecView& y,
                                  std::span<const std::uint64_t> seeds,
                                  std::optional<std::vector<std::size_t>> observed = {});
  // The columns of a given table.
  static ResponseColumns of_table(const MatView& table);

  std::uint64_t rows() const { return rows_; }
  std::uint64_t count() const { return count_; }
  // Writes column b into out (rows() entries). b >= count() or a shorter out panics.
  void write(std::uint64_t b, std::span<double> out) const;
  Vec column(std::uint64_t b) const;

 private:
  VecView y_;
  std::span<const std::uint64_t> seeds_;
  std::optional<std::vector<std::size_t>> observed_;
  MatView table_;
  bool is_table_ = false;
  std::uint64_t rows_ = 0, count_ = 0;
};

// The n x C table of every column, for the dual path that reads all columns of a row at
// once. Outside the memory budget: a size that cannot be represented is std::bad_alloc.
Mat perm_response_table(const ResponseColumns& columns);

// The rows of every fold but f, fold by fold in fold order. f past the folds panics.
std::vector<std::uint64_t> fold_training_rows(const FoldRows& folds, std::uint64_t f);

// A response column as one fold sees it: the training entries standardised (with the
// training weights when given), and the held-out entries centred and scaled with the
// training mean and scale.
struct FoldResponses {
  Vec ys;
  Vec y_test;
  double mean = 0.0;
  double scale = 1.0;
};
FoldResponses raw_perm_fold_responses(const VecView& column,
                                      const RowSplit& rows,
                                      const std::optional<Vec>& w_train);

// sse = sum (pred_i - y_i)^2 and sst = sum (y_i - mean y)^2 over the held-out rows, in index
// order; both 0 for no row. Lengths that differ panic.
FoldSums held_out_sums(const VecView& pred, const VecView& y_test);

// The table of slots, one row per fold, on the given path; no slot is pending. Weights are
// the unit-mean weights of all n rows. The dual path takes no weights or keep and k = 1.
std::vector<FoldSlotRow> raw_perm_fold_table(RawPermMode mode,
                                             const MatView& x,
                                             const ResponseColumns& columns,
                                             const FoldRows& folds,
                                             std::uint64_t k,
                                             std::optional<std::uint64_t> keep,
                                             const std::optional<VecView>& weights);

// Bytes of one fold task of raw_perm_fold_table on a path other than the dual one, for n
// rows, p columns, the folds and cols response columns: its blocks, the row-scaled copy of
// a weighted fold, the path's state, raw_perm_columns_bytes for the columns in flight, and
// on the Gram path the folds' pieces (n_folds p x p values) when it keeps them for the
// whole route. Sizes saturate.
std::uint64_t raw_perm_fold_bytes(RawPermMode mode,
                                  std::uint64_t n,
                                  std::uint64_t p,
                                  const FoldRows& folds,
                                  std::uint64_t cols,
                                  std::uint64_t k,
                                  bool weighted);

// Bytes of a fold's response columns in flight on a pool of `threads` threads, for n rows,
// p columns and cols columns: each column one at a time (refit_bytes and the column
// itself), or on the chunked paths (the multi-k, Gram and dual ones) chunks of 16 columns
// side by side on either part with their fits' vectors, and one explicit refit for the
// columns a chunk leaves unresolved. Sizes saturate.
std::uint64_t raw_perm_columns_bytes(RawPermMode mode,
                                     std::uint64_t n,
                                     std::uint64_t p,
                                     std::uint64_t cols,
                                     std::uint64_t k,
                                     std::uint64_t threads);

// How many of a fold's columns (or chunks of 16 on the chunked paths) run at a time beside
// `held` bytes (the fold's own state and what the route keeps beside its folds): all of
// them when the pool's width of them fits in what the budget leaves, else as many as fit,
// at least one.
std::uint64_t raw_perm_column_width(RawPermMode mode,
                                    std::uint64_t n,
                                    std::uint64_t p,
                                    std::uint64_t cols,
                                    std::uint64_t k,
                                    std::uint64_t held);

// The dual path alone: two kernels per fold shared by every column, with an explicit
// one-component refit of each column whose rounding test fails.
std::vector<FoldSlotRow> dual_perm_fold_sums(const MatView& x,
                                             const ResponseColumns& columns,
                                             const FoldRows& folds);

// Pools the rows fold by fold into one R² per column and the permutation p-value. The first
// error of a failed fold or of the observed column, in fold order, is returned; an error in
// a permuted column makes its statistic NaN, and more than half NaN statistics fail with
// perm_null_degenerate. A non-finite observed statistic gives p = 1.
Result<RouteResult> pool_raw_perm_table(std::span<const FoldSlotRow> rows, std::uint64_t n_perm);

}  // namespace vexlor::core
