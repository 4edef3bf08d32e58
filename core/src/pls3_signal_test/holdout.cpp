// The two-block holdout correlation of one split, and the direct split_exact statistics
// built on it.

#include <numeric>
#include <string>

#include "pls3_signal_test/pls3_split_stats.hpp"
#include "signal_test/split_blocks.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Column 0 of m, as a vector and as an r x 1 matrix (the products below read their
// operands through unit-stride maps).
VecView first_column(const Mat& m) {
  // In a column-major Mat, column 0 is the first rows() stored entries.
  return VecView::contiguous(m.data(), static_cast<std::size_t>(m.rows()));
}
MatView first_column_matrix(const Mat& m) {
  return MatView::col_major(m.data(), static_cast<std::size_t>(m.rows()), 1);
}

// pls3_holdout_corr once x_train is known to be finite (the split_exact callers check it
// once for all the columns of a split).
double holdout_corr_finite_x(const MatView& x_train,
                             double x_train_norm,
                             const MatView& x_test,
                             const MatView& y_train,
                             const MatView& y_test,
                             const Pls3SplitOpts& opts) {
  // A non-finite training response gives a correlation of 0, as the other degenerate cases below
  // do.
  if (!all_finite(y_train)) return 0.0;
  const std::uint64_t p = x_train.cols, q = y_train.cols;
  if (p == 0 || q == 0) return 0.0;
  // m = X_train' Y_train, p x q, formed on the calling thread.
  Mat m = matmul_row_parts(transposed(x_train), y_train, Par::Sequential);
  // An absent keep means every column. Only both sides keeping all columns takes the dense SVD;
  // otherwise one sparse component is fitted.
  const std::uint64_t kx = opts.keep_x.value_or(p), ky = opts.keep_y.value_or(q);
  const Pls3FloorSpec floor{x_train.rows, p, q, x_train_norm, y_train};
  Result<Pls3Components> comps = Pls3Components{};
  if (kx == p && ky == q) {
    comps = pls3_svd_components_holdout(MatView::of(m), floor);
  } else {
    auto sparse = spls3_components_test(std::move(m), kx, ky, opts.max_iter, opts.tol, floor);
    // An error from the sparse step is turned into a correlation of 0, not returned.
    if (!sparse) return 0.0;
    comps = std::move(sparse->comps);
  }
  // No component clearing the floors also gives 0.
  if (!comps || comps->s.size() == 0) return 0.0;
  // The test rows are scored on the leading X and Y directions, and the statistic is the Pearson
  // correlation of the two score columns.
  const Mat tx = matmul_row_parts(x_test, first_column_matrix(comps->u), Par::Sequential);
  const Mat ty = matmul_row_parts(y_test, first_column_matrix(comps->v), Par::Sequential);
  return pls3_pearson(first_column(tx), first_column(ty));
}

// Rows of a split (its two parts), 0 without splits.
std::uint64_t split_rows(std::span<const RowSplit> splits) {
  // Only the first split's parts are counted, and that count stands for every split.
  return splits.empty() ? 0 : splits[0].first.size() + splits[0].rest.size();
}

// What the columns of one split share: X's standardised blocks and the response source.
struct SplitContext {
  // The fields are references into blocks built by the caller, so a context must not outlive them.
  const Mat& x_train;
  const Mat& x_test;
  double x_norm;
  MatView y;
  const RowSplit& split;
  const PermutationTable& perms;
  const Pls3SplitOpts& opts;
};

// The Fisher z of response column b: only Y's blocks are built per column.
double fisher_z_column(const SplitContext& ctx, std::uint64_t b) {
  // Column b = 0 reads the rows as given, while b > 0 reads them through permutation b - 1.
  const Mat y_train = pls3_response_rows(ctx.y, ctx.split.first, ctx.perms, b);
  const Mat y_test = pls3_response_rows(ctx.y, ctx.split.rest, ctx.perms, b);
  // Y is standardised on its training rows, and the test rows reuse those training moments.
  const StandardizedNoNorm ys = standardize_weighted(MatView::of(y_train), std::nullopt);
  const Mat y_test_s =
      standardize_with(MatView::of(y_test), VecView::of(ys.mean), VecView::of(ys.scale));
  // A non-finite standardised test block returns 0 directly, without the Fisher transform.
  if (!all_finite(y_test_s)) return 0.0;
  const double r = holdout_corr_finite_x(MatView::of(ctx.x_train),
                                         ctx.x_norm,
                                         MatView::of(ctx.x_test),
                                         MatView::of(ys.xs),
                                         MatView::of(y_test_s),
                                         ctx.opts);
  return fisher_z(r);
}

}  // namespace

Mat pls3_response_rows(const MatView& y,
                       std::span<const std::uint64_t> rows,
                       const PermutationTable& perms,
                       std::uint64_t b) {
  // Each row index is replaced by its image under the permutation. Rows {0, 2} under permutation
  // {3, 1, 0, 2} become {3, 0}.
  std::vector<std::uint64_t> src(rows.begin(), rows.end());
  if (b > 0) {
    perms.with_row(b - 1, [&](auto perm) {
      for (auto& r : src) {
        if (r >= perm.size())
          panic("pls3 response rows: row " + std::to_string(r) + " of a permutation of " +
                std::to_string(perm.size()));
        r = perm[r];
      }
    });
  }
  Mat out(static_cast<Eigen::Index>(src.size()), static_cast<Eigen::Index>(y.cols));
  // Every mapped row is checked against y before any entry is copied.
  for (std::size_t a = 0; a < src.size(); ++a)
    if (src[a] >= y.rows)
      panic("pls3 response rows: row " + std::to_string(src[a]) + " of " + std::to_string(y.rows));
  // Column by column, matching the column-major layout of out.
  for (std::size_t c = 0; c < y.cols; ++c)
    for (std::size_t a = 0; a < src.size(); ++a)
      out(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(c)) = y(src[a], c);
  return out;
}

double pls3_pearson(const VecView& a, const VecView& b) {
  // b may be longer than a; its extra entries are ignored by viewing only a.len of them at b's
  // stride.
  if (b.len < a.len)
    panic("pls3_pearson: " + std::to_string(b.len) + " entries against " + std::to_string(a.len));
  return pearson_corr(a, VecView{b.data, a.len, b.stride});
}

double pls3_holdout_corr(const MatView& x_train,
                         double x_train_norm,
                         const MatView& x_test,
                         const MatView& y_train,
                         const MatView& y_test,
                         const Pls3SplitOpts& opts) {
  // A non-finite X training block gives 0 without forming any product.
  if (!all_finite(x_train)) return 0.0;
  return holdout_corr_finite_x(x_train, x_train_norm, x_test, y_train, y_test, opts);
}

double pls3_replicate_statistic(const MatView& x,
                                const MatView& y,
                                const Pls3SplitOpts& opts,
                                const RowSplit& split) {
  // Both blocks are standardised on the split's training rows. A non-finite test block on either
  // side yields 0 before Y is touched.
  const detail::SplitBlocks xb = detail::standardize_split(x, split);
  if (!all_finite(xb.test)) return 0.0;
  const detail::SplitBlocks yb = detail::standardize_split(y, split);
  if (!all_finite(yb.test)) return 0.0;
  return pls3_holdout_corr(MatView::of(xb.train.xs),
                           stable_norm(MatView::of(xb.train.xs)),
                           MatView::of(xb.test),
                           MatView::of(yb.train.xs),
                           MatView::of(yb.test),
                           opts);
}

std::vector<double> pls3_split_columns_direct(const MatView& x,
                                              const MatView& y,
                                              const RowSplit& split,
                                              const PermutationTable& perms,
                                              std::span<const std::uint64_t> columns,
                                              const Pls3SplitOpts& opts) {
  // X is standardised once per split and shared by every response column.
  const detail::SplitBlocks xb = detail::standardize_split(x, split);
  // A non-finite training block gives 0 in the holdout correlation of every column: it is
  // tested once here instead.
  if (!all_finite(xb.test) || !all_finite(xb.train.xs))
    return std::vector<double>(columns.size(), 0.0);
  const SplitContext ctx{
      xb.train.xs, xb.test, stable_norm(MatView::of(xb.train.xs)), y, split, perms, opts};
  // All the columns at once, or as many as fit in the budget beside X's blocks when the
  // split runs alone.
  const std::span<const RowSplit> one(&split, 1);
  // The batch width comes from the per-column bytes, the split's own row bytes and the thread
  // count.
  const std::uint64_t width = batch_size_beside(columns.size(),
                                                pls3_column_bytes(split_rows(one), x.cols, y.cols),
                                                split_rows_bytes(one, x.cols),
                                                available_threads());
  // Entry j of the result is the Fisher z of response column columns[j].
  return map_in_batches(columns.size(), width, [&](std::uint64_t j) {
    return fisher_z_column(ctx, columns[j]);
  });
}

Vec pls3_split_exact_direct(const MatView& x,
                            const MatView& y,
                            std::span<const RowSplit> splits,
                            const PermutationTable& perms,
                            const Pls3SplitOpts& opts) {
  // Column 0 is the unpermuted response and column b uses permutation b - 1. The count saturates
  // instead of wrapping.
  const std::uint64_t cols = sat_add(perms.rows(), 1);
  std::vector<std::uint64_t> all(static_cast<std::size_t>(cols));
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  const std::uint64_t bytes = pls3_split_task_bytes(splits, x.cols, y.cols, cols);
  // Each split yields one Fisher z per column, and the splits run within the byte budget given per
  // task.
  const std::vector<Vec> rows = map_in_budget(splits.size(), bytes, [&](std::uint64_t s) {
    const std::vector<double> z =
        pls3_split_columns_direct(x, y, split_at(splits, s), perms, all, opts);
    return Vec(Eigen::Map<const Vec>(z.data(), static_cast<Eigen::Index>(z.size())));
  });
  // Each column's statistic is its mean over the splits.
  return mean_of_vectors(cols, rows);
}

std::uint64_t pls3_column_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t q) {
  // r = min(p, q) is the widest the thin SVD can be.
  const std::uint64_t r = std::min(p, q);
  const std::uint64_t rp = round_up8(p), rq = round_up8(q);
  // At 8 bytes a value, this counts M (rp x q), U (rp x r) and V (rq x r) plus the SVD scratch.
  // For p = 10 and q = 3, rp = 16 and rq = 8, giving 384 + 384 + 192 bytes before scratch.
  const std::uint64_t model =
      sat_add(sat_add(sat_mul(8, sat_mul(rp, q)), sat_mul(8, sat_mul(rp, r))),
              sat_add(sat_mul(8, sat_mul(rq, r)), thin_svd_scratch_bytes(p, q)));
  // The model bytes are added to 2q + 3 vectors of n rows, rounded up to 8. For q = 3 and n = 100
  // that is 9 × 104 × 8 = 7488 bytes.
  return sat_add(model, sat_mul(8, sat_mul(sat_add(sat_mul(2, q), 3), round_up8(n))));
}

std::uint64_t pls3_split_task_bytes(std::span<const RowSplit> splits,
                                    std::uint64_t p,
                                    std::uint64_t q,
                                    std::uint64_t d) {
  // At most one column per thread is in flight, and never more than the d columns there are.
  const std::uint64_t in_flight = std::min(d, available_threads());
  return sat_add(split_rows_bytes(splits, p),
                 sat_mul(in_flight, pls3_column_bytes(split_rows(splits), p, q)));
}

}  // namespace vexlor::core
