#include "fit/observations.hpp"

#include <string>
#include <utility>

#include "vexlor/core/error.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core::detail {

std::optional<std::vector<std::size_t>> positive_weight_rows(
    const std::optional<VecView>& weights) {
  if (!weights) return std::nullopt;
  std::vector<std::size_t> rows;
  rows.reserve(weights->len);
  for (std::size_t i = 0; i < weights->len; ++i)
    if ((*weights)[i] != 0.0) rows.push_back(i);
  if (rows.size() == weights->len) return std::nullopt;
  return rows;
}

std::vector<std::uint64_t> observed_only(std::span<const std::uint64_t> rows,
                                         const std::optional<VecView>& weights) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (std::uint64_t r : rows) {
    if (weights && r >= weights->len)
      panic("observed_only: row " + std::to_string(r) + " of " + std::to_string(weights->len));
    if (!weights || (*weights)[r] != 0.0) out.push_back(r);
  }
  return out;
}

bool observed_split(RowSplit& split, const std::optional<VecView>& weights) {
  split.first = observed_only(split.first, weights);
  split.rest = observed_only(split.rest, weights);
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

MatView RowCopy::view() const {
  return row_major_ ? MatView::row_major(data_.data(), rows_, cols_)
                    : MatView::col_major(data_.data(), rows_, cols_);
}

Observations observations(const MatView& x,
                          const VecView& y,
                          const VecView& weights,
                          std::vector<std::size_t> rows) {
  RowCopy xc(x, rows);
  Vec yc = select_entries(y, rows);
  Vec wc = select_entries(weights, rows);
  return {std::move(rows), std::move(xc), std::move(yc), std::move(wc)};
}

Vec spread_rows(const Vec& v, std::span<const std::size_t> rows, std::size_t n, double fill) {
  Vec out = Vec::Constant(static_cast<Eigen::Index>(n), fill);
  for (std::size_t i = 0; i < rows.size(); ++i)
    out[static_cast<Eigen::Index>(rows[i])] = v[static_cast<Eigen::Index>(i)];
  return out;
}

Mat spread_rows(const Mat& m, std::span<const std::size_t> rows, std::size_t n) {
  Mat out = Mat::Zero(static_cast<Eigen::Index>(n), m.cols());
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.row(static_cast<Eigen::Index>(rows[i])) = m.row(static_cast<Eigen::Index>(i));
  return out;
}

}  // namespace vexlor::core::detail
