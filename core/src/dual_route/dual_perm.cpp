// The one-component dual path of the raw_perm route. With Xs the standardised training
// rows of a fold, Xt its held-out rows on the training moments and ys a standardised
// training response, a one-component PLS1 fit predicts
//   pred = Xt Xs' ys (ys' K ys) / (ys' K² ys),   K = Xs Xs',
// so two kernels per fold, K and Xt Xs', serve every response column (a chunk of columns
// shares each pass over them). A column is answered from the kernels only when its
// quadratic forms clear their rounding bounds; the others are left pending and refitted
// explicitly in a second pass. The bounds are formed operation by operation as written and
// the dot products run in index order from -0.0: both decide which columns are accepted, so
// do not reassociate them.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "signal_test/column_chunks.hpp"
#include "signal_test/split_blocks.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

using detail::column_of;

constexpr double kEps = 0x1p-52;
// The kernel quadratic forms must exceed their rounding bounds this many times over.
constexpr double kMargin = 4.0;
// Below these, the score norm sqrt(ys' K ys) and the ratio ys' K² ys / ys' K ys are taken
// for rounding noise.
constexpr double kMinScoreNorm = 1e-12;
constexpr double kMinRatio = 1e-12;

struct DualJob {
  const MatView& x;
  const Mat& table;  // n x C response table
  const FoldRows& folds;
  std::uint64_t chunk_width = 1;  // a fold's chunks of columns at a time, first pass
  std::uint64_t fill_width = 1;   // a fold's refits at a time, second pass
};

// One fold's kernels, built block by block and read by all of its columns.
struct DualFoldKernel {
  RowSplit rows;             // first: the training rows; rest: the held-out rows
  Mat kernel;                // n_tr x n_tr, Xs Xs'
  Mat cross_kernel;          // m x n_tr, Xt Xs'
  double x_norm = 0.0;       // Frobenius norm of Xs
  double err_k = 0.0;        // rounding bound of ys' K ys per unit ||ys||^2
  double err_k2 = 0.0;       // rounding bound of ys' K² ys per unit ||ys||^2
  double score_floor = 0.0;  // rounding bound of sqrt(ys' K ys) per unit ||ys||
};

RowSplit fold_split(const FoldRows& folds, std::uint64_t f) {
  RowSplit rows;
  rows.first = fold_training_rows(folds, f);
  rows.rest = folds[f];
  return rows;
}

double dot(const Vec& a, const VecView& b) {
  double s = -0.0;
  for (Eigen::Index i = 0; i < a.size(); ++i) s = s + a[i] * b[static_cast<std::size_t>(i)];
  return s;
}

// The slot of one column from the kernels, given u = K ys, v = K u and c = (Xt Xs') ys:
// its sums, non_finite_input for a non-finite standardised training response, or pending
// when the rounding test fails or the quadratic forms are degenerate.
FoldSlot dual_k1_column(const DualFoldKernel& kern,
                        const FoldResponses& r,
                        const VecView& u,
                        const VecView& v,
                        const VecView& c) {
  if (!r.ys.allFinite()) return FoldSlot::error(CoreError::NonFiniteInput{});
  const double h = stable_norm(VecView::of(r.ys));
  const double a1 = dot(r.ys, u), a2 = dot(r.ys, v);

  const double h2 = h * h;
  const double s = std::isnan(a1) ? 0.0 : std::sqrt(std::max(a1, 0.0));
  const bool passed = a1 >= kMargin * kern.err_k * h2 && a2 >= kMargin * kern.err_k2 * h2 &&
                      s >= kMinScoreNorm && s >= kern.score_floor * h;
  Vec pred(static_cast<Eigen::Index>(c.len));
  if (h == 0.0) {
    // A training response that standardises to zeros predicts zeros, whatever the kernels.
    pred.setZero();
  } else if (passed && a1 > 0.0 && a2 / a1 >= kMinRatio) {
    const double q = a1 / a2;
    for (std::size_t i = 0; i < c.len; ++i) pred[static_cast<Eigen::Index>(i)] = c[i] * q;
  } else {
    return FoldSlot::pending();
  }
  return FoldSlot::value(held_out_sums(VecView::of(pred), VecView::of(r.y_test)));
}

// A chunk of columns from the kernels: each product with K or the cross-kernel serves the
// whole chunk.
std::vector<FoldSlot> dual_k1_chunk(const DualFoldKernel& kern,
                                    const Mat& table,
                                    std::uint64_t first,
                                    std::uint64_t count) {
  std::vector<FoldResponses> responses(count);
  Mat ys(kern.kernel.rows(), static_cast<Eigen::Index>(count));
  for (std::uint64_t j = 0; j < count; ++j) {
    responses[j] = raw_perm_fold_responses(column_of(table, first + j), kern.rows, std::nullopt);
    ys.col(static_cast<Eigen::Index>(j)) = responses[j].ys;
  }
  const Mat u = detail::chunk_product(MatView::of(kern.kernel), ys);
  const Mat v = detail::chunk_product(MatView::of(kern.kernel), u);
  const Mat c = detail::chunk_product(MatView::of(kern.cross_kernel), ys);
  std::vector<FoldSlot> out;
  out.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    out.push_back(
        dual_k1_column(kern, responses[j], column_of(u, j), column_of(v, j), column_of(c, j)));
  }
  return out;
}

// First pass over fold f: the kernels, block by block, then every column from them.
FoldSlotRow dual_fold_kernel_task(const DualJob& job, std::uint64_t f) {
  DualFoldKernel kern;
  kern.rows = fold_split(job.folds, f);
  const std::size_t n_tr = kern.rows.first.size(), m = kern.rows.rest.size(), p = job.x.cols;
  // Xs and Xt exist one block of columns at a time, never whole.
  detail::SplitKernels kernels =
      detail::split_kernels(job.x, kern.rows, split_block_width(n_tr, m));
  if (!kernels.blocks_finite) return FoldSlotRow{FoldSlot::error(CoreError::NonFiniteInput{})};
  kern.kernel = std::move(kernels.kernel);
  kern.cross_kernel = std::move(kernels.cross_kernel);
  kern.x_norm = kernels.x_norm;

  const double nd = static_cast<double>(n_tr), pd = static_cast<double>(p);
  const double x2 = kern.x_norm * kern.x_norm;
  kern.err_k = (pd + 2.0 * nd) * kEps * x2;
  kern.err_k2 = (3.0 * nd + 2.0 * pd) * kEps * (x2 * x2);
  kern.score_floor = kMargin * std::max(nd, pd) * kEps * kern.x_norm;

  return detail::collect_column_chunks(static_cast<std::uint64_t>(job.table.cols()),
                                       job.chunk_width,
                                       [&](std::uint64_t first, std::uint64_t count) {
                                         return dual_k1_chunk(kern, job.table, first, count);
                                       });
}

// The explicit one-component refit of column b on a fold's materialised blocks.
FoldSlot dual_fill_column(const DualJob& job,
                          const RowSplit& rows,
                          const Mat& xs,
                          const Mat& xt,
                          double x_fit_norm,
                          std::uint64_t b) {
  const FoldResponses r = raw_perm_fold_responses(column_of(job.table, b), rows, std::nullopt);
  const NipalsFit fit = pls1_nipals_x(
      MatView::of(xs), VecView::of(r.ys), 1, std::nullopt, /*sequential=*/true, x_fit_norm);
  const Vec pred = matvec(MatView::of(xt), VecView::of(fit.coef), Par::Sequential);
  return FoldSlot::value(held_out_sums(VecView::of(pred), VecView::of(r.y_test)));
}

// Second pass over the pending columns of one fold: an explicit refit each, on the fold's
// standardised blocks materialised once.
std::vector<FoldSlot> dual_fill_row_task(const DualJob& job, const PendingRow& pending) {
  const RowSplit rows = fold_split(job.folds, pending.row);
  const detail::SplitBlocks blocks = detail::standardize_split(job.x, rows);
  const double x_fit_norm = stable_norm(MatView::of(blocks.train.xs));
  const std::uint64_t count = pending.columns.size();
  return map_in_batches(count, job.fill_width, [&](std::uint64_t j) {
    return dual_fill_column(
        job, rows, blocks.train.xs, blocks.test, x_fit_norm, pending.columns[j]);
  });
}

}  // namespace

std::vector<FoldSlotRow> dual_perm_fold_sums(const MatView& x,
                                             const ResponseColumns& columns,
                                             const FoldRows& folds) {
  const Mat table = perm_response_table(columns);
  DualJob job{x, table, folds};
  const std::uint64_t n = x.rows, p = x.cols, cols = columns.count();

  std::uint64_t smallest = n, kernel_block_bytes = 0;
  for (const auto& fold : folds) {
    const std::uint64_t m = fold.size(), n_tr = n >= m ? n - m : 0;
    smallest = std::min(smallest, m);
    kernel_block_bytes = std::max(kernel_block_bytes, split_block_bytes(n_tr, m));
  }
  // The table, shared by the folds, is held beside them; a fold holds its kernels, a block
  // of each part while it forms them, and its chunks of columns in flight.
  const std::uint64_t held = sat_mul(8, sat_mul(round_up8(n), cols));
  const std::uint64_t threads = available_threads();
  const std::uint64_t kernels = sat_add(cv_fold_bytes(n, folds, n - smallest), kernel_block_bytes);
  const std::uint64_t first_bytes =
      sat_add(kernels, raw_perm_columns_bytes(RawPermMode::Dual, n, p, cols, 1, threads));
  job.chunk_width = raw_perm_column_width(RawPermMode::Dual, n, p, cols, 1, sat_add(held, kernels));
  auto rows = map_beside(folds.size(), first_bytes, held,
                         [&](std::uint64_t f) { return dual_fold_kernel_task(job, f); });

  const std::uint64_t blocks = cv_fold_bytes(n, folds, p);
  const std::uint64_t fill_bytes =
      sat_add(blocks, raw_perm_columns_bytes(RawPermMode::Explicit, n, p, cols, 1, threads));
  job.fill_width =
      raw_perm_column_width(RawPermMode::Explicit, n, p, cols, 1, sat_add(held, blocks));
  return fill_pending(
      std::move(rows), fill_bytes,
      [&](const PendingRow& pending) { return dual_fill_row_task(job, pending); }, held);
}

}  // namespace vexlor::core
