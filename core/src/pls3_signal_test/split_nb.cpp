// The split_nb statistics of the two-block test: one holdout correlation per split, from
// the certified block replicate where it certifies its split and directly otherwise.

#include <cmath>

#include "linalg/multiply.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "signal_test/pearson.hpp"
#include "signal_test/split_blocks.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// The leading singular value must clear its rounding floor this many times over, and be
// at least this large, before its direction is trusted.
constexpr double kFloorMargin = 8.0;
constexpr double kMinSingularValue = 1e-12;
// A score vector whose centred norm is below this share of its raw norm has lost too many
// digits to its mean.
constexpr double kMinSpread = 0.001;

// The centred sum of squares of n values clears the rounding level of the raw one, and
// keeps at least a thousandth of its norm.
bool has_spread(const ScaledMoments& mo, std::size_t n) {
  return !detail::numerically_constant(mo, n) &&
         std::sqrt(mo.centered_sum_sq) >= kMinSpread * std::sqrt(mo.raw_sum_sq);
}

}  // namespace

std::optional<double> pls3_split_replicate(const MatView& x,
                                           const MatView& y,
                                           const RowSplit& split) {
  const std::size_t p = x.cols, q = y.cols;
  const std::size_t m = split.first.size(), n_t = split.rest.size();
  const detail::SplitBlocks yb = detail::standardize_split(y, split);
  const Mat& y_train = yb.train.xs;

  // M = x_train' y_train and B = x_test M, one column block of X at a time.
  Mat cross = Mat::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(q));
  Mat b = Mat::Zero(static_cast<Eigen::Index>(n_t), static_cast<Eigen::Index>(q));
  std::vector<double> block_norms;
  detail::for_each_split_block(x,
                               split,
                               split_block_width(m, n_t),
                               nullptr,
                               [&](std::size_t j0, const detail::SplitBlocks& xb) {
                                 // Running sums over the training rows, and over the
                                 // columns of X in order across the blocks.
                                 const Mat rows = matmul(transposed(MatView::of(xb.train.xs)),
                                                         MatView::of(y_train),
                                                         Par::Sequential);
                                 cross.middleRows(static_cast<Eigen::Index>(j0), rows.rows()) =
                                     rows;
                                 detail::multiply_into(
                                     MatView::of(xb.test), MatView::of(rows), b, Par::Sequential);
                                 block_norms.push_back(xb.train.xs_norm);
                               });
  const double x_norm = scaled_euclidean_norm(block_norms);
  if (!all_finite(cross) || !all_finite(b) || !all_finite(yb.test)) return std::nullopt;

  const double floor = pls3_floor({m, p, q, x_norm, MatView::of(y_train)});
  auto dir = pls3_split_fit(MatView::of(cross), floor);
  if (!dir || !*dir) return std::nullopt;
  const Pls3Direction& d = **dir;
  if (!(d.s >= kFloorMargin * floor && d.s >= kMinSingularValue)) return std::nullopt;
  // B v is s times the held-out X scores; the correlation does not see the factor.
  const Vec tx = matvec(MatView::of(b), VecView::of(d.v), Par::Sequential);
  const Vec ty = matvec(MatView::of(yb.test), VecView::of(d.v), Par::Sequential);
  // The moments of the spread test serve the correlation as well.
  const ScaledMoments mx = scaled_moments(n_t, VecView::of(tx));
  const ScaledMoments my = scaled_moments(n_t, VecView::of(ty));
  if (!has_spread(mx, n_t) || !has_spread(my, n_t)) return std::nullopt;
  return detail::centred_correlation(VecView::of(tx), mx, VecView::of(ty), my);
}

std::vector<double> pls3_split_nb_direct(const MatView& x,
                                         const MatView& y,
                                         std::span<const RowSplit> splits,
                                         const Pls3SplitOpts& opts) {
  const std::uint64_t bytes = pls3_split_task_bytes(splits, x.cols, y.cols, 1);
  return map_in_budget(splits.size(), bytes, [&](std::uint64_t j) {
    return pls3_replicate_statistic(x, y, opts, split_at(splits, j));
  });
}

std::vector<double> pls3_split_nb_fast(const MatView& x,
                                       const MatView& y,
                                       std::span<const RowSplit> splits,
                                       const Pls3SplitOpts& opts) {
  const std::uint64_t p = x.cols, q = y.cols;
  std::uint64_t bytes = pls3_column_bytes(x.rows, p, q);
  if (!splits.empty())
    bytes = sat_add(bytes, split_block_bytes(splits[0].first.size(), splits[0].rest.size()));
  auto table = map_in_budget(splits.size(), bytes, [&](std::uint64_t j) {
    return std::vector<std::optional<double>>{pls3_split_replicate(x, y, split_at(splits, j))};
  });
  const std::uint64_t fill_bytes = pls3_split_task_bytes(splits, p, q, 1);
  const auto filled = fill_pending(std::move(table), fill_bytes, [&](const PendingRow& row) {
    return std::vector<double>{pls3_replicate_statistic(x, y, opts, split_at(splits, row.row))};
  });
  std::vector<double> out;
  out.reserve(filled.size());
  for (const auto& row : filled) out.push_back(row[0]);  // one slot per split
  return out;
}

}  // namespace vexlor::core
