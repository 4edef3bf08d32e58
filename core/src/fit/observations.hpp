#pragma once
// Rows of weight 0 are no observations. A deterministic result (a fit, a standardisation,
// the score test, the bic selector, the stable rank) is that of the rows of positive weight
// alone, whatever the other rows hold: it is computed on a copy of those rows, and a result
// with one entry per row gives each left-out row its own entry afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core::detail {

// The rows of positive weight, in order, when some weight is exactly 0; none when there are
// no weights or none of them is 0.
std::optional<std::vector<std::size_t>> positive_weight_rows(const std::optional<VecView>& weights);

// The count of nonzero weights.
std::size_t positive_count(const VecView& weights);

// The listed rows whose weight is not 0, in order (all of them without weights).
std::vector<std::uint64_t> observed_only(std::span<const std::uint64_t> rows,
                                         const std::optional<VecView>& weights);
// Both sides of the split reduced to their observed rows; false when a side is left without
// one (nothing to fit or to score there).
bool observed_split(RowSplit& split, const std::optional<VecView>& weights);

// The listed rows of X in X's own layout (a row-major X gives a row-major copy), so that the
// copy is read as X itself would be.
class RowCopy {
 public:
  RowCopy(const MatView& x, std::span<const std::size_t> rows);
  // The m rows whose weight is not 0, found from the weights rather than from a list.
  RowCopy(const MatView& x, const VecView& weights, std::size_t m);
  MatView view() const;

 private:
  std::vector<double> data_;
  std::size_t rows_ = 0, cols_ = 0;
  bool row_major_ = false;
};

// The rows of positive weight of (X, y, weights), as copies.
struct Observations {
  std::vector<std::size_t> rows;
  RowCopy x;
  Vec y;
  Vec weights;
};
Observations observations(const MatView& x,
                          const VecView& y,
                          const VecView& weights,
                          std::vector<std::size_t> rows);

// The m entries of v whose weight is not 0, in order.
Vec observed_entries(const VecView& v, const VecView& weights, std::size_t m);
// Row i of m goes to the i-th row of nonzero weight of the n x cols result; every other row
// is 0.
Mat spread_observed(const Mat& m, const VecView& weights, std::size_t n);
// The unit-mean weights of the rows of nonzero weight (1 each when `uniform`) as
// unit_mean_weights gives them on those rows alone, with 0 at every other row.
Vec observed_unit_mean(const VecView& weights, bool uniform);

// out[rows[i]] = v[i], every other entry of the n is `fill`.
Vec spread_rows(const Vec& v, std::span<const std::size_t> rows, std::size_t n, double fill);
// Row rows[i] of the n x cols result is row i of m; every other row is 0.
Mat spread_rows(const Mat& m, std::span<const std::size_t> rows, std::size_t n);

}  // namespace vexlor::core::detail
