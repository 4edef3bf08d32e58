/*
 * Picks out the rows of nonzero weight, copies them from X, y and the weights, and places per-row
 * results back among all n rows afterwards. The list-based helpers take explicit row indices.
 * RowCopy's weight constructor and observed_entries instead rescan the weights and panic unless
 * exactly m weights are nonzero, so m must be positive_count of those same weights.
 * spread_observed and spread_rows undo the selection, putting 0 or a fill value at every left-out
 * row. observed_unit_mean rebuilds unit-mean weights as if only the observed rows existed.
 */
#include "fit/observations.hpp"

#include <string>
#include <utility>

#include "vexlor/core/error.hpp"
#include "linalg/weight_scale.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core::detail {

std::optional<std::vector<std::size_t>> positive_weight_rows(
    const std::optional<VecView>& weights) {
  // Without weights every row is observed, so there is no list to return.
  if (!weights) return std::nullopt;
  std::vector<std::size_t> rows;
  rows.reserve(weights->len);
  for (std::size_t i = 0; i < weights->len; ++i)
    if ((*weights)[i] != 0.0) rows.push_back(i);
  // A full list is also returned as none, so callers use X unchanged; weights (1, 0, 2) give {0,
  // 2}, while (1, 2) give none.
  if (rows.size() == weights->len) return std::nullopt;
  return rows;
}

std::size_t positive_count(const VecView& weights) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < weights.len; ++i) m += weights[i] != 0.0 ? 1 : 0;
  return m;
}

std::vector<std::uint64_t> observed_only(std::span<const std::uint64_t> rows,
                                         const std::optional<VecView>& weights) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (std::uint64_t r : rows) {
    // Each listed row must lie within the weights; a row past their end panics instead of being
    // read.
    if (weights && r >= weights->len)
      panic("observed_only: row " + std::to_string(r) + " of " + std::to_string(weights->len));
    if (!weights || (*weights)[r] != 0.0) out.push_back(r);
  }
  return out;
}

bool observed_split(RowSplit& split, const std::optional<VecView>& weights) {
  split.first = observed_only(split.first, weights);
  split.rest = observed_only(split.rest, weights);
  // Both sides are always reduced before the check, so the split is left filtered even when false
  // is returned.
  return !split.first.empty() && !split.rest.empty();
}

RowCopy::RowCopy(const MatView& x, std::span<const std::size_t> rows)
    : data_(rows.size() * x.cols),
      rows_(rows.size()),
      cols_(x.cols),
      row_major_(x.is_row_major()) {
  for (std::size_t i = 0; i < rows_; ++i) {
    if (rows[i] >= x.rows)
      panic("RowCopy: row " + std::to_string(rows[i]) + " of " + std::to_string(x.rows));
    for (std::size_t j = 0; j < cols_; ++j)
      data_[row_major_ ? i * cols_ + j : j * rows_ + i] = x(rows[i], j);
  }
}

RowCopy::RowCopy(const MatView& x, const VecView& weights, std::size_t m)
    : data_(m * x.cols), rows_(m), cols_(x.cols), row_major_(x.is_row_major()) {
  if (weights.len != x.rows) panic("RowCopy: weights for other rows than X's");
  std::size_t i = 0;
  for (std::size_t r = 0; r < x.rows; ++r) {
    if (weights[r] == 0.0) continue;
    // Together with the check after the loop, this demands that the weights have exactly m nonzero
    // entries.
    if (i == rows_) panic("RowCopy: more nonzero weights than rows to copy");
    for (std::size_t j = 0; j < cols_; ++j)
      data_[row_major_ ? i * cols_ + j : j * rows_ + i] = x(r, j);
    ++i;
  }
  if (i != rows_) panic("RowCopy: fewer nonzero weights than rows to copy");
}

MatView RowCopy::view() const {
  return row_major_ ? MatView::row_major(data_.data(), rows_, cols_)
                    : MatView::col_major(data_.data(), rows_, cols_);
}

Observations observations(const MatView& x,
                          const VecView& y,
                          const VecView& weights,
                          std::vector<std::size_t> rows) {
  // The copies read `rows` before it is moved into the result, so the list must stay intact until
  // the return.
  RowCopy xc(x, rows);
  Vec yc = select_entries(y, rows);
  Vec wc = select_entries(weights, rows);
  return {std::move(rows), std::move(xc), std::move(yc), std::move(wc)};
}

Vec observed_entries(const VecView& v, const VecView& weights, std::size_t m) {
  if (weights.len != v.len) panic("observed_entries: weights for other entries");
  Vec out(static_cast<Eigen::Index>(m));
  Eigen::Index i = 0;
  for (std::size_t r = 0; r < v.len; ++r) {
    if (weights[r] == 0.0) continue;
    if (i == out.size()) panic("observed_entries: more nonzero weights than entries to copy");
    out[i++] = v[r];
  }
  if (i != out.size()) panic("observed_entries: fewer nonzero weights than entries to copy");
  return out;
}

Mat spread_observed(const Mat& m, const VecView& weights, std::size_t n) {
  if (weights.len != n) panic("spread_observed: weights for other rows");
  Mat out(static_cast<Eigen::Index>(n), m.cols());
  for (Eigen::Index j = 0; j < m.cols(); ++j) {
    // The counter restarts for every column, so each column of m is placed in the same rows.
    Eigen::Index i = 0;
    for (std::size_t r = 0; r < n; ++r) {
      const auto rr = static_cast<Eigen::Index>(r);
      if (weights[r] == 0.0) {
        out(rr, j) = 0.0;
        continue;
      }
      if (i == m.rows()) panic("spread_observed: more nonzero weights than rows");
      out(rr, j) = m(i++, j);
    }
    if (i != m.rows()) panic("spread_observed: fewer nonzero weights than rows");
  }
  return out;
}

Vec observed_unit_mean(const VecView& weights, bool uniform) {
  const std::size_t n = weights.len;
  Vec out(static_cast<Eigen::Index>(n));
  // The sum over the nonzero weights alone, left to right from -0.0, and the prescale of
  // their largest (zeros change no maximum), as unit_mean_weights takes them on a copy.
  const double f = weight_prescale(weights);
  double s = -0.0;
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (weights[i] == 0.0) continue;
    s = s + weights[i] * f;
    ++m;
  }
  const double mf = static_cast<double>(m);
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights[i];
    // With weights (2, 0, 4) and f taken as 1: s = 6 and m = 2, giving 2*2/6 ≈ 0.667, 0 and 4*2/6
    // ≈ 1.333; the nonzero entries average 1.
    out[static_cast<Eigen::Index>(i)] = w == 0.0 ? 0.0 : uniform ? 1.0 : ((w * f) * mf) / s;
  }
  return out;
}

Vec spread_rows(const Vec& v, std::span<const std::size_t> rows, std::size_t n, double fill) {
  // Entries whose index is in no row get `fill`. Each rows[i] must be below n, and v needs
  // rows.size() entries.
  Vec out = Vec::Constant(static_cast<Eigen::Index>(n), fill);
  for (std::size_t i = 0; i < rows.size(); ++i)
    out[static_cast<Eigen::Index>(rows[i])] = v[static_cast<Eigen::Index>(i)];
  return out;
}

Mat spread_rows(const Mat& m, std::span<const std::size_t> rows, std::size_t n) {
  // Unlisted rows stay zero; a repeated index keeps the row written last.
  Mat out = Mat::Zero(static_cast<Eigen::Index>(n), m.cols());
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.row(static_cast<Eigen::Index>(rows[i])) = m.row(static_cast<Eigen::Index>(i));
  return out;
}

}  // namespace vexlor::core::detail
