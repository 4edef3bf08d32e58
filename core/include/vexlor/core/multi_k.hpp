#pragma once
// The multi-k fit: PLS1 with exactly k components for one or many response
// columns at once, in dual form, from the n x n Gram matrix K = X X' of a
// standardised predictor block alone. Column j's coefficients are X' alpha_j
// and its fitted values K alpha_j; X itself is never read by the fit.
//
// Contract:
// - Every component of every column passes two rounding gates built from
//   ||X||_F and an upper estimate of the largest eigenvalue of K. A column that
//   fails one is Unresolved, and the caller computes it another way: the fit
//   never reports an error, and a resolved column is a value the caller's own
//   route would accept.
// - A column's result depends on that column, the state and k alone: the
//   products are our own kernels, in which every entry sums the same terms in
//   the same order whatever the number of columns fitted together. No library
//   picks a kernel or a blocking by the column count.
// - The fit and the operations on it run sequentially on the calling thread;
//   only dual_gram, cross_gram and the state builders take a parallel setting
//   (8-way, cut by the sizes alone). States are read-only once built and may
//   be shared by concurrent fits.
// - Length and index inconsistencies (a permutation index past y, a column
//   read past its end, a cross-Gram that does not match its training block)
//   throw Panic.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// The dual form of one predictor block. Owned, read-only once built.
struct MultiKState {
  Mat K;  // n x n, X X'
  double x_norm = 0.0;  // ||X||_F (overflow-safe), or sqrt(trace) of a given Gram matrix
  double lambda = 0.0;  // upper estimate of the largest eigenvalue of K, never above x_norm^2
  std::uint64_t n_features = 0;  // p
};

// What the fit reads: a view of K and the three numbers of its state.
struct MultiKProblem {
  MatView K;
  double x_norm = 0.0;
  double lambda = 0.0;
  std::uint64_t n_features = 0;

  static MultiKProblem of(const MultiKState& s) {
    return {MatView::of(s.K), s.x_norm, s.lambda, s.n_features};
  }
};

// The training rows' state and the cross-Gram C = X_te X_tr' (n_te x n_tr) of
// the held-out rows of one split.
struct MultiKFoldState {
  MultiKState train;
  Mat cross;
};

// The result of one response column.
struct MultiKFit {
  enum class Kind : std::uint8_t {
    Ok,  // k components; alpha holds the n dual coefficients
    Zero,  // the column is all zeros: every coefficient is 0
    Unresolved,  // k = 0, k >= n, a shape mismatch, a failed gate or a non-finite alpha
  };
  Kind kind = Kind::Unresolved;
  std::uint64_t k = 0;  // Ok: the requested k
  Vec alpha;  // Ok: n entries; empty otherwise
};

// K = X X' (n x n), one library product under `par`.
Mat dual_gram(const MatView& x, Par par);

// C = A B' (A.rows x B.rows). Panics when A and B differ in column count.
Mat cross_gram(const MatView& a, const MatView& b, Par par);

// K v, sequential, by the same kernel as the fit's products. Panics when
// v.len differs from the columns of K.
Vec gram_times_vector(const MatView& k, const VecView& v);

// At most 50 power steps from v_i = (i + 1) / sqrt(1^2 + ... + n^2), stopping
// when the Rayleigh quotient h moves by at most 0.1 %; 2h when 0 < 2h <
// x_norm^2, else x_norm^2 (also for n = 0).
double multi_k_lambda_bound(const MatView& k, double x_norm);

// K = dual_gram(X), x_norm = ||X||_F, lambda from the bound, n_features = p.
MultiKState multi_k_state_from_x(const MatView& x, Par par);

// K = a copy of G (square, the caller's guarantee), x_norm = sqrt of the sum
// of its diagonal in index order (0 for n = 0), lambda from the bound.
MultiKState multi_k_state_from_gram(const MatView& g, std::uint64_t n_features);

// The state of the training block and the cross-Gram of the held-out block,
// both under `par`.
MultiKFoldState multi_k_fold_state(const MatView& x_train, const MatView& x_test, Par par);

// One result per column of Y (n x m), in column order. A Y whose row count
// differs from n, or a K that is not square, leaves every column Unresolved.
std::vector<MultiKFit> multi_k_fit(const MultiKProblem& problem, const MatView& y,
                                   std::uint64_t k);

// multi_k_fit of the one column y.
MultiKFit multi_k_fit_one(const MultiKProblem& problem, const VecView& y, std::uint64_t k);

// ---------------------------------------------------------------------------------------
// Operations of the permutation null and the split routes
// ---------------------------------------------------------------------------------------

// One permuted response of the permutation null: fits y[perm[i]] (i over
// perm) on the state and writes X' alpha into `row` (p entries; zeros for an
// all-zero response). Returns false, leaving `row` untouched, when the
// response is Unresolved. Panics on a perm index past y or a row length other
// than the columns of X.
bool multi_k_perm_coefficients(const MultiKState& state, const MatView& x, const VecView& y,
                               std::span<const std::uint64_t> perm, std::uint64_t k,
                               std::span<double> row);

// The same for several permutations at once, each row with the bits it has
// alone: one product with K per component and one pass over X serve them
// all. rows holds one row of x.cols entries per permutation, back to back;
// the result holds one flag per permutation (0: Unresolved, row untouched).
// Panics as above, or when rows has another length.
std::vector<std::uint8_t> multi_k_perm_coefficients_batch(
    const MultiKState& state, const MatView& x, const VecView& y,
    std::span<const std::vector<std::uint64_t>> perms, std::uint64_t k, std::span<double> rows);

// One response column of the raw_perm route on one fold: the training entries (split.first)
// standardised and fitted on the fold state, the held-out entries (split.rest) predicted
// through the cross-Gram; both on the training response's scale. Nothing when the fit is
// Unresolved (the caller refits the column explicitly); an all-zero standardised training
// response predicts zeros.
std::optional<FoldSums> multi_k_fold_errors(const RowSplit& split, const MultiKFoldState& fold,
                                            const VecView& response, std::uint64_t k);

// The same for every column of `responses` (n rows, any layout) at once, each column with
// the bits it has alone: one product with K per component serves them all.
std::vector<std::optional<FoldSums>> multi_k_fold_errors_batch(const RowSplit& split,
                                                               const MultiKFoldState& fold,
                                                               const MatView& responses,
                                                               std::uint64_t k);

// The response of column j at row i of the full data.
using MultiKResponse = std::function<double(std::uint64_t column, std::uint64_t row)>;

// The holdout correlations of m response columns on one split: each column's
// training rows (split.first) are standardised and fitted together on the
// fold state, the held-out rows (split.rest) predicted through the
// cross-Gram and correlated with the raw held-out responses. Per column:
// absent when the fit is Unresolved or the predictions are constant within
// rounding; 0 for an all-zero training response or a constant held-out
// response; otherwise the prescaled Pearson correlation clamped to [-1, 1].
std::vector<std::optional<double>> multi_k_holdout_correlations(const MultiKFoldState& fold,
                                                                const RowSplit& split,
                                                                std::uint64_t m,
                                                                const MultiKResponse& response,
                                                                std::uint64_t k);

// One chunk of columns of a split's permutation table.
struct MultiKHoldoutBatch {
  std::uint64_t chunk_size = 16;  // b
  std::uint64_t columns = 0;  // C, the total column count
  std::function<Vec(std::uint64_t column)> build_column;  // column c of the full data, n entries
  const MultiKFoldState* fold = nullptr;
  const RowSplit* split = nullptr;
  std::uint64_t k = 0;
};

// multi_k_holdout_correlations over the columns c*b .. min(c*b + b, C) - 1
// (none when c*b >= C), each materialised by build_column and dropped
// afterwards. The per-chunk task of an ordered parallel collect.
std::vector<std::optional<double>> multi_k_holdout_batch(std::uint64_t chunk,
                                                         const MultiKHoldoutBatch& batch);

}  // namespace vexlor::core
