#pragma once
// One random split of the rows as the split tests see it: the standardised training and
// held-out blocks of X, built once per split, then one PLS1 fit and one holdout correlation
// per response column.
//
// Contract: prepare_fold reads X and the weights and keeps no reference to them; a FoldData
// is immutable afterwards and may be read by any number of concurrent column evaluations.
// fold_holdout_corr never reports an error: a column that cannot be fitted or scored counts
// as correlation 0, and so does every column of a split one of whose sides has weights that
// are all 0 (its rows are not observations). Row indices outside X or outside the
// accessor's vector are broken invariants (Panic).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// The row of the full data -> response value map of one response column: element i of a
// vector (any stride), or of column c of a column-major matrix. Borrows the storage.
class ResponseAccessor {
 public:
  static ResponseAccessor of(const VecView& v) { return {v.data, v.len, v.stride}; }
  static ResponseAccessor of(const Vec& v) { return of(VecView::of(v)); }
  // Column c of m; c beyond the columns panics.
  static ResponseAccessor column(const Mat& m, std::size_t c);

  // The response of full-data row `row`; a row beyond the vector panics.
  double operator()(std::uint64_t row) const;

 private:
  ResponseAccessor(const double* data, std::size_t len, std::ptrdiff_t stride)
      : data_(data), len_(len), stride_(stride) {}
  const double* data_;
  std::size_t len_;
  std::ptrdiff_t stride_;
};

// The part of a split that does not depend on the response.
struct FoldData {
  Mat x_train;  // m x p, standardised with the training weights, row i times sqrt(w_train[i])
  Mat x_test;   // (n - m) x p, with the training means and scales, row i times sqrt(w_test[i])
  std::optional<Vec> w_train;  // unit-mean training weights; none when unweighted or flat
  std::optional<Vec> w_test;   // unit-mean held-out weights; likewise
  std::optional<Vec> f_test;   // sqrt(w_test), the held-out row factors
  double x_train_norm = 0.0;   // overflow-safe Frobenius norm of x_train
  bool all_finite = true;      // no infinity or NaN in x_train or x_test
  bool scorable = true;        // no side has weights that are all 0
};

// The observation weights of one split, each part rescaled to unit mean over its own rows
// and dropped when flat (every entry within 1e-12 of 1), with their square roots as row
// factors. A part whose weights are all 0 holds no observation: the split cannot be scored.
struct FoldWeights {
  std::optional<Vec> w_train, w_test;
  std::optional<Vec> f_train, f_test;
  bool scorable = true;
};

// weights[rows[i]] rescaled to unit mean over the listed rows; none when their sum is 0.
// Extreme weights are rescaled through a power of two first, so the sum neither overflows
// nor underflows (ordinary weights are unaffected, bit for bit).
std::optional<Vec> subset_unit_weights(std::span<const std::uint64_t> rows, const VecView& weights);

// The weight rule of a fold for an optional weight vector of length n.
FoldWeights fold_weights(const RowSplit& split, const std::optional<VecView>& weights);

FoldData prepare_fold(const MatView& x,
                      const RowSplit& split,
                      const std::optional<VecView>& weights);

// The training responses standardised with the training weights, times sqrt(w_train).
Vec fold_train_response(const FoldData& fold,
                        std::span<const std::uint64_t> rows,
                        const ResponseAccessor& y);
// The held-out responses (not standardised), times sqrt(w_test).
Vec fold_test_response(const FoldData& fold,
                       std::span<const std::uint64_t> rows,
                       const ResponseAccessor& y);

// Correlation in [-1, 1] between the held-out responses and the predictions of a k-component
// PLS1 fit (sparse with keep) on the training rows, weighted by the held-out weights; 0 when
// the fold holds a non-finite value or cannot be scored, the arguments are refused (k or keep
// outside 1..p, non-finite training response) or either vector is constant up to rounding.
// The fit's products may run in parallel on the current pool; the value never depends on
// the thread count.
double fold_holdout_corr(const FoldData& fold,
                         const RowSplit& split,
                         const ResponseAccessor& y,
                         std::uint64_t k,
                         std::optional<std::uint64_t> keep);

// prepare_fold on the split, then fold_holdout_corr; the fold is released before returning.
double split_holdout_score(const MatView& x,
                           const ResponseAccessor& y,
                           std::uint64_t k,
                           const RowSplit& split,
                           const std::optional<VecView>& weights,
                           std::optional<std::uint64_t> keep);

// Pearson correlation of a and b (same length) on values prescaled by powers of two, clamped
// to [-1, 1]; 0 for empty or numerically constant vectors; NaN for NaN input. Scaling either
// vector by a power of two leaves the result unchanged bit for bit. With row factors f
// (f_i = sqrt(w_i)), a and b hold f_i x_i and f_i y_i, and the result is the correlation of
// x and y under the weights w, each centred on its weighted mean.
double pearson_corr(const VecView& a,
                    const VecView& b,
                    const std::optional<VecView>& f = std::nullopt);

}  // namespace vexlor::core
