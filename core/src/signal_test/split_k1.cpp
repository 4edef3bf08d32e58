// The certified one-component split replicate. The sums run in index order from -0.0; they
// are part of which columns are accepted, so do not reassociate them.

#include "signal_test/split_k1.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "linalg/eigen_view.hpp"
#include "linalg/moments_kernel.hpp"
#include "linalg/multiply.hpp"
#include "signal_test/pearson.hpp"
#include "signal_test/split_certificate.hpp"
#include "simd/kernels.hpp"
#include "signal_test/split_blocks.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

// Responses plus the row factors the fused training pass carries at most.
constexpr std::size_t kMaxFusedColumns = 8;

VecView column_view(const Mat& m, Eigen::Index c) {
  return VecView::contiguous(m.col(c).data(), static_cast<std::size_t>(m.rows()));
}

// Rows `rows` of Y, row i times f[i] when f is given.
Mat gather_rows(const MatView& y,
                std::span<const std::uint64_t> rows,
                const std::optional<Vec>& f) {
  Mat out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(y.cols));
  for (std::size_t c = 0; c < y.cols; ++c) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      const double v = y(rows[i], c);
      out(ii, static_cast<Eigen::Index>(c)) = f ? v * (*f)[ii] : v;
    }
  }
  return out;
}

// The training side of one column block of the products route without a
// standardised copy of it. The training rows are gathered a part of the
// block at a time into a row-major tile of about 1 MiB, which stays in cache
// for the moments (those standardize_rows_weighted takes) and for Xs'B with
// B = [y_train | f] (f the row factors, or ones), formed from the
// standardised values as the kernel forms them: the sums over the rows in
// order that the product of the stored copy would give.
struct TrainBlock {
  Vec mean, scale;
  Mat products;  // w x B's columns
  double norm = 0.0;
};

TrainBlock train_block(const MatView& xb,
                       std::span<const std::uint64_t> rows,
                       const std::optional<Vec>& w,
                       const std::optional<Vec>& f,
                       const std::vector<double>& b,
                       std::size_t cols) {
  const std::size_t m = rows.size(), p = xb.cols;
  const simd::Kernels& k = simd::kernels();
  TrainBlock out;
  out.mean.resize(static_cast<Eigen::Index>(p));
  out.scale.resize(static_cast<Eigen::Index>(p));
  out.products = Mat::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(cols));
  std::vector<double> norms(p);
  constexpr std::size_t kTileBytes = std::size_t{1} << 20;
  // Whole vectors of 8 columns per part.
  const std::size_t part =
      std::max<std::size_t>(8, kTileBytes / (8 * std::max<std::size_t>(m, 1)) / 8 * 8);
  std::vector<double> tile(m * std::min(part, p));
  std::vector<const double*> seg(m);
  std::vector<simd::MomentSums> sums;
  for (std::size_t j0 = 0; j0 < p; j0 += part) {
    const std::size_t c = std::min(part, p - j0);
    // The rows come in any order: each is fetched a few rows ahead.
    constexpr std::size_t kAhead = 24;
    for (std::size_t i = 0; i < m; ++i) {
      if (i + kAhead < m) {
        const auto* next =
            reinterpret_cast<const char*>(detail::elem_ptr(xb, rows[i + kAhead], j0));
        for (std::size_t o = 0; o < c * sizeof(double); o += 64) __builtin_prefetch(next + o);
      }
      const double* src = detail::elem_ptr(xb, rows[i], j0);
      std::copy(src, src + c, tile.data() + i * c);
      seg[i] = tile.data() + i * c;
    }
    sums.resize(c);
    k.row_moments(seg.data(), m, 0, c, w ? w->data() : nullptr, sums.data());
    detail::store_moments(sums.data(), c, m, out.mean.data() + j0, out.scale.data() + j0,
                          norms.data() + j0);
    k.standardized_products(seg.data(), m, c, out.mean.data() + j0, out.scale.data() + j0,
                            f ? f->data() : nullptr, b.data(), cols, cols,
                            out.products.data() + j0, p);
  }
  out.norm = scaled_euclidean_norm(norms);
  return out;
}

}  // namespace

std::uint64_t split_block_width(std::uint64_t m, std::uint64_t n_t) {
  // The held-out row blocks' rule, applied to columns of the longer part.
  return cv_row_block(std::max(m, n_t));
}

std::uint64_t split_block_bytes(std::uint64_t m, std::uint64_t n_t) {
  const std::uint64_t w = split_block_width(m, n_t);
  return sat_add(sat_mul(8, sat_mul(w, round_up8(m))), sat_mul(8, sat_mul(w, round_up8(n_t))));
}

bool split_k1_kernel(std::uint64_t n, std::uint64_t m, std::uint64_t p, std::uint64_t columns) {
  const double md = static_cast<double>(m), ntd = static_cast<double>(n - m);
  const double pd = static_cast<double>(p), cd = static_cast<double>(columns);
  return (cd + pd) * md * ntd < static_cast<double>(n) * pd * cd;
}

SplitK1Sizes split_k1_sizes(const MatView& x,
                            std::uint64_t m,
                            bool kernel,
                            const std::optional<VecView>& weights) {
  const bool row_major = x.col_stride == 1 && x.row_stride > 0;
  return {m, x.rows - m, x.cols, kernel, weights.has_value(), row_major};
}

bool split_k1_fused(const SplitK1Sizes& s, std::uint64_t columns) {
  return !s.kernel && s.row_major && columns + 1 <= kMaxFusedColumns;
}

namespace {

// split_k1_bytes as fixed + columns x per_column, on the fused pass or not.
struct ReplicateBytes {
  std::uint64_t fixed = 0, per_column = 0;
};
ReplicateBytes replicate_bytes_of(const SplitK1Sizes& s, bool fused) {
  const std::uint64_t rm = round_up8(s.m), rt = round_up8(s.n_t);
  const std::uint64_t w = std::min(split_block_width(s.m, s.n_t), s.p);
  ReplicateBytes out;
  out.fixed = sat_mul(8, sat_mul(w, sat_add(rm, rt)));
  if (s.kernel) out.fixed = sat_add(out.fixed, sat_mul(8, sat_mul(s.m, rt)));
  std::uint64_t vectors = sat_mul(3, rm);
  if (s.weighted) vectors = sat_add(vectors, sat_add(sat_mul(3, rm), sat_mul(2, rt)));
  std::uint64_t per_column = sat_add(sat_add(rm, sat_mul(2, rt)), sat_add(w, 2));
  if (fused) {
    vectors = sat_add(vectors, sat_mul(2, rm));
    per_column = sat_add(per_column, rm);
    out.fixed = sat_add(out.fixed, std::uint64_t{1} << 20);
  }
  out.fixed = sat_add(out.fixed, sat_mul(8, vectors));
  out.per_column = sat_mul(8, per_column);
  return out;
}

// The widest w <= cols with w held + at_once (fixed + w per_column) <= budget, at least 1.
std::uint64_t widest(const ReplicateBytes& r, std::uint64_t cols, std::uint64_t held,
                     std::uint64_t at_once, std::uint64_t budget) {
  const std::uint64_t fixed = sat_mul(at_once, r.fixed);
  const std::uint64_t per = sat_add(held, sat_mul(at_once, r.per_column));
  const std::uint64_t w = budget > fixed && per > 0 ? (budget - fixed) / per : 0;
  return std::clamp<std::uint64_t>(w, 1, std::max<std::uint64_t>(cols, 1));
}

}  // namespace

std::uint64_t split_k1_bytes(const SplitK1Sizes& s, std::uint64_t columns) {
  const ReplicateBytes r = replicate_bytes_of(s, split_k1_fused(s, columns));
  return sat_add(r.fixed, sat_mul(columns, r.per_column));
}

std::uint64_t split_k1_chunk_width(const SplitK1Sizes& s,
                                   std::uint64_t cols,
                                   std::uint64_t held_per_column,
                                   std::uint64_t at_once,
                                   std::uint64_t budget) {
  const std::uint64_t w =
      widest(replicate_bytes_of(s, false), cols, held_per_column, at_once, budget);
  if (!split_k1_fused(s, w)) return w;
  // So few columns take the fused pass, whose copies of the training responses count too.
  return widest(replicate_bytes_of(s, true), std::min<std::uint64_t>(w, kMaxFusedColumns - 1),
                held_per_column, at_once, budget);
}

std::vector<std::optional<double>> split_k1_replicate(const MatView& x,
                                                      const MatView& y,
                                                      const RowSplit& split,
                                                      const std::optional<VecView>& weights,
                                                      bool kernel) {
  if (y.rows != x.rows)
    panic("split_k1_replicate: Y has " + std::to_string(y.rows) + " rows, X has " +
          std::to_string(x.rows));
  const std::size_t p = x.cols, n_cols = y.cols;
  const std::size_t m = split.first.size(), n_t = split.rest.size();
  const auto mi = static_cast<Eigen::Index>(m), nti = static_cast<Eigen::Index>(n_t);
  const FoldWeights fw = fold_weights(split, weights);
  // A side without observations scores 0, as its refit would.
  if (!fw.scorable) return std::vector<std::optional<double>>(n_cols, 0.0);

  const Mat y_train = gather_rows(y, split.first, fw.f_train);
  const Mat y_test = gather_rows(y, split.rest, fw.f_test);
  Mat kern = kernel ? Mat::Zero(nti, mi) : Mat();
  Mat pred = Mat::Zero(nti, static_cast<Eigen::Index>(n_cols));

  std::vector<double> train_norms, test_norms;
  double resid = -0.0;  // centring residual: sum_j (sum_i f_i xb_train[i, j])^2
  const std::uint64_t width = split_block_width(m, n_t);
  // The products route with few responses takes the training side without
  // its standardised copy: Xs'[y_train | f] in one pass over a cached tile.
  // cs = Xs'f starts from +0.0 where the loop below starts from -0.0; only
  // its square is used, the same either way.
  if (split_k1_fused(split_k1_sizes(x, m, kernel, weights), n_cols)) {
    std::optional<Vec> w_unit;
    if (fw.w_train) w_unit = unit_mean_weights(VecView::of(*fw.w_train));
    const std::size_t cols = n_cols + 1;
    std::vector<double> b(m * cols);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t c = 0; c < n_cols; ++c)
        b[i * cols + c] = y_train(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
      b[i * cols + n_cols] = fw.f_train ? (*fw.f_train)[static_cast<Eigen::Index>(i)] : 1.0;
    }
    const std::optional<VecView> f_test_view = view_of(fw.f_test);
    for (std::size_t j0 = 0; j0 < p; j0 += width) {
      const std::size_t w = std::min<std::size_t>(width, p - j0);
      const MatView xb{x.data + static_cast<std::ptrdiff_t>(j0) * x.col_stride,
                       x.rows,
                       w,
                       x.row_stride,
                       x.col_stride};
      const TrainBlock tb = train_block(xb, split.first, w_unit, fw.f_train, b, cols);
      train_norms.push_back(tb.norm);
      const Mat test = standardize_rows(
          xb, split.rest, VecView::of(tb.mean), VecView::of(tb.scale), f_test_view);
      const MatView s{tb.products.data(), w, n_cols, 1, static_cast<std::ptrdiff_t>(w)};
      detail::multiply_into(MatView::of(test), s, pred, Par::Sequential);
      test_norms.push_back(stable_norm(MatView::of(test)));
      for (std::size_t j = 0; j < w; ++j) {
        const double cs =
            tb.products(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(n_cols));
        resid = resid + cs * cs;
      }
    }
  } else {
  detail::for_each_split_block(
      x, split, width, &fw, [&](std::size_t, const detail::SplitBlocks& b) {
        const Standardized& train = b.train;
        train_norms.push_back(train.xs_norm);
        // Running sums over the columns of X in order, across the blocks.
        if (kernel) {
          detail::multiply_into(MatView::of(b.test), transposed(MatView::of(train.xs)), kern,
                                Par::Sequential);
        } else {
          const Mat s =
              matmul(transposed(MatView::of(train.xs)), MatView::of(y_train), Par::Sequential);
          detail::multiply_into(MatView::of(b.test), MatView::of(s), pred, Par::Sequential);
        }
        test_norms.push_back(stable_norm(MatView::of(b.test)));
        for (Eigen::Index j = 0; j < train.xs.cols(); ++j) {
          double cs = -0.0;
          for (Eigen::Index i = 0; i < mi; ++i)
            cs = cs + (fw.f_train ? (*fw.f_train)[i] : 1.0) * train.xs(i, j);
          resid = resid + cs * cs;
        }
      });
  }
  const double x_train_norm = scaled_euclidean_norm(train_norms);
  const double x_test_norm = scaled_euclidean_norm(test_norms);
  if (kernel) pred = matmul(MatView::of(kern), MatView::of(y_train), Par::Sequential);

  const detail::SplitBound bound =
      detail::split_bound(m, p, n_t, fw, x_train_norm, x_test_norm, resid);
  const std::optional<VecView> f_test = view_of(fw.f_test);

  std::vector<std::optional<double>> slots(n_cols);
  Vec ytr(mi);
  for (std::size_t c = 0; c < n_cols; ++c) {
    const auto ci = static_cast<Eigen::Index>(c);
    if (n_t == 0) {
      slots[c] = 0.0;
      continue;
    }
    const VecView pc = column_view(pred, ci), yc = column_view(y_test, ci);
    const ScaledMoments mp = detail::factored_moments(pc, f_test);
    const ScaledMoments my = detail::factored_moments(yc, f_test);
    if (detail::numerically_constant(my, n_t)) {  // constant held-out response
      slots[c] = 0.0;
      continue;
    }
    for (std::size_t i = 0; i < m; ++i) ytr[static_cast<Eigen::Index>(i)] = y(split.first[i], c);
    Standardized1 ys = standardize1_weighted(VecView::of(ytr), view_of(fw.w_train));
    if (fw.f_train) ys.ys = (ys.ys.array() * fw.f_train->array()).matrix();
    const double a_c = stable_norm(VecView::of(ys.ys));
    if (a_c == 0.0) {  // constant training response
      slots[c] = 0.0;
      continue;
    }
    const double pred_norm = std::sqrt(mp.raw_sum_sq) / mp.prescale;
    const double cn = std::sqrt(mp.centered_sum_sq) / mp.prescale;
    const double ytr_f_norm = stable_norm(column_view(y_train, ci));
    const double abs_mean = std::fabs(ys.mean);
    const double err = detail::prediction_error(bound, abs_mean, ytr_f_norm, pred_norm);
    const detail::CertificateTerms terms{cn,
                                         err,
                                         ys.scale,
                                         x_test_norm,
                                         bound.b_w,
                                         a_c,
                                         abs_mean * bound.b_off,
                                         detail::numerically_constant(mp, n_t)};
    if (detail::certify(terms)) slots[c] = detail::centred_correlation(yc, my, pc, mp, f_test);
  }
  return slots;
}

std::vector<std::vector<std::optional<double>>> split_k1_table(
    const MatView& x,
    const MatView& y,
    std::span<const RowSplit> splits,
    const std::optional<VecView>& weights) {
  const std::uint64_t n = x.rows;
  const std::uint64_t m = splits.empty() ? 0 : splits[0].first.size();
  const bool kernel = split_k1_kernel(n, m, x.cols, y.cols);
  const std::uint64_t bytes = split_k1_bytes(split_k1_sizes(x, m, kernel, weights), y.cols);
  return map_in_budget(splits.size(), bytes, [&](std::uint64_t s) {
    return split_k1_replicate(x, y, split_at(splits, s), weights, kernel);
  });
}

}  // namespace vexlor::core
