// Holdout correlations of many splits from shared passes over X. The bound terms are formed
// operation by operation as written; they decide which splits are accepted, so do not
// reassociate them.

#include "signal_test/split_batch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "linalg/eigen_view.hpp"
#include "signal_test/pearson.hpp"
#include "signal_test/split_batch_bounds.hpp"
#include "signal_test/split_certificate.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

// The bounds and their derivations are in split_batch_bounds.hpp.
using detail::kBoundSlack;
// Rows of X standardised at a time: the tile and its square stay in cache for the products.
constexpr std::size_t kTileRows = 32;
// Splits per pass at most: their products share one read of each tile.
constexpr std::uint64_t kMaxGroup = 64;

// The shared standardisation: z = (x - mean) / scale; a column whose entries are all equal
// has its first entry as mean and 1 as scale, so that its z is exactly 0.
struct Shared {
  std::vector<double> mean, scale;
};

std::optional<Shared> shared_standardisation(const MatView& x) {
  const std::size_t n = x.rows, p = x.cols;
  const ColumnMoments mom = column_moments(x, std::nullopt, std::nullopt, Par::Parallel);
  // Columns with two different entries, found over fixed parts of the rows.
  const std::size_t parts = std::min<std::size_t>(kParParts, std::max<std::size_t>(n / 256, 1));
  std::vector<std::vector<char>> varies(parts, std::vector<char>(p, 0));
  detail::run_parts(parts, [&](std::size_t a) {
    const std::size_t r0 = detail::part_begin(a, n, parts), r1 = detail::part_begin(a + 1, n, parts);
    for (std::size_t i = r0; i < r1; ++i)
      for (std::size_t j = 0; j < p; ++j)
        if (x(i, j) != x(0, j)) varies[a][j] = 1;
  });
  Shared out;
  out.mean.resize(p);
  out.scale.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    bool live = false;
    for (std::size_t a = 0; a < parts; ++a) live = live || varies[a][j] != 0;
    const auto jj = static_cast<Eigen::Index>(j);
    if (!live) {
      out.mean[j] = n > 0 ? x(0, j) : 0.0;
      out.scale[j] = 1.0;
      continue;
    }
    const double g = mom.mean[jj], s = mom.scale[jj];
    if (!detail::shared_scale_serves(g, s)) return std::nullopt;
    out.mean[j] = g;
    out.scale[j] = s;
  }
  return out;
}

// Rows [i0, i0 + h) of z into a row-major tile of h x p.
void standardized_tile(const MatView& x, std::size_t i0, std::size_t h, const Shared& sh,
                       double* tile, std::vector<const double*>& seg) {
  const std::size_t p = x.cols;
  if (x.col_stride == 1) {
    seg.resize(h);
    for (std::size_t i = 0; i < h; ++i) seg[i] = detail::elem_ptr(x, i0 + i, 0);
    simd::kernels().standardize_into_rows(seg.data(), h, p, sh.mean.data(), sh.scale.data(),
                                          nullptr, tile, p);
    return;
  }
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t i = 0; i < h; ++i)
      tile[i * p + j] = (x(i0 + i, j) - sh.mean[j]) / sh.scale[j];
}

std::size_t row_parts(std::size_t n) {
  return std::min<std::size_t>(kParParts, std::max<std::size_t>(n / (8 * kTileRows), 1));
}

// A group of splits [s0, s0 + g) through both passes.
class Group {
 public:
  Group(const MatView& x, const VecView& r, std::span<const RowSplit> splits, std::size_t s0,
        std::size_t g, const Shared& sh)
      : x_(x), r_(r), splits_(splits), s0_(s0), g_(g), sh_(sh) {}

  void run(std::vector<std::vector<std::optional<double>>>& out) {
    const std::size_t n = x_.rows;
    m_ = splits_[s0_].first.size();
    // Per row: the centred response of each split where the row trains, else 0; then the
    // memberships; then 1 for the sums over all rows.
    const std::size_t w1 = 2 * g_ + 1;
    b_.assign(n * w1, 0.0);
    ybar_.resize(g_);
    ybar_err_.resize(g_);
    resp_err_.resize(g_);
    rho_.resize(g_);
    // The response centred on its mean over all rows first, so that a split's mean is
    // taken of values near zero: its rounding, which the refit does not have, stays small.
    double total = -0.0;
    for (std::size_t i = 0; i < n; ++i) total = total + r_[i];
    const double centre = total / static_cast<double>(n);
    std::vector<double> r0(n), r1(n);
    for (std::size_t i = 0; i < n; ++i) {
      r0[i] = r_[i];
      r1[i] = r0[i] - centre;
    }
    for (std::size_t j = 0; j < g_; ++j) {
      const RowSplit& sp = splits_[s0_ + j];
      const detail::SplitMean mean = detail::split_mean(r1, sp.first);
      ybar_[j] = mean.value;
      ybar_err_[j] = mean.err;
      // The refit takes the mean of the response as it is, without the shift.
      resp_err_[j] = detail::split_mean(r0, sp.first).err;
      double rho = -0.0;
      for (std::uint64_t i : sp.first) {
        const double c = r1[i] - ybar_[j];
        b_[i * w1 + j] = c;
        b_[i * w1 + g_ + j] = 1.0;
        rho = rho + c * c;
      }
      rho_[j] = rho;
    }
    for (std::size_t i = 0; i < n; ++i) b_[i * w1 + 2 * g_] = 1.0;
    sums_pass();
    coefficients();
    predictions_pass();
    for (std::size_t j = 0; j < g_; ++j) out[s0_ + j] = {slot(j)};
  }

 private:
  // Z'[R | M | 1] and (Z*Z)'[M | 1] over the rows, in fixed parts added in order.
  void sums_pass() {
    const std::size_t n = x_.rows, p = x_.cols, w1 = 2 * g_ + 1, w2 = g_ + 1;
    const std::size_t parts = row_parts(n);
    std::vector<std::vector<double>> s1(parts), s2(parts);
    const simd::Kernels& k = simd::kernels();
    detail::run_parts(parts, [&](std::size_t a) {
      s1[a].assign(p * w1, 0.0);
      s2[a].assign(p * w2, 0.0);
      std::vector<double> tile(kTileRows * p), sq(kTileRows * p);
      std::vector<const double*> seg;
      const std::size_t r0 = detail::part_begin(a, n, parts), r1 = detail::part_begin(a + 1, n, parts);
      for (std::size_t i0 = r0; i0 < r1; i0 += kTileRows) {
        const std::size_t h = std::min(kTileRows, r1 - i0);
        standardized_tile(x_, i0, h, sh_, tile.data(), seg);
        for (std::size_t e = 0; e < h * p; ++e) sq[e] = tile[e] * tile[e];
        const double* b = b_.data() + i0 * w1;
        k.multiply_add_cols(tile.data(), p, p, h, b, w1, w1, s1[a].data(), p);
        k.multiply_add_cols(sq.data(), p, p, h, b + g_, w1, w2, s2[a].data(), p);
      }
    });
    sum1_ = std::move(s1[0]);
    sum2_ = std::move(s2[0]);
    for (std::size_t a = 1; a < parts; ++a) {
      for (std::size_t e = 0; e < sum1_.size(); ++e) sum1_[e] = sum1_[e] + s1[a][e];
      for (std::size_t e = 0; e < sum2_.size(); ++e) sum2_[e] = sum2_[e] + s2[a][e];
    }
  }

  // Each split's coefficients on z (its held-out predictions, up to a constant, are z'c)
  // and the sums of the coefficients' bounds, shared and unshared; a split whose training
  // columns are not clearly spread is left pending.
  void coefficients() {
    const std::size_t n = x_.rows, p = x_.cols;
    const double md = static_cast<double>(m_), ntd = static_cast<double>(n - m_);
    const double nd = static_cast<double>(n);
    ld_ = static_cast<std::size_t>(round_up8(g_));
    c_.assign(p * ld_, 0.0);
    pending_.assign(g_, 0);
    dcc_.assign(g_, 0.0);
    cc_.assign(g_, 0.0);
    test_norm_.assign(g_, 0.0);
    offset_err_.assign(g_, 0.0);
    // Frobenius norm of z over all rows, at least that of the held-out rows.
    double z_all = -0.0;
    for (std::size_t c = 0; c < p; ++c) z_all = z_all + sum2_[g_ * p + c];
    z_norm_ = std::sqrt(z_all) * kBoundSlack;
    detail::run_parts(std::min<std::size_t>(g_, kParParts), [&](std::size_t a) {
      const std::size_t parts = std::min<std::size_t>(g_, kParParts);
      for (std::size_t j = detail::part_begin(a, g_, parts); j < detail::part_begin(a + 1, g_, parts);
           ++j) {
        double cc = -0.0, dcc = -0.0, doo = -0.0, xt = -0.0, mm = -0.0;
        bool ok = true;
        for (std::size_t c = 0; c < p && ok; ++c) {
          const double u = sum1_[j * p + c];
          const double s = sum1_[(g_ + j) * p + c];
          const double q = sum2_[j * p + c];
          const double q_all = sum2_[g_ * p + c];
          if (q_all == 0.0) continue;  // a column whose entries are all equal
          const detail::SplitColumn col = detail::split_column(s, q, md);
          const double off = std::fabs(sh_.mean[c]) / sh_.scale[c] + std::fabs(col.mu);
          ok = detail::split_column_spread(col, off, md);
          if (!ok) break;
          const detail::CoefBound b = detail::split_coefficient(
              col, {md, u, q, rho_[j], ybar_err_[j], off, resp_err_[j]});
          c_[c * ld_ + j] = b.coef;
          cc = cc + b.coef * b.coef;
          dcc = dcc + b.shared * b.shared;
          doo = doo + b.unshared * b.unshared;
          mm = mm + col.mu * col.mu;
          xt = xt + detail::test_column_share(q_all, q, nd, ntd, col);
        }
        if (!ok) {
          pending_[j] = 1;
          for (std::size_t c = 0; c < p; ++c) c_[c * ld_ + j] = 0.0;
          continue;
        }
        cc_[j] = cc;
        dcc_[j] = dcc;
        test_norm_[j] = std::sqrt(std::max(xt, 0.0)) * kBoundSlack;
        // The refit multiplies z - mu: its held-out norm is at most |z| + sqrt(n_t sum mu^2).
        offset_err_[j] = (z_norm_ + std::sqrt(ntd * mm)) * std::sqrt(doo) * kBoundSlack;
      }
    });
  }

  // Z C over the rows: row i of P holds every split's prediction of row i.
  void predictions_pass() {
    const std::size_t n = x_.rows, p = x_.cols;
    pred_.assign(n * ld_, 0.0);
    const std::size_t parts = row_parts(n);
    const simd::Kernels& k = simd::kernels();
    detail::run_parts(parts, [&](std::size_t a) {
      std::vector<double> tile(kTileRows * p);
      std::vector<const double*> seg;
      const std::size_t r0 = detail::part_begin(a, n, parts), r1 = detail::part_begin(a + 1, n, parts);
      for (std::size_t i0 = r0; i0 < r1; i0 += kTileRows) {
        const std::size_t h = std::min(kTileRows, r1 - i0);
        standardized_tile(x_, i0, h, sh_, tile.data(), seg);
        k.multiply_add(tile.data(), static_cast<std::ptrdiff_t>(p), 1, h, p, c_.data(), ld_,
                       ld_ / 8, pred_.data() + i0 * ld_, ld_);
      }
    });
  }

  // The slot of split j: the rules of split_k1_replicate for constant responses, then the
  // certificate.
  std::optional<double> slot(std::size_t j) const {
    const RowSplit& sp = splits_[s0_ + j];
    const std::size_t n_t = sp.rest.size(), p = x_.cols;
    if (n_t == 0) return 0.0;
    Vec pc(static_cast<Eigen::Index>(n_t)), yc(static_cast<Eigen::Index>(n_t));
    for (std::size_t i = 0; i < n_t; ++i) {
      pc[static_cast<Eigen::Index>(i)] = pred_[sp.rest[i] * ld_ + j];
      yc[static_cast<Eigen::Index>(i)] = r_[sp.rest[i]];
    }
    const ScaledMoments mp = detail::factored_moments(VecView::of(pc), std::nullopt);
    const ScaledMoments my = detail::factored_moments(VecView::of(yc), std::nullopt);
    if (detail::numerically_constant(my, n_t)) return 0.0;  // constant held-out response
    Vec ytr(static_cast<Eigen::Index>(m_));
    for (std::size_t i = 0; i < m_; ++i) ytr[static_cast<Eigen::Index>(i)] = r_[sp.first[i]];
    const Standardized1 ys = standardize1_weighted(VecView::of(ytr), std::nullopt);
    const double a_c = stable_norm(VecView::of(ys.ys));
    if (a_c == 0.0) return 0.0;  // constant training response
    if (pending_[j]) return std::nullopt;
    const double md = static_cast<double>(m_), pd = static_cast<double>(p);
    const double pred_norm = std::sqrt(mp.raw_sum_sq) / mp.prescale;
    const double cn = std::sqrt(mp.centered_sum_sq) / mp.prescale;
    // The whole distance, unshared part included, for the spread and the direction; the
    // unshared part alone against 2^31.
    const double err = detail::split_prediction_rounding(
                           z_norm_, dcc_[j], cc_[j], pd, static_cast<double>(n_t), pred_norm) +
                       offset_err_[j];
    const detail::CertificateTerms terms{cn,
                                         err,
                                         ys.scale,
                                         test_norm_[j],
                                         detail::split_direction_rounding(md, pd),
                                         a_c,
                                         offset_err_[j],
                                         detail::numerically_constant(mp, n_t)};
    if (!detail::certify(terms)) return std::nullopt;
    return detail::centred_correlation(VecView::of(yc), my, VecView::of(pc), mp);
  }

  const MatView& x_;
  const VecView& r_;
  std::span<const RowSplit> splits_;
  std::size_t s0_, g_;
  const Shared& sh_;
  std::size_t m_ = 0, ld_ = 8;
  double z_norm_ = 0.0;
  std::vector<double> b_, ybar_, ybar_err_, resp_err_, rho_, sum1_, sum2_, c_, pred_, dcc_, cc_,
      test_norm_, offset_err_;
  std::vector<char> pending_;
};

}  // namespace

std::optional<std::vector<std::vector<std::optional<double>>>> split_k1_batched(
    const MatView& x, const VecView& r, std::span<const RowSplit> splits) {
  const std::size_t n = x.rows, p = x.cols, n_splits = splits.size();
  std::vector<std::vector<std::optional<double>>> out(n_splits);
  if (n_splits == 0) return out;
  const std::size_t m = splits[0].first.size();
  if (p == 0 || m == 0 || m >= n) return std::nullopt;
  const auto sh = shared_standardisation(x);
  if (!sh) return std::nullopt;
  // Per split: its products over z, its coefficients and its predictions.
  const std::uint64_t per_split = sat_mul(8, sat_add(sat_mul(4 + kParParts * 3, p), 3 * n));
  const std::uint64_t group = std::min(kMaxGroup, batch_size_for_budget(n_splits, per_split));
  const std::size_t g = static_cast<std::size_t>(std::max<std::uint64_t>(group, 1));
  for (std::size_t s0 = 0; s0 < n_splits; s0 += g) {
    Group grp(x, r, splits, s0, std::min(g, n_splits - s0), *sh);
    grp.run(out);
  }
  return out;
}

}  // namespace vexlor::core
