// The sums run in index order as written and the factorisations in a fixed order; do not
// reassociate them.

#include "signal_test/quadratic_form.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "linalg/fixed_math.hpp"
#include "linalg/multiply.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// K' and K'' of a real s come from complex steps of this share of s: K(s + iε) =
// K(s) + iεK'(s) + O(ε²), without the cancellation of a difference.
constexpr double kComplexStep = 0x1p-30;
// The differences of K' that give K'' and K''' at a real s (only the contour's shape
// rests on them): steps of this share of the room on either side.
constexpr double kDifferenceStep = 0.02;
// The upper side's domain end is found to this share of itself. The saddle point lies at
// least end / (2 (n + 1)) short of the end (at it K' = 1/c, and the top eigenvalue's term
// 1 / (2 (end - c)) is offset by at most n terms above -1/(2c)), and the probes for a tail
// that rounds to 0 go as near as e^-30 (about 2^-43) of it.
constexpr double kEndShare = 0x1p-46;
// A root of H's smallest eigenvalue is rounding, not an end of the domain, where the
// constant's term in H is below this many units in the last place of 1 per column of U.
constexpr double kRoundingRoot = 64.0 * 0x1p-52;

bool is_real(Cx s) { return s.im == 0.0; }

// LDL' of a complex symmetric matrix A = re + i im (lower triangle read; im empty for a
// real A) without pivoting, in column order: L overwrites A's strict lower triangle and
// the pivots its diagonal. Without pivoting the k-th pivot is the ratio of the
// determinants of the leading k x k and (k-1) x (k-1) blocks; for the matrices below
// (I - 2sσ times a form, nested by adding a rank-one term or a coordinate), the nested
// forms' eigenvalues interlace, so each pivot has an argument within (-π, π) and the
// principal logarithms add up to the branch continued from the real axis. At a real s in
// K's domain every pivot is positive.
struct ComplexLdl {
  static constexpr Eigen::Index kPanel = 16;
  Mat re, im;
  bool real() const { return im.size() == 0; }
  Cx at(Eigen::Index i, Eigen::Index j) const { return {re(i, j), real() ? 0.0 : im(i, j)}; }

  // Σ log d_k, or nullopt when a pivot is 0 or not finite, or (on_axis) has a real part
  // <= 0: the point lies outside the domain.
  std::optional<Cx> factor(bool on_axis) {
    const Eigen::Index m = re.rows();
    Cx sum{-0.0, -0.0};
    // A(i, k) -= L(i, j) t(k, j) for i >= k, over the columns j in [j0, j1) in order, t(k, j)
    // = d_j L(k, j) being the entry (k, j) before it is divided by its pivot: per entry the
    // running sum over j in order (the kernels' accumulate), complex as its two real terms.
    Mat tr_keep = Mat::Zero(m, m), ti_keep = real() ? Mat() : Mat::Zero(m, m);
    const simd::Kernels& kernel = simd::kernels();
    auto update = [&](Eigen::Index k, Eigen::Index j0, Eigen::Index j1) {
      const auto count = static_cast<std::size_t>(j1 - j0);
      const auto first = static_cast<std::size_t>(k), width = static_cast<std::size_t>(m - k);
      std::array<const double*, 2 * kPanel> rows;
      std::array<double, 2 * kPanel> v;
      if (real()) {
        for (std::size_t q = 0; q < count; ++q) {
          const Eigen::Index j = j0 + static_cast<Eigen::Index>(q);
          rows[q] = re.col(j).data();
          v[q] = -tr_keep(k, j);
        }
        kernel.accumulate(rows.data(), v.data(), count, first, re.col(k).data() + k, width);
        return;
      }
      for (std::size_t q = 0; q < count; ++q) {
        const Eigen::Index j = j0 + static_cast<Eigen::Index>(q);
        rows[2 * q] = re.col(j).data();
        rows[2 * q + 1] = im.col(j).data();
      }
      for (std::size_t q = 0; q < count; ++q) {  // Re: - Lr tr + Li ti
        const Eigen::Index j = j0 + static_cast<Eigen::Index>(q);
        v[2 * q] = -tr_keep(k, j);
        v[2 * q + 1] = ti_keep(k, j);
      }
      kernel.accumulate(rows.data(), v.data(), 2 * count, first, re.col(k).data() + k, width);
      for (std::size_t q = 0; q < count; ++q) {  // Im: - Lr ti - Li tr
        const Eigen::Index j = j0 + static_cast<Eigen::Index>(q);
        v[2 * q] = -ti_keep(k, j);
        v[2 * q + 1] = -tr_keep(k, j);
      }
      kernel.accumulate(rows.data(), v.data(), 2 * count, first, im.col(k).data() + k, width);
    };
    // Panels of columns: each is factorised on its own, then every later column takes the
    // panel's rank-one terms in one pass, in the order the column-by-column algorithm
    // applies them, so every entry sees the same operations and the panel only saves
    // passes over memory.
    for (Eigen::Index j0 = 0; j0 < m; j0 += kPanel) {
      const Eigen::Index j1 = std::min(j0 + kPanel, m);
      for (Eigen::Index j = j0; j < j1; ++j) {
        const Cx d = at(j, j);
        if (on_axis && !(d.re > 0.0)) return std::nullopt;
        if (!(std::isfinite(d.re) && std::isfinite(d.im)) || (d.re == 0.0 && d.im == 0.0))
          return std::nullopt;
        sum = sum + log(d);
        const Cx inv = reciprocal(d);
        for (Eigen::Index i = j + 1; i < m; ++i) {
          const Cx t = at(i, j);
          tr_keep(i, j) = t.re;
          if (!real()) ti_keep(i, j) = t.im;
          const Cx l = t * inv;
          re(i, j) = l.re;
          if (!real()) im(i, j) = l.im;
        }
        for (Eigen::Index k = j + 1; k < j1; ++k) update(k, j, j + 1);
      }
      // The later columns are independent: each runs down its own column with the same
      // operations whatever the split.
      const Eigen::Index rest = m - j1;
      constexpr Eigen::Index kColumnsPerTask = 8;
      if (rest >= 4 * kColumnsPerTask) {
        const Eigen::Index tasks = (rest + kColumnsPerTask - 1) / kColumnsPerTask;
        parallel_for_each_item(Eigen::Index{0}, tasks, [&](Eigen::Index t) {
          const Eigen::Index k0 = j1 + t * kColumnsPerTask;
          for (Eigen::Index k = k0; k < std::min(k0 + kColumnsPerTask, m); ++k) update(k, j0, j1);
        });
      } else {
        for (Eigen::Index k = j1; k < m; ++k) update(k, j0, j1);
      }
    }
    return sum;
  }

  // B <- A⁻¹ B for a complex B (columns of re and im) after factor().
  void solve(Mat& br, Mat& bi) const {
    const Eigen::Index m = re.rows();
    auto column = [&](Eigen::Index c) {
      double* xr = br.col(c).data();
      double* xi = bi.col(c).data();
      for (Eigen::Index j = 0; j < m; ++j)  // L y = b, down the columns of L
        for (Eigen::Index i = j + 1; i < m; ++i) {
          const Cx l = at(i, j);
          xr[i] = xr[i] - (l.re * xr[j] - l.im * xi[j]);
          xi[i] = xi[i] - (l.re * xi[j] + l.im * xr[j]);
        }
      for (Eigen::Index j = 0; j < m; ++j) {  // D z = y
        const Cx z = divide(Cx{xr[j], xi[j]}, at(j, j));
        xr[j] = z.re;
        xi[j] = z.im;
      }
      for (Eigen::Index j = m - 1; j >= 0; --j)  // L' x = z, up the rows of L'
        for (Eigen::Index i = j + 1; i < m; ++i) {
          const Cx l = at(i, j);
          xr[j] = xr[j] - (l.re * xr[i] - l.im * xi[i]);
          xi[j] = xi[j] - (l.re * xi[i] + l.im * xr[i]);
        }
    };
    // The columns are independent: each its own task where there are many.
    if (br.cols() >= 64)
      parallel_for_each_item(Eigen::Index{0}, br.cols(), column);
    else
      for (Eigen::Index c = 0; c < br.cols(); ++c) column(c);
  }
};

// Σ_i f_i² u_i u_i' over U's rows, from U' (m x n, its columns U's rows). Long U are cut
// into row parts fixed by n alone, each summed on its own and the parts added in order; a
// short U runs as one product, which is parallel over its output instead. Each part is the
// product gram_of_rows would form of the scaled rows, its blocks of rows scaled straight
// into the kernel's packed operand (the same sums, without a scaled copy of U).
Mat scaled_cross_product(const Mat& ut, const Vec& f) {
  constexpr Eigen::Index kRowsPerPart = 8192;
  constexpr Eigen::Index kBlock = 256;  // gram_of_rows's inner block
  const Eigen::Index n = ut.cols(), m = ut.rows();
  const Eigen::Index parts = std::clamp<Eigen::Index>(n / kRowsPerPart, 1, 16);
  auto part = [&](Eigen::Index r0, Eigen::Index r1, Par par) {
    const auto mm = static_cast<std::size_t>(m);
    Packed g(mm, mm), z;
    for (Eigen::Index k0 = r0; k0 < r1; k0 += kBlock) {
      const auto len = static_cast<std::size_t>(std::min(kBlock, r1 - k0));
      if (z.rows != len) z = Packed(len, mm);
      for (std::size_t k = 0; k < len; ++k) {
        const Eigen::Index i = k0 + static_cast<Eigen::Index>(k);
        const double fi = f[i];
        const double* __restrict__ src = ut.col(i).data();
        double* __restrict__ dst = z.row(k);
        for (std::size_t j = 0; j < mm; ++j) dst[j] = src[j] * fi;
      }
      gram_add(z, g, par);
    }
    return symmetric_from_lower(g);
  };
  if (parts == 1) return part(0, n, Par::Parallel);
  std::vector<Mat> partial(static_cast<std::size_t>(parts));
  auto begin = [&](Eigen::Index t) { return n / parts * t + std::min(t, n % parts); };
  parallel_for_each_item(Eigen::Index{0}, parts, [&](Eigen::Index t) {
    partial[static_cast<std::size_t>(t)] = part(begin(t), begin(t + 1), Par::Sequential);
  });
  Mat g = partial[0];
  for (std::size_t t = 1; t < partial.size(); ++t) g = g + partial[t];
  return g;
}

}  // namespace

std::optional<Cx> QuadraticForm::cgf_in(int sign, Cx t, double unit) const {
  return cgf(sign, Cx{t.re * unit, t.im * unit});
}

std::optional<QuadraticForm::Slope> QuadraticForm::slope_in(int sign, double t, double unit) const {
  const std::optional<Slope> d = slope(sign, t * unit);
  if (!d) return std::nullopt;
  return Slope{d->k0, d->k1 * unit};
}

std::optional<QuadraticForm::Derivatives> QuadraticForm::derivatives_in(int sign, double t,
                                                                      double unit) const {
  const std::optional<Derivatives> d = derivatives(sign, t * unit);
  if (!d) return std::nullopt;
  return Derivatives{d->k0, d->k1 * unit, d->k2 * unit * unit, d->k3 * unit * unit * unit};
}

// ---------------------------------------------------------------------------- spectrum

SpectrumForm::SpectrumForm(const Vec& values, const std::vector<double>& multiplicities) {
  for (Eigen::Index j = 0; j < values.size(); ++j) {
    const double m = multiplicities[static_cast<std::size_t>(j)];
    if (values[j] == 0.0 && m > 0.0) zeros_ = zeros_ + m;
    if (values[j] == 0.0 || !(m > 0.0)) continue;
    lambda_.push_back(values[j]);
    mult_.push_back(m);
  }
}

SpectrumForm::SpectrumForm(const Vec& values)
    : SpectrumForm(values, std::vector<double>(static_cast<std::size_t>(values.size()), 1.0)) {}

void SpectrumForm::replace_top(int count, double value) {
  for (int k = 0; k < count && !lambda_.empty(); ++k) {
    // A value that came out 0 was dropped, but it is one of the largest it stands for.
    if (zeros_ >= 1.0) {
      zeros_ = zeros_ - 1.0;
      continue;
    }
    const auto top = static_cast<std::size_t>(
        std::max_element(lambda_.begin(), lambda_.end()) - lambda_.begin());
    mult_[top] = mult_[top] - 1.0;
    if (!(mult_[top] > 0.0)) {
      lambda_.erase(lambda_.begin() + static_cast<std::ptrdiff_t>(top));
      mult_.erase(mult_.begin() + static_cast<std::ptrdiff_t>(top));
    }
  }
  if (value != 0.0) {
    lambda_.push_back(value);
    mult_.push_back(1.0);
  }
}

void SpectrumForm::replace_top(int count, const std::vector<double>& values) {
  replace_top(count, 0.0);
  for (const double v : values)
    if (v != 0.0) {
      lambda_.push_back(v);
      mult_.push_back(1.0);
    }
}

double SpectrumForm::mean() const {
  double s = -0.0;
  for (std::size_t j = 0; j < lambda_.size(); ++j) s = s + mult_[j] * lambda_[j];
  return s;
}

double SpectrumForm::domain_end(int sign) const {
  double top = 0.0;
  for (const double v : lambda_) top = std::fmax(top, sign * v);
  return top > 0.0 ? 0.5 / top : kInf;
}

std::optional<Cx> SpectrumForm::cgf(int sign, Cx s) const { return cgf_in(sign, s, 1.0); }

std::optional<Cx> SpectrumForm::cgf_in(int sign, Cx t, double unit) const {
  double re = -0.0, im = -0.0;
  for (std::size_t j = 0; j < lambda_.size(); ++j) {
    const double f = -2.0 * sign * (lambda_[j] * unit);
    if (is_real(t) && !(f * t.re > -1.0)) return std::nullopt;
    const Cx l = log1p(Cx{f * t.re, f * t.im});
    re = re + mult_[j] * l.re;
    im = im + mult_[j] * l.im;
  }
  return Cx{-0.5 * re, -0.5 * im};
}

std::optional<QuadraticForm::Slope> SpectrumForm::slope(int sign, double s) const {
  return slope_in(sign, s, 1.0);
}

std::optional<QuadraticForm::Derivatives> SpectrumForm::derivatives(int sign, double s) const {
  return derivatives_in(sign, s, 1.0);
}

std::optional<QuadraticForm::Slope> SpectrumForm::slope_in(int sign, double t, double unit) const {
  const std::optional<Derivatives> d = derivatives_in(sign, t, unit);
  if (!d) return std::nullopt;
  return Slope{d->k0, d->k1};
}

// Each eigenvalue is taken in the unit first (a power of two: exact), so that the powers of
// v / (1 + x) and the products with t stay in range whatever the scale of the spectrum.
std::optional<QuadraticForm::Derivatives> SpectrumForm::derivatives_in(int sign, double t,
                                                                     double unit) const {
  double k0 = -0.0, k1 = -0.0, k2 = -0.0, k3 = -0.0;
  for (std::size_t j = 0; j < lambda_.size(); ++j) {
    const double v = sign * lambda_[j] * unit;
    const double x = -2.0 * t * v;
    if (!(x > -1.0)) return std::nullopt;
    const double r = v / (1.0 + x);
    k0 = k0 + mult_[j] * fixed_log1p(x);
    k1 = k1 + mult_[j] * r;
    k2 = k2 + mult_[j] * (r * r);
    k3 = k3 + mult_[j] * ((r * r) * r);
  }
  return Derivatives{-0.5 * k0, k1, 2.0 * k2, 8.0 * k3};
}

// ---------------------------------------------------------------------------- low rank

LowRankForm::LowRankForm(const Mat& g, const Vec& w, double sw, double tau) : w_(w), tau_(tau) {
  const Eigen::Index n = g.rows(), p = g.cols();
  const double f = std::sqrt(tau / sw);
  u_.resize(n, p + 1);
  u_.leftCols(p) = g;
  for (Eigen::Index i = 0; i < n; ++i) u_(i, p) = f * w[i];
  double sq = -0.0;
  for (Eigen::Index j = 0; j <= p; ++j)
    for (Eigen::Index i = 0; i < n; ++i) sq = sq + u_(i, j) * u_(i, j);
  trace_ = sq - tau * sw;
  ut_ = u_.transpose();
  by_weight_.resize(static_cast<std::size_t>(n));
  std::iota(by_weight_.begin(), by_weight_.end(), Eigen::Index{0});
  std::stable_sort(by_weight_.begin(), by_weight_.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return w[a] > w[b]; });
  // The heavy block's cap: 2m, or the cube root of n m² where that is larger.
  const auto un = static_cast<std::uint64_t>(n), um = static_cast<std::uint64_t>(p + 1);
  const std::uint64_t work = sat_mul(un, sat_mul(um, um));
  // (2642245³ is the largest cube below 2^64.)
  std::uint64_t lo = 2 * um, hi = std::max<std::uint64_t>(lo, 2642245);
  while (lo < hi) {  // the least c >= 2m with c³ >= work
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (mid * mid * mid >= work)
      hi = mid;
    else
      lo = mid + 1;
  }
  heavy_cap_ = static_cast<std::size_t>(std::min(lo, un));
}

double LowRankForm::mean() const { return trace_; }

// With Δ = I - 2sσ(-τD) = I + 2sστD and N = U'Δ⁻¹U,
//   det(I - 2sσC) = det Δ · det H,  H = I - 2sσN   (the determinant lemma, m x m).
// For σ = -1 a row whose 2 Re(s) τ w_i passes 3/4 would put Δ_i near its pole, and the
// terms of such a heavy row in Δ and in N nearly cancel; those rows H form a block of
// their own. With the light rows L in Δ_L, N_L and H_L, the determinant is that of the
// light block times the Schur complement of the heavy one:
//   det(I - 2sσC) = det Δ_L · det H_L · det(I - 2sσC_HH - 4s² U_H Ψ U_H'),
// Ψ = U_L'(I - 2sσC_LL)⁻¹U_L = H_L⁻¹ N_L, and σC_HH = σ(U_H U_H' - τ D_H) formed once, so
// the cancellation of a heavy row happens once, in its own entry, as in the n x n form.
// The block holds the heaviest rows, at most heavy_cap_ of them (the most whose h x h
// factorisation costs no more than the light part's products): nearly equal weights put
// every row near its pole at once towards the end of the domain, where a block of n rows
// made each evaluation O(n³). The block's rows are the ones whose terms dominate N; the
// light rows near their pole past the cap are a crowd of like rows, which leave H_L well
// scaled (their terms grow together), and every light row keeps Re Δ_i > 0.
std::optional<Cx> LowRankForm::log_det(int sign, Cx s, bool domain_only) const {
  const Eigen::Index n = u_.rows(), m = u_.cols();
  const bool real = is_real(s);
  // A complex step off the axis is checked for the domain as the axis itself.
  const bool on_axis = real || std::fabs(s.im) <= 2.0 * kComplexStep * std::fabs(s.re);
  std::size_t heavy = 0;
  if (sign < 0) {
    // Rows past their pole (Re Δ_i <= 0) come first and must be in the block: at a point
    // of the domain I - 2sσC is positive definite and U has rank m at most, so at most m of
    // them. The others near their pole join them, but not beyond the block's size; where
    // only the domain is asked for, none joins (a light row then has Δ_i > 0, H_L >= I).
    std::size_t past = 0;
    while (past < by_weight_.size() && !(2.0 * s.re * tau_ * w_[by_weight_[past]] < 1.0)) ++past;
    if (past > static_cast<std::size_t>(m)) return std::nullopt;
    heavy = past;
    if (!domain_only) {
      while (heavy < by_weight_.size() && 2.0 * s.re * tau_ * w_[by_weight_[heavy]] > 0.75)
        ++heavy;
      heavy = std::max(past, std::min(heavy, heavy_cap_));
    }
  }
  std::vector<char> is_heavy(static_cast<std::size_t>(n), 0);
  for (std::size_t h = 0; h < heavy; ++h) is_heavy[static_cast<std::size_t>(by_weight_[h])] = 1;

  // Δ_L⁻¹ = a + ib row by row (0 for the heavy rows), and Σ log Δ_i in row order.
  Vec root_a(n), root_b(n);
  Cx log_delta{-0.0, -0.0};
  double b_sign = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (is_heavy[static_cast<std::size_t>(i)]) {
      root_a[i] = 0.0;
      root_b[i] = 0.0;
      continue;
    }
    const double f = 2.0 * sign * tau_ * w_[i];
    const Cx z{f * s.re, f * s.im};  // Δ_i - 1
    if (on_axis && !(z.re > -1.0)) return std::nullopt;
    const Cx l = log1p(z);
    log_delta.re = log_delta.re + l.re;
    log_delta.im = log_delta.im + l.im;
    const Cx inv = reciprocal(Cx{1.0 + z.re, z.im});
    root_a[i] = std::sqrt(inv.re);  // Re Δ_i > 0
    root_b[i] = std::sqrt(std::fabs(inv.im));
    if (inv.im != 0.0) b_sign = inv.im > 0.0 ? 1.0 : -1.0;  // one sign for every row
  }
  const Mat n_re = scaled_cross_product(ut_, root_a);
  Mat n_im;
  if (!real) n_im = scaled_cross_product(ut_, root_b) * b_sign;

  // H_L = I - 2sσN_L.
  const double sg = sign > 0 ? 1.0 : -1.0;
  ComplexLdl light;
  light.re = Mat(m, m);
  if (!real) light.im = Mat(m, m);
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index i = 0; i < m; ++i) {
      const double nr = n_re(i, j), ni = real ? 0.0 : n_im(i, j);
      light.re(i, j) = (i == j ? 1.0 : 0.0) - 2.0 * sg * (s.re * nr - s.im * ni);
      if (!real) light.im(i, j) = -2.0 * sg * (s.re * ni + s.im * nr);
    }
  const std::optional<Cx> log_light = light.factor(on_axis);
  if (!log_light) return std::nullopt;
  Cx total = log_delta + *log_light;
  if (heavy == 0) return total;

  // Y = H_L⁻¹ N_L U_H' (m x h), then M_H = I - 2sσC_HH - 4s² U_H Y.
  const auto hh = static_cast<Eigen::Index>(heavy);
  Mat uh(hh, m);
  for (Eigen::Index r = 0; r < hh; ++r) uh.row(r) = u_.row(by_weight_[static_cast<std::size_t>(r)]);
  const Mat uht = uh.transpose();
  // The products on the pool only where the block is large (a block as large as the
  // heavy_cap_ costs about an evaluation's light part); the bits are the same either way.
  const Par par = hh >= 64 ? Par::Parallel : Par::Sequential;
  Mat yr = matmul(MatView::of(n_re), MatView::of(uht), par);
  Mat yi = real ? Mat::Zero(m, hh) : matmul(MatView::of(n_im), MatView::of(uht), par);
  light.solve(yr, yi);
  const Mat qr = matmul(MatView::of(uh), MatView::of(yr), par);
  const Mat qi = matmul(MatView::of(uh), MatView::of(yi), par);
  const Mat chh = gram_of_rows(MatView::of(uh), par);
  const Cx s2{s.re * s.re - s.im * s.im, 2.0 * s.re * s.im};
  ComplexLdl block;
  block.re = Mat(hh, hh);
  if (!real) block.im = Mat(hh, hh);
  for (Eigen::Index j = 0; j < hh; ++j)
    for (Eigen::Index i = 0; i < hh; ++i) {
      double c = chh(i, j);
      if (i == j) c = c - tau_ * w_[by_weight_[static_cast<std::size_t>(i)]];
      c = sg * c;
      const Cx q{qr(i, j), real ? 0.0 : qi(i, j)};
      const Cx sq = s2 * q;
      block.re(i, j) = ((i == j ? 1.0 : 0.0) - 2.0 * s.re * c) - 4.0 * sq.re;
      if (!real) block.im(i, j) = -2.0 * s.im * c - 4.0 * sq.im;
    }
  const std::optional<Cx> log_heavy = block.factor(on_axis);
  if (!log_heavy) return std::nullopt;
  return total + *log_heavy;
}

std::optional<Cx> LowRankForm::cgf(int sign, Cx s) const {
  const std::optional<Cx> ld = log_det(sign, s);
  if (!ld) return std::nullopt;
  return Cx{-0.5 * ld->re, -0.5 * ld->im};
}

std::optional<QuadraticForm::Slope> LowRankForm::slope(int sign, double s) const {
  // The step stays far above the underflow of the imaginary parts it makes.
  const double step = s * kComplexStep;
  if (!(step > 0.0)) return std::nullopt;
  const std::optional<Cx> k = cgf(sign, Cx{s, step});
  if (!k) return std::nullopt;
  return Slope{k->re, k->im / step};
}

std::optional<QuadraticForm::Derivatives> LowRankForm::derivatives(int sign, double s) const {
  // K'' and K''' from K' on either side.
  const double room = std::fmin(s, domain_end(sign) - s);
  const double delta = kDifferenceStep * room;
  // The three slopes are independent: each its own task.
  const std::array<double, 3> at{s, s - delta, s + delta};
  std::array<std::optional<Slope>, 3> k;
  parallel_for_each_item(std::size_t{0}, at.size(),
                         [&](std::size_t j) { k[j] = slope(sign, at[j]); });
  const std::optional<Slope>& mid = k[0];
  const std::optional<Slope>& below = k[1];
  const std::optional<Slope>& above = k[2];
  if (!mid || !below || !above) return std::nullopt;
  const double k2 = (above->k1 - below->k1) / (2.0 * delta);
  const double k3 = ((above->k1 - mid->k1) - (mid->k1 - below->k1)) / (delta * delta);
  return Derivatives{mid->k0, mid->k1, k2, k3};
}

// Lanczos on σC v = σ(U (U'v) - τ w∘v), full reorthogonalisation, from the sum of U's
// columns plus ones (fixed, so the bound is the same on every run).
double LowRankForm::ritz_top(int sign) const {
  constexpr Eigen::Index kSteps = 24;
  const Eigen::Index n = u_.rows(), m = u_.cols();
  const Eigen::Index steps = std::min<Eigen::Index>(kSteps, n);
  Mat q = Mat::Zero(n, steps);
  Vec alpha = Vec::Zero(steps), beta = Vec::Zero(steps);
  Vec v(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    double r = 1.0;
    for (Eigen::Index j = 0; j < m; ++j) r = r + u_(i, j);
    v[i] = r;
  }
  Eigen::Index used = 0;
  const auto len = static_cast<std::size_t>(n);
  auto column = [&](Eigen::Index j) { return VecView::contiguous(q.col(j).data(), len); };
  for (Eigen::Index k = 0; k < steps; ++k) {
    const double norm = stable_norm(VecView::of(v));
    if (!(norm > 0.0) || !std::isfinite(norm)) break;
    if (k > 0) beta[k - 1] = norm;
    for (Eigen::Index i = 0; i < n; ++i) q(i, k) = v[i] / norm;
    const Vec ut = matvec(transposed(MatView::of(u_)), column(k), Par::Parallel);
    Vec cv = matvec(MatView::of(u_), VecView::of(ut), Par::Parallel);
    for (Eigen::Index i = 0; i < n; ++i) cv[i] = sign * (cv[i] - tau_ * (w_[i] * q(i, k)));
    alpha[k] = dot(column(k), VecView::of(cv));
    ++used;
    // Twice against every earlier vector: the Ritz values must stay those of an
    // orthonormal basis to be bounds.
    for (int pass = 0; pass < 2; ++pass)
      for (Eigen::Index j = 0; j <= k; ++j) {
        const double c = dot(column(j), VecView::of(cv));
        for (Eigen::Index i = 0; i < n; ++i) cv[i] = cv[i] - c * q(i, j);
      }
    v = cv;
  }
  if (used == 0) return 0.0;
  Mat t = Mat::Zero(used, used);
  for (Eigen::Index k = 0; k < used; ++k) {
    t(k, k) = alpha[k];
    if (k + 1 < used) t(k, k + 1) = t(k + 1, k) = beta[k];
  }
  const std::optional<Vec> ritz = symmetric_eigenvalues(MatView::of(t));
  return ritz && ritz->size() > 0 ? (*ritz)[ritz->size() - 1] : 0.0;
}

// The domain ends where I - 2sσC stops being positive definite. The top Ritz value θ
// bounds λmax from below, so 1/(2θ) lies at or beyond the end; the real factorisation says
// on which side of a point the end lies, and halving the room between the last point
// inside and the first outside finds it to a part in a thousand (the inside point is
// kept: the inversion only needs a point of the domain near its end).
double LowRankForm::domain_end(int sign) const {
  std::optional<double>& known = end_[sign > 0 ? 1 : 0];
  if (!known) known = find_domain_end(sign);
  return *known;
}

// For σ = +1, Δ = I + 2sτD has no pole, and I - 2sC is singular exactly where
// H(s) = I - 2sU'Δ⁻¹U is: its smallest eigenvalue falls monotonically in s (each term
// 2s/(1 + 2sτw_i) grows) and is computed to about a unit in the last place of 1, so its
// root places the end as well as the data allow. (A bisection to a part in a thousand
// left the saddle point of a strong signal, which lies closer than that to the end,
// outside the domain.) At a point inside, H's factorisation succeeds and inverse iteration
// on it gives the smallest eigenvalue and its vector x, whose slope in s is
// x'H'x = -2 Σ_i (u_i'x)² / Δ_i²; outside, the factorisation fails.
std::optional<LowRankForm::Smallest> LowRankForm::smallest_h(double s) const {
  constexpr int kIterations = 40;
  const Eigen::Index n = u_.rows(), m = u_.cols();
  // Δ⁻¹ and H as log_det forms them on the real axis, to the bit: a point found inside
  // here is inside there.
  Vec root(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Cx inv = reciprocal(Cx{1.0 + (2.0 * tau_ * w_[i]) * s, 0.0});
    root[i] = std::sqrt(inv.re);
  }
  ComplexLdl h;
  h.re = scaled_cross_product(ut_, root);
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index i = 0; i < m; ++i) h.re(i, j) = (i == j ? 1.0 : 0.0) - 2.0 * s * h.re(i, j);
  if (!h.factor(true)) return std::nullopt;
  // H⁻¹'s largest eigenvalue by the power method from a fixed start, to a part in 10⁶:
  // only the steps towards the root rest on it.
  Mat x = Mat::Constant(m, 1, 1.0 / std::sqrt(static_cast<double>(m))), xi = Mat::Zero(m, 1);
  double norm = 0.0;
  for (int k = 0; k < kIterations; ++k) {
    xi.setZero();
    h.solve(x, xi);
    const double next = x.norm();
    if (!(next > 0.0) || !std::isfinite(next)) return std::nullopt;
    x /= next;
    const bool settled = std::fabs(next - norm) <= 1e-6 * next;
    norm = next;
    if (settled) break;
  }
  const Vec ux = matvec(MatView::of(u_), VecView::contiguous(x.data(), static_cast<std::size_t>(m)),
                        Par::Parallel);
  double slope = -0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double d = ux[i] * (root[i] * root[i]);
    slope = slope + d * d;
  }
  return Smallest{1.0 / norm, -2.0 * slope};
}

double LowRankForm::upper_domain_end(double theta) const {
  // θ <= λmax puts 1/(2θ) at or beyond the end (within rounding, often just inside);
  // without a positive Ritz value, start from the form's scale.
  double s = theta > 0.0 ? 0.5 / theta : 0.0;
  if (!(s > 0.0)) {
    double scale = -0.0;
    for (Eigen::Index j = 0; j < u_.cols(); ++j)
      for (Eigen::Index i = 0; i < u_.rows(); ++i) scale = scale + u_(i, j) * u_(i, j);
    s = scale > 0.0 ? 0.5 / scale : 1.0;
  }
  // Newton steps on H's smallest eigenvalue from the last point inside, at most doubling
  // it while no point outside is known; after a step that lands outside, half the way; a
  // halving of the bracket while no point inside is known (first a step of 2^-10 back from
  // 1/(2θ), which Lanczos leaves that close on most forms). The root lies `ahead` beyond
  // the last point inside: once that, or the bracket, is below kEndShare of the point,
  // that point is the end.
  double lo = 0.0, hi = kInf, f_lo = 1.0, slope_lo = 0.0, root = kInf;
  bool outside_last = false;
  for (int i = 0; i < 2300; ++i) {
    const std::optional<Smallest> f = smallest_h(s);
    if (f && f->value > 0.0) {
      lo = s;
      f_lo = f->value;
      slope_lo = f->slope;
      outside_last = false;
    } else {
      hi = s;
      outside_last = true;
    }
    if (hi < kInf && !(hi - lo > kEndShare * hi)) break;
    double next = hi < kInf ? 0.5 * (lo + hi) : 2.0 * s;
    if (i == 0 && theta > 0.0 && hi < kInf) next = s * (1.0 - 0x1p-10);
    if (lo > 0.0 && slope_lo < 0.0) {
      const double ahead = f_lo / -slope_lo;
      if (ahead <= kEndShare * lo) {
        root = lo + ahead;
        break;
      }
      // Aimed half the tolerance short of the root, so that a step the rounding of f would
      // carry just past it lands inside, and the next one stops.
      const double guess = lo + (outside_last ? 0.5 : 1.0) * ahead - 0.5 * kEndShare * lo;
      if (guess > lo && guess < hi) next = hi < kInf ? guess : std::fmin(guess, 2.0 * lo);
      // N(s) falls as s grows, so H(s') >= I - (s'/lo)(I - H(lo)) for s' > lo: the root
      // lies at or beyond lo / (1 - f_lo), where a Newton step that overshoots may not.
      const double safe = lo / (1.0 - f_lo);
      if (f_lo < 1.0 && safe > next && safe < hi) next = safe;
    }
    if (!std::isfinite(next)) return kInf;
    s = next;
  }
  root = std::fmin(root, hi);
  if (!(root < kInf)) return kInf;
  // C has the constant vector for an exact null vector (G's columns are centred and
  // B1 = 0), and in H it shows as the eigenvalue Σ_i w_i / (1 + 2sτw_i) / Σw, which falls
  // like 1/s: a root where that term is down at rounding is that zero eigenvalue turned
  // positive by rounding (or a positive one at the rounding level of τD), no end at all.
  double sw = -0.0, constant = -0.0;
  for (Eigen::Index i = 0; i < w_.size(); ++i) {
    sw = sw + w_[i];
    constant = constant + w_[i] / (1.0 + 2.0 * root * tau_ * w_[i]);
  }
  if (constant / sw <= kRoundingRoot * static_cast<double>(u_.cols())) return kInf;
  return lo > 0.0 ? lo : root * 0x1p-10;
}

double LowRankForm::find_domain_end(int sign) const {
  const double theta = ritz_top(sign);
  if (sign > 0) return upper_domain_end(theta);
  auto inside = [&](double s) { return log_det(sign, Cx{s, 0.0}, true).has_value(); };
  double lo = 0.0, hi;
  if (theta > 0.0) {
    hi = 0.5 / theta;
    const double probe = hi * (1.0 - 0x1p-20);
    if (inside(probe)) return probe;
    // Below 1/(2τ max w) every Δ_i > 0, and I + 2sC = Δ + 2sUU' is positive definite: the
    // bracket starts there (with nearly equal weights the end lies within their spread).
    const double top = by_weight_.empty() ? 0.0 : tau_ * w_[by_weight_[0]];
    const double below = top > 0.0 ? 0.5 / top * (1.0 - 0x1p-20) : 0.0;
    if (below < probe) lo = below;
  } else {
    // No positive Ritz value: the top eigenvalue, if any, is tiny next to the spread
    // Lanczos saw; step outwards from the scale of the form.
    double s = 1.0;
    double scale = -0.0;
    for (Eigen::Index j = 0; j < u_.cols(); ++j)
      for (Eigen::Index i = 0; i < u_.rows(); ++i) scale = scale + u_(i, j) * u_(i, j);
    scale = std::fmax(scale, tau_ * static_cast<double>(u_.rows()));
    s = scale > 0.0 ? 0.5 / scale : 1.0;
    for (int i = 0; i < 2100 && inside(s); ++i) {
      lo = s;
      s = 2.0 * s;
      if (!std::isfinite(s)) return kInf;
    }
    if (lo == 0.0 && inside(s)) return kInf;
    hi = s;
  }
  for (int i = 0; i < 80 && hi - lo > 1e-3 * hi; ++i) {
    const double mid = lo > 0.0 ? std::sqrt(lo * hi) : 0.5 * hi;
    (inside(mid) ? lo : hi) = mid;
  }
  return lo > 0.0 ? lo : hi * 0x1p-10;
}

}  // namespace vexlor::core::detail
