// The sums run in the order written and the products in the kernels' fixed orders; do not
// reassociate them.

#include "signal_test/near_top.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "vexlor/core/linalg.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kEps = 0x1p-52;
// Steps of inverse iteration towards K's top eigenvector from the shift μ̂1 + δ. A start
// in the fit's own direction (Zc'v, or v) is already close on a near-perfect fit; each step
// shrinks the part on an eigenvalue x below the top by δ / (δ + x).
constexpr int kIterations = 6;
constexpr double kShift = 0x1p-44;
// The expansion of the weighted top eigenvalue serves while its first-order value is below
// this share of the nearest other eigenvalues' scale: its third order then leaves 2^-42.
constexpr double kSeries = 0x1p-14;

Vec root_weights(const std::optional<VecView>& weights, Eigen::Index n) {
  Vec rw(n);
  for (Eigen::Index i = 0; i < n; ++i)
    rw[i] = weights ? std::sqrt(std::fmax((*weights)[static_cast<std::size_t>(i)], 0.0)) : 1.0;
  return rw;
}

double norm2(const Vec& v) { return squared_norm(VecView::of(v)); }
double dotv(const Vec& a, const Vec& b) { return dot(VecView::of(a), VecView::of(b)); }

// a - rw (rw'a) / sw: the part of a orthogonal to √w.
void centre(Vec& a, const Vec& rw, double sw) {
  const double c = dotv(rw, a) / sw;
  for (Eigen::Index i = 0; i < a.size(); ++i) a[i] = a[i] - c * rw[i];
}

// The exponent of a's lowest set bit.
int low_bit(double a) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &a, sizeof bits);
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  return std::ilogb(a) - (52 - std::countr_zero(mantissa));
}

// Whether every sum of products of zc's entries over `terms` terms is exact: the entries
// are multiples of 2^lo below 2^(hi+1), so each partial sum is a multiple of 2^2lo below
// terms 2^(2hi+2). Balanced two-level designs (entries ±1) pass; then K is formed without
// rounding, and its exact ties stay exact.
bool sums_are_exact(const Mat& zc, Eigen::Index terms) {
  int lo = 1 << 20, hi = -(1 << 20);
  for (Eigen::Index j = 0; j < zc.cols(); ++j)
    for (Eigen::Index i = 0; i < zc.rows(); ++i) {
      const double a = zc(i, j);
      if (a == 0.0) continue;
      if (!std::isnormal(a)) return false;
      lo = std::min(lo, low_bit(a));
      hi = std::max(hi, std::ilogb(a));
    }
  if (hi < lo) return true;
  const double width = 2.0 * (hi - lo) + 2.0 + std::ceil(std::log2(static_cast<double>(terms) + 1.0));
  return width <= 53.0;
}

// A bound on the error of the computed eigenvalues μ̂ of K: none where K was formed exactly
// and is diagonal (every solver returns a diagonal's entries), else a few units of ε ||K||.
double eigenvalue_noise(const Mat& zc, const Mat& k, const Vec& mu, bool rows_side) {
  const Eigen::Index m = k.rows();
  bool diagonal = m <= 256;
  for (Eigen::Index j = 0; j < m && diagonal; ++j)
    for (Eigen::Index i = 0; i < m; ++i)
      if (i != j && k(i, j) != 0.0) {
        diagonal = false;
        break;
      }
  if (diagonal && sums_are_exact(zc, rows_side ? zc.cols() : zc.rows())) {
    std::vector<double> d(static_cast<std::size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) d[static_cast<std::size_t>(i)] = k(i, i);
    std::sort(d.begin(), d.end());
    double worst = 0.0;
    for (Eigen::Index i = 0; i < m; ++i)
      worst = std::fmax(worst, std::fabs(mu[i] - d[static_cast<std::size_t>(i)]));
    return worst;
  }
  return 8.0 * kEps * stable_norm(MatView::of(k));
}

// The most x (δ / (δ + x))^(2 kIterations) takes for x within [lo, hi]: what inverse
// iteration leaves of the top's deficit from an eigenvalue x below it.
double deficit(double delta, double lo, double hi) {
  const double k2 = 2.0 * kIterations;
  const double peak = delta / (k2 - 1.0);
  const double x = std::clamp(peak, std::fmax(lo, 0.0), std::fmax(hi, 0.0));
  double r = 1.0;
  const double ratio = delta / (delta + x);
  for (int i = 0; i < 2 * kIterations; ++i) r = r * ratio;
  return x * r;
}

// Where the expansion does not converge (weights spanning widely put the top eigenvalue
// near τ times the lightest weights), the pencil's reduction to N = span(q, √w) is solved
// as it stands: with Y = D⁻¹N and F(λ) = Y'N⊥ (N⊥'(M - λD⁻¹)N⊥)⁻¹ N⊥'Y, from one bordered
// system [M - λD⁻¹, N; N', 0] of order n + 2 per λ (M - λD⁻¹ is negative definite off N
// for λ > 0, so the solves are well conditioned), the top eigenvalue is the root of
// λ s(λ) = μ1 - τ, s the Schur complement of E + λF onto q. Secant steps within a bracket
// find it. Small designs only: each solve is O(n³).
constexpr Eigen::Index kExactRows = 128;

// Beyond kExactRows, with fewer columns than rows, F(ν) comes from the operator off N
// instead of the bordered system: there M - νD⁻¹ is P⊥ B P⊥ with B = Z₂Z₂' - Δ,
// Δ = τI + νD⁻¹ and Z₂ = Zc X₂ (X₂ an orthonormal basis of K's eigenvectors off the top
// or the tie, whose part of Zc lies in N), negative definite (Z₂'Z₂ < τ). For R = [Y, N],
// R'B⁻¹R = -(R'Δ⁻¹R + (Z₂'Δ⁻¹R)' W⁻¹ (Z₂'Δ⁻¹R)), W = I - Z₂'Δ⁻¹Z₂ >= 1 - μ₂/τ (Woodbury),
// and F = A_YY - A_YN A_NN⁻¹ A_NY from its blocks (the inverse of B compressed to N⊥):
// O(n p (p + c)) per ν where the system of order n + c cost O(n³). Rows of positive
// weight only: `inv_w` their 1/w, `z2` their rows of Z₂.
std::optional<Mat> off_basis_f(const Mat& z2, const Vec& inv_w, double tau, double nu,
                               const Mat& y, const Mat& nb) {
  const Eigen::Index n = y.rows(), c = y.cols(), q = z2.cols();
  Mat r(n, 2 * c), dr(n, 2 * c);
  r.leftCols(c) = y;
  r.rightCols(c) = nb;
  Vec d(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    d[i] = 1.0 / (tau + nu * inv_w[i]);
    dr.row(i) = r.row(i) * d[i];
  }
  Mat a = matmul(transposed(MatView::of(r)), MatView::of(dr), Par::Sequential);
  if (q > 0) {
    Mat dz(n, q);
    for (Eigen::Index i = 0; i < n; ++i) dz.row(i) = z2.row(i) * std::sqrt(d[i]);
    Mat w = gram_of_rows(MatView::of(dz), Par::Sequential);
    for (Eigen::Index j = 0; j < q; ++j)
      for (Eigen::Index i = 0; i < q; ++i) w(i, j) = (i == j ? 1.0 : 0.0) - w(i, j);
    const Mat g = matmul(transposed(MatView::of(z2)), MatView::of(dr), Par::Sequential);
    Mat wg = g;
    LuFactor(std::move(w)).solve_in_place(wg);
    const Mat gw = matmul(transposed(MatView::of(g)), MatView::of(wg), Par::Sequential);
    for (Eigen::Index j = 0; j < 2 * c; ++j)
      for (Eigen::Index i = 0; i < 2 * c; ++i) a(i, j) = a(i, j) + gw(i, j);
  }
  a = -a;
  Mat ann = a.bottomRightCorner(c, c), any = a.bottomLeftCorner(c, c);
  LuFactor(std::move(ann)).solve_in_place(any);
  const Mat ayn = a.topRightCorner(c, c);
  const Mat back = matmul(MatView::of(ayn), MatView::of(any), Par::Sequential);
  Mat f(c, c);
  for (Eigen::Index j = 0; j < c; ++j)
    for (Eigen::Index i = 0; i < c; ++i) f(i, j) = a(i, j) - back(i, j);
  if (!f.allFinite()) return std::nullopt;
  return f;
}

// An orthonormal basis of the complement of x's columns (orthonormal, p x r).
std::optional<Mat> complement_basis(const Mat& x) {
  const Eigen::Index p = x.rows(), r = x.cols();
  Mat proj = identity_matrix(static_cast<std::size_t>(p));
  const Mat xx = gram_of_rows(transposed(MatView::of(x)), Par::Sequential);
  for (Eigen::Index j = 0; j < p; ++j)
    for (Eigen::Index i = 0; i < p; ++i) proj(i, j) = proj(i, j) - xx(i, j);
  const std::optional<SymmetricEigen> es = symmetric_eigen(MatView::of(proj));
  if (!es) return std::nullopt;
  return Mat(es->vectors.rightCols(p - r));
}

// The reduced pencil on the rows of positive weight for a basis N (all rows, n x c, its
// last column √w/√Σw): E + νF(ν), c x c, with E = N'Y, from one bordered system
// [M - νD⁻¹, N; N', 0] per ν, or beyond kExactRows through Z₂ = Zc X_off (off_basis_f).
class ReducedPencil {
 public:
  // `off_basis()` gives X_off, asked for only where the rows call for Z₂; nullopt where
  // it cannot serve (as many columns as rows, or none to be had).
  template <class OffBasis>
  static std::optional<ReducedPencil> make(const NearTopInput& in, const Mat& basis,
                                           const OffBasis& off_basis) {
    const Mat& zc = *in.zc;
    const VecView& w = *in.weights;
    std::vector<Eigen::Index> rows;
    for (Eigen::Index i = 0; i < zc.rows(); ++i)
      if (w[static_cast<std::size_t>(i)] > 0.0) rows.push_back(i);
    ReducedPencil out;
    const auto n = static_cast<Eigen::Index>(rows.size());
    const Eigen::Index c = basis.cols(), k = c - 1;
    out.woodbury_ = n > kExactRows;
    std::optional<Mat> x_off;
    if (out.woodbury_) {
      if (zc.cols() >= zc.rows()) return std::nullopt;
      x_off = off_basis();
      if (!x_off || x_off->rows() != zc.cols()) return std::nullopt;
    }
    out.tau_ = in.tau;
    Mat zp(n, zc.cols());
    out.nb_.resize(n, c);
    out.y_.resize(n, c);
    out.inv_w_.resize(n);
    for (Eigen::Index r = 0; r < n; ++r) {
      const Eigen::Index i = rows[static_cast<std::size_t>(r)];
      zp.row(r) = zc.row(i);
      out.nb_.row(r) = basis.row(i);
      out.inv_w_[r] = 1.0 / w[static_cast<std::size_t>(i)];
      out.y_.row(r) = out.nb_.row(r) * out.inv_w_[r];
    }
    // M = Zc Zc' - τ (I - √w√w'/Σw) on the rows of positive weight (√w/√Σw is N's last
    // column); beyond kExactRows, Z₂.
    if (!out.woodbury_) {
      out.m_ = gram_of_rows(MatView::of(zp), Par::Parallel);
      for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i)
          out.m_(i, j) =
              out.m_(i, j) + out.tau_ * (out.nb_(i, k) * out.nb_(j, k) - (i == j ? 1.0 : 0.0));
    } else {
      out.z2_ = matmul(MatView::of(zp), MatView::of(*x_off), Par::Parallel);
    }
    out.e_.resize(c, c);
    for (Eigen::Index r = 0; r < c; ++r)
      for (Eigen::Index col = 0; col < c; ++col) {
        double acc = -0.0;
        for (Eigen::Index i = 0; i < n; ++i) acc = acc + out.nb_(i, r) * out.y_(i, col);
        out.e_(r, col) = acc;
      }
    return out;
  }

  std::optional<Mat> at(double nu) const {
    const Eigen::Index n = nb_.rows(), c = nb_.cols();
    Mat a(c, c);
    if (woodbury_) {
      const std::optional<Mat> f = off_basis_f(z2_, inv_w_, tau_, nu, y_, nb_);
      if (!f) return std::nullopt;
      for (Eigen::Index r = 0; r < c; ++r)
        for (Eigen::Index col = 0; col < c; ++col) a(r, col) = e_(r, col) + nu * (*f)(r, col);
    } else {
      Mat bordered = Mat::Zero(n + c, n + c);
      bordered.topLeftCorner(n, n) = m_;
      for (Eigen::Index i = 0; i < n; ++i) bordered(i, i) = bordered(i, i) - nu * inv_w_[i];
      bordered.topRightCorner(n, c) = nb_;
      bordered.bottomLeftCorner(c, n) = nb_.transpose();
      Mat sol = Mat::Zero(n + c, c);
      sol.topRows(n) = y_;
      LuFactor(std::move(bordered)).solve_in_place(sol);
      for (Eigen::Index r = 0; r < c; ++r)
        for (Eigen::Index col = 0; col < c; ++col) {
          double acc = -0.0;
          for (Eigen::Index i = 0; i < n; ++i) acc = acc + y_(i, r) * sol(i, col);
          a(r, col) = e_(r, col) + nu * acc;
        }
    }
    return a;
  }

 private:
  bool woodbury_ = false;
  double tau_ = 0.0;
  Mat nb_, y_, m_, z2_, e_;
  Vec inv_w_;
};

// Secant steps on a bracket [lo, hi] of a root of an increasing ψ (ψ(lo) < 0 <= ψ(hi)),
// the stale end's value halved when the same end moves twice in a row.
struct SecantBracket {
  double lo, f_lo, hi, f_hi;
  int stale = 0;

  bool open() const { return hi - lo > 0x1p-46 * hi; }
  double next() const {
    const double x = hi - f_hi * (hi - lo) / (f_hi - f_lo);
    return x > lo && x < hi ? x : 0.5 * (lo + hi);
  }
  // Moves the end on x's side to x; true when that is the lower end.
  bool take(double x, double fx) {
    if (fx < 0.0) {
      lo = x;
      f_lo = fx;
      if (stale == -1) f_hi = 0.5 * f_hi;
      stale = -1;
      return true;
    }
    hi = x;
    f_hi = fx;
    if (stale == 1) f_lo = 0.5 * f_lo;
    stale = 1;
    return false;
  }
};

std::optional<WeightedTop> exact_top(const NearTopInput& in, const TopGap& gap, double first) {
  const Mat& zc = *in.zc;
  const VecView& w = *in.weights;
  if (!(gap.lambda > 0.0) || !(first > 0.0)) return std::nullopt;
  const double root_sw = std::sqrt(in.sw);
  Mat basis(zc.rows(), 2);
  for (Eigen::Index i = 0; i < zc.rows(); ++i) {
    basis(i, 0) = gap.q[i];
    basis(i, 1) = std::sqrt(w[static_cast<std::size_t>(i)]) / root_sw;
  }
  const std::optional<ReducedPencil> pencil = ReducedPencil::make(in, basis, [&] {
    return gap.x.size() == zc.cols() ? complement_basis(Mat(gap.x)) : std::nullopt;
  });
  if (!pencil) return std::nullopt;
  // λ s(λ) - (μ1 - τ), and s(λ).
  auto schur = [&](double lambda) -> std::optional<double> {
    const std::optional<Mat> a = pencil->at(lambda);
    if (!a) return std::nullopt;
    const double sym = 0.5 * ((*a)(0, 1) + (*a)(1, 0));
    const double value = (*a)(0, 0) - sym * (sym / (*a)(1, 1));
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  };
  const double delta = gap.lambda;
  // F <= 0 makes s fall with λ: the root lies at or above the first order's value.
  SecantBracket b{0.0, -delta, first, 0.0};
  for (int i = 0;; ++i) {
    const std::optional<double> sh = schur(b.hi);
    if (!sh || i > 60) return std::nullopt;
    b.f_hi = b.hi * *sh - delta;
    if (b.f_hi >= 0.0) break;
    b.lo = b.hi;
    b.f_lo = b.f_hi;
    b.hi = 2.0 * b.hi;
  }
  double denom = delta / b.hi;
  for (int i = 0; i < 100 && b.open(); ++i) {
    const double x = b.next();
    const std::optional<double> sx = schur(x);
    if (!sx) return std::nullopt;
    denom = *sx;
    b.take(x, x * *sx - delta);
  }
  WeightedTop out;
  out.lambda = 0.5 * (b.lo + b.hi);
  out.noise = gap.noise / denom + (b.hi - b.lo);
  return out;
}

// The eigenvalues, ascending, of the pencil (diag(lam), s) for s positive definite: those
// of s^-½ diag(lam) s^-½. Where lam is a multiple of the identity to within a small share
// (a tie), each comes to a few units of its own size.
std::optional<Vec> pencil_values(const Vec& lam, const Mat& s) {
  const std::optional<SymmetricEigen> es = symmetric_eigen(MatView::of(s));
  if (!es) return std::nullopt;
  const Eigen::Index k = lam.size();
  Mat r = Mat::Zero(k, k);
  for (Eigen::Index l = 0; l < k; ++l) {
    const double sigma = es->values[l];
    if (!(sigma > 0.0)) return std::nullopt;
    const double f = 1.0 / std::sqrt(sigma);
    for (Eigen::Index j = 0; j < k; ++j)
      for (Eigen::Index i = 0; i < k; ++i)
        r(i, j) = r(i, j) + es->vectors(i, l) * f * es->vectors(j, l);
  }
  Mat a(k, k);
  for (Eigen::Index j = 0; j < k; ++j)
    for (Eigen::Index i = 0; i < k; ++i) {
      double acc = -0.0;
      for (Eigen::Index l = 0; l < k; ++l) acc = acc + r(i, l) * lam[l] * r(l, j);
      a(i, j) = acc;
    }
  for (Eigen::Index j = 0; j < k; ++j)
    for (Eigen::Index i = j + 1; i < k; ++i) a(i, j) = a(j, i) = 0.5 * (a(i, j) + a(j, i));
  const std::optional<SymmetricEigen> ea = symmetric_eigen(MatView::of(a));
  if (!ea) return std::nullopt;
  return ea->values;
}

// The Schur complement of the symmetric part of e onto its first k rows and columns (the
// last one, √w's, eliminated).
Mat schur_onto(const Mat& e, Eigen::Index k) {
  Mat s(k, k);
  const double last = e(k, k);
  for (Eigen::Index j = 0; j < k; ++j)
    for (Eigen::Index i = 0; i < k; ++i) {
      const double ij = 0.5 * (e(i, j) + e(j, i));
      const double ik = 0.5 * (e(i, k) + e(k, i)), jk = 0.5 * (e(j, k) + e(k, j));
      s(i, j) = ij - ik * (jk / last);
    }
  return s;
}

// Where the expansion does not converge, the tie's pencil solved as it stands, as
// exact_top does for one vector: F(ν) from one bordered system per ν, and each value the
// root of ν = e_j(ν), e_j the j-th eigenvalue of (Λ, S(ν)), which grows with ν (F <= 0):
// above the first order's value, bracketed and found by secant steps.
std::optional<ClusterTop> exact_cluster(const NearTopInput& in, const Mat& basis,
                                        const Vec& lam, const Vec& first, const Mat& x_off) {
  const Eigen::Index c = basis.cols(), k = c - 1;
  const std::optional<ReducedPencil> pencil =
      ReducedPencil::make(in, basis, [&] { return std::optional<Mat>(x_off); });
  if (!pencil) return std::nullopt;
  for (Eigen::Index j = 0; j < k; ++j)
    if (!(first[j] > 0.0)) return std::nullopt;
  auto values_at = [&](double nu) -> std::optional<Vec> {
    const std::optional<Mat> a = pencil->at(nu);
    if (!a || !a->allFinite()) return std::nullopt;
    return pencil_values(lam, schur_onto(*a, k));
  };
  // A bracket of one value brackets every other whose ψ changes sign across it (the
  // values of a symmetric design's tie are equal to the last bit): each is taken once.
  std::vector<double> value(static_cast<std::size_t>(k)), width(static_cast<std::size_t>(k));
  std::vector<bool> found(static_cast<std::size_t>(k), false);
  for (Eigen::Index j = 0; j < k; ++j) {
    if (found[static_cast<std::size_t>(j)]) continue;
    // ψ(ν) = ν - e_j(ν): below 0 at 0 and at the first order's value.
    SecantBracket b{0.0, -first[j], first[j], 0.0};
    Vec at_lo = first, at_hi;
    for (int i = 0;; ++i) {
      std::optional<Vec> v = values_at(b.hi);
      if (!v || i > 60) return std::nullopt;
      b.f_hi = b.hi - (*v)[j];
      at_hi = std::move(*v);
      if (b.f_hi >= 0.0) break;
      b.lo = b.hi;
      b.f_lo = b.f_hi;
      at_lo = at_hi;
      b.hi = 2.0 * b.hi;
    }
    for (int i = 0; i < 100 && b.open(); ++i) {
      const double x = b.next();
      std::optional<Vec> v = values_at(x);
      if (!v) return std::nullopt;
      (b.take(x, x - (*v)[j]) ? at_lo : at_hi) = std::move(*v);
    }
    for (Eigen::Index l = j; l < k; ++l) {
      if (found[static_cast<std::size_t>(l)]) continue;
      if (l != j && !(b.lo - at_lo[l] < 0.0 && b.hi - at_hi[l] >= 0.0)) continue;
      found[static_cast<std::size_t>(l)] = true;
      value[static_cast<std::size_t>(l)] = 0.5 * (b.lo + b.hi);
      width[static_cast<std::size_t>(l)] =
          (b.hi - b.lo) + 16.0 * static_cast<double>(c) * kEps * b.hi;
    }
  }
  ClusterTop out;
  for (Eigen::Index j = 0; j < k; ++j) {
    out.values.push_back(value[static_cast<std::size_t>(j)]);
    out.noise = std::fmax(out.noise, width[static_cast<std::size_t>(j)]);
  }
  return out;
}

}  // namespace

bool near_top_candidate(const Mat& zc, const Vec& u, double tau, double col_top) {
  if (!(tau >= (1.0 - kNearTop) * col_top)) return false;
  const double uu = norm2(u);
  if (!(uu > 0.0)) return false;
  const Vec zu = matvec(MatView::of(zc), VecView::of(u), Par::Parallel);
  return tau >= (1.0 - kNearTop) * (norm2(zu) / uu);
}

std::optional<TopGap> top_gap(const NearTopInput& in, const Mat& k, const Vec& mu) {
  const Mat& zc = *in.zc;
  const Eigen::Index n = zc.rows(), p = zc.cols(), m = k.rows();
  const bool rows_side = p >= n;  // K = Zc Zc', else Zc'Zc
  if (m == 0 || n == 0 || p == 0) return std::nullopt;
  TopGap out;
  out.mu1 = mu[m - 1];
  out.mu2 = m >= 2 ? mu[m - 2] : 0.0;
  if (!(out.mu1 > 0.0) || !(std::fabs(out.mu1 - in.tau) <= kNearTop * out.mu1)) return std::nullopt;
  const double noise_mu = eigenvalue_noise(zc, k, mu, rows_side);

  const Vec rw = root_weights(in.weights, n);
  Vec vc = in.v;
  centre(vc, rw, in.sw);
  const double vv = norm2(vc);
  if (!(vv > 0.0)) return std::nullopt;

  // K's top eigenvector by inverse iteration from the fit's own direction.
  const double delta = kShift * out.mu1 + noise_mu;
  Mat shifted = -k;
  for (Eigen::Index i = 0; i < m; ++i) shifted(i, i) = shifted(i, i) + (out.mu1 + delta);
  const LuFactor lu(std::move(shifted));
  Vec x = rows_side ? vc : matvec(transposed(MatView::of(zc)), VecView::of(vc), Par::Parallel);
  for (int it = 0; it <= kIterations; ++it) {
    const double len = std::sqrt(norm2(x));
    if (!(len > 0.0) || !std::isfinite(len)) return std::nullopt;
    x = x / len;
    if (it < kIterations) x = lu.solve(x);
  }
  Vec q = rows_side ? x : matvec(MatView::of(zc), VecView::of(x), Par::Parallel);
  centre(q, rw, in.sw);
  const double qq = norm2(q);
  if (!(qq > 0.0)) return std::nullopt;
  q = q / std::sqrt(qq);

  // s: v off q (and off √w), twice for the rounding of the first pass.
  const double alpha = dotv(q, vc);
  Vec s = vc - alpha * q;
  centre(s, rw, in.sw);
  const double back = dotv(q, s);
  s = s - back * q;
  const double ss = norm2(s);
  const Vec zs = matvec(transposed(MatView::of(zc)), VecView::of(s), Par::Parallel);
  const Vec zq = matvec(transposed(MatView::of(zc)), VecView::of(q), Par::Parallel);
  const double zss = norm2(zs), cross = dotv(zq, zs);
  out.lambda = ((out.mu1 * ss - zss) - 2.0 * alpha * cross) / vv + in.tau_offset;

  // Its error: the rounding of s's entries and of v's (e each, and the part of s the
  // rounding makes), the two terms' own rounding, μ̂'s error on the share ||s||², and what
  // the iteration leaves of D.
  // D: what the iteration leaves of each lower eigenvector, and what the rounding of K and
  // of the solves (an eigenvector of K perturbed by noise_mu) adds: noise_mu² over each gap,
  // at most the gap itself.
  double d = 0.0, rounding = -0.0;
  for (Eigen::Index j = 0; j + 1 < m; ++j) {
    const double gap = out.mu1 - mu[j];
    d = std::fmax(d, deficit(delta + noise_mu, gap - 2.0 * noise_mu, gap + 2.0 * noise_mu));
    const double apart = gap - 2.0 * noise_mu;
    rounding = rounding + (apart > 0.0 ? std::fmin(gap + 2.0 * noise_mu, noise_mu * (noise_mu / apart))
                                       : gap + 2.0 * noise_mu);
  }
  d = d + rounding;
  const double e = 4.0 * kEps * std::sqrt(vv);
  out.noise = (out.mu1 * (2.0 * std::sqrt(ss) * e + e * e) + 4.0 * kEps * out.mu1 * ss +
               4.0 * kEps * std::fabs(alpha) * std::sqrt(norm2(zq) * zss) + noise_mu * ss +
               alpha * alpha * d) /
                  vv +
              4.0 * kEps * std::fabs(in.tau_offset);
  out.tie_noise = 2.0 * noise_mu;
  out.q = std::move(q);
  if (!rows_side) out.x = std::move(x);
  return out;
}

std::optional<WeightedTop> weighted_top(const NearTopInput& in, const Mat& k, const TopGap& gap) {
  if (!in.weights) return std::nullopt;
  const Mat& zc = *in.zc;
  const Eigen::Index n = zc.rows(), p = zc.cols(), m = k.rows();
  const bool rows_side = p >= n;
  const VecView& w = *in.weights;
  const Vec& q = gap.q;
  const Vec rw = root_weights(in.weights, n);
  // The pencil on span(q, √w): E = [a b; b c] of D⁻¹ over the rows of positive weight.
  double a = -0.0, b = -0.0, c = -0.0, w_min = std::numeric_limits<double>::infinity();
  Mat y = Mat::Zero(n, 2);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double wi = w[static_cast<std::size_t>(i)];
    if (!(wi > 0.0)) continue;
    y(i, 0) = q[i] / wi;
    y(i, 1) = 1.0 / rw[i];
    a = a + q[i] * y(i, 0);
    b = b + y(i, 1) * q[i];
    c = c + 1.0;
    w_min = std::fmin(w_min, wi);
  }
  const double spread = a - b * (b / c);
  const double tau = in.tau;
  // The nearest other eigenvalues of M off that span: -τ, and μ2 - τ.
  const double apart = std::fmin(tau, (gap.mu1 - gap.mu2) - gap.lambda);
  if (!(spread > 0.0) || !(apart > 0.0)) return std::nullopt;
  const double first = gap.lambda / spread;
  const double theta = std::fabs(first) / (apart * w_min);
  if (!(theta <= kSeries)) return exact_top(in, gap, first);

  // M⁺ (M's inverse off span(q, √w)) applied to Y = D⁻¹[q, √w]: through K, where it is
  // explicit: -(1/τ) on the directions off Zc's columns, 1/(μ_j - τ) on the others.
  Mat z(n, 2);
  if (!rows_side) {
    const Vec& x = gap.x;
    Mat lhs = k;
    for (Eigen::Index j = 0; j < m; ++j)
      for (Eigen::Index i = 0; i < m; ++i) lhs(i, j) = lhs(i, j) + tau * x[i] * x[j];
    for (Eigen::Index i = 0; i < m; ++i) lhs(i, i) = lhs(i, i) - tau;
    const LuFactor lu(std::move(lhs));
    for (Eigen::Index col = 0; col < 2; ++col) {
      const Vec yc = y.col(col);
      Vec t = matvec(transposed(MatView::of(zc)), VecView::of(yc), Par::Parallel);
      t = t - dotv(x, t) * x;
      t = lu.solve(t);
      const Vec r = matvec(MatView::of(zc), VecView::of(t), Par::Parallel);
      Vec off = yc - dotv(q, yc) * q;
      off = off - (dotv(rw, yc) / in.sw) * rw;
      z.col(col) = (r - off) / tau;
    }
  } else {
    Mat lhs = k;
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i)
        lhs(i, j) = lhs(i, j) + tau * q[i] * q[j] + 2.0 * tau * rw[i] * rw[j] / in.sw;
    for (Eigen::Index i = 0; i < n; ++i) lhs(i, i) = lhs(i, i) - tau;
    const LuFactor lu(std::move(lhs));
    for (Eigen::Index col = 0; col < 2; ++col) {
      Vec off = y.col(col);
      off = off - dotv(q, off) * q;
      off = off - (dotv(rw, off) / in.sw) * rw;
      z.col(col) = lu.solve(off);
    }
  }
  // F0 = Y'Z and F1 = Z'D⁻¹Z: the pencil's Schur complement to the third order,
  // E + λ (F0 + λ F1).
  double f0[2][2], f1[2][2];
  for (int r = 0; r < 2; ++r)
    for (int s = 0; s < 2; ++s) {
      double u0 = -0.0, u1 = -0.0;
      for (Eigen::Index i = 0; i < n; ++i) {
        const double wi = w[static_cast<std::size_t>(i)];
        if (!(wi > 0.0)) continue;
        u0 = u0 + y(i, r) * z(i, s);
        u1 = u1 + z(i, r) * (z(i, s) / wi);
      }
      f0[r][s] = u0;
      f1[r][s] = u1;
    }
  double lambda = first, denom = spread;
  for (int it = 0; it < 4; ++it) {
    const double e00 = a + lambda * (f0[0][0] + lambda * f1[0][0]);
    const double e01 = b + lambda * (0.5 * (f0[0][1] + f0[1][0]) + lambda * f1[0][1]);
    const double e11 = c + lambda * (f0[1][1] + lambda * f1[1][1]);
    denom = e00 - e01 * (e01 / e11);
    if (!(denom > 0.0)) return std::nullopt;
    lambda = gap.lambda / denom;
  }
  WeightedTop out;
  out.lambda = lambda;
  out.noise = gap.noise / denom + std::fabs(lambda) * theta * theta * theta;
  return out;
}

}  // namespace vexlor::core::detail

namespace vexlor::core::detail {

// μ̂_j within 2 tie_noise of μ̂1. Such a tie is taken as exact: balanced designs tie exactly
// and their standardised entries split the tie only by rounding (p - 1 columns of a
// factorial with one run dropped gave the tail 1.9e-6 off at 1 - r² = 1e-9), and a tie that
// is not exact is then off by at most 3 tie_noise, which the bound covers where it counts.
Eigen::Index top_cluster(const Vec& mu, const TopGap& gap) {
  const Eigen::Index m = mu.size();
  Eigen::Index size = 1;
  while (size < m && gap.mu1 - mu[m - 1 - size] <= 2.0 * gap.tie_noise) ++size;
  return size;
}

std::optional<ClusterTop> weighted_cluster_top(const NearTopInput& in, const Mat& k,
                                               const Vec& mu, const TopGap& gap,
                                               Eigen::Index size, double raise) {
  if (!in.weights || size < 2) return std::nullopt;
  const Mat& zc = *in.zc;
  const Eigen::Index n = zc.rows(), p = zc.cols(), m = k.rows();
  const bool rows_side = p >= n;
  const VecView& w = *in.weights;
  const double tau = in.tau;
  const Vec rw = root_weights(in.weights, n);
  // The tie's space: K's eigenvectors of its `size` largest eigenvalues (any basis of an
  // exact tie's space serves), as n-vectors off √w, orthonormal.
  const std::optional<SymmetricEigen> es = symmetric_eigen(MatView::of(k));
  if (!es) return std::nullopt;
  const Mat xc = es->vectors.rightCols(size);
  Mat qc(n, size);
  for (Eigen::Index j = 0; j < size; ++j) {
    const Vec xj = xc.col(j);
    Vec col = rows_side ? xj : matvec(MatView::of(zc), VecView::of(xj), Par::Parallel);
    centre(col, rw, in.sw);
    for (int pass = 0; pass < 2; ++pass)
      for (Eigen::Index l = 0; l < j; ++l) {
        const Vec ql = qc.col(l);
        col = col - dotv(ql, col) * ql;
      }
    const double len = std::sqrt(norm2(col));
    if (!(len > 0.0) || !std::isfinite(len)) return std::nullopt;
    qc.col(j) = col / len;
  }
  // M's eigenvalues on the tie: λ1 each (the tie is taken as exact, see top_cluster).
  const Vec lam = Vec::Constant(size, gap.lambda + raise);

  // N = [Qc, √w/√Σw] and Y = D⁻¹N on the rows of positive weight; E = N'Y.
  const Eigen::Index c = size + 1;
  const double root_sw = std::sqrt(in.sw);
  Mat basis = Mat::Zero(n, c), y = Mat::Zero(n, c);
  double w_min = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < n; ++i) {
    const double wi = w[static_cast<std::size_t>(i)];
    if (!(wi > 0.0)) continue;
    for (Eigen::Index j = 0; j < size; ++j) basis(i, j) = qc(i, j);
    basis(i, size) = rw[i] / root_sw;
    for (Eigen::Index j = 0; j < c; ++j) y(i, j) = basis(i, j) / wi;
    w_min = std::fmin(w_min, wi);
  }
  Mat e(c, c);
  for (Eigen::Index r = 0; r < c; ++r)
    for (Eigen::Index col = 0; col < c; ++col) {
      double acc = -0.0;
      for (Eigen::Index i = 0; i < n; ++i) acc = acc + basis(i, r) * y(i, col);
      e(r, col) = acc;
    }
  const std::optional<Vec> first = pencil_values(lam, schur_onto(e, size));
  if (!first) return std::nullopt;
  // The nearest other eigenvalues of M off N: -τ, and the next μ below the tie less τ.
  const double next = size < m ? gap.mu1 - mu[m - 1 - size] : std::numeric_limits<double>::infinity();
  const double apart = std::fmin(tau, next - gap.lambda);
  if (!(apart > 0.0)) return std::nullopt;
  double largest = 0.0;
  for (Eigen::Index j = 0; j < size; ++j) largest = std::fmax(largest, std::fabs((*first)[j]));
  const double theta = largest / (apart * w_min);
  if (!(theta <= kSeries))
    return exact_cluster(in, basis, lam, *first,
                         rows_side ? Mat() : Mat(es->vectors.leftCols(m - size)));

  // M⁺ (M's inverse off N) applied to Y, through K as in weighted_top.
  Mat z(n, c);
  if (!rows_side) {
    Mat lhs = k;
    for (Eigen::Index j = 0; j < m; ++j)
      for (Eigen::Index i = 0; i < m; ++i) {
        double acc = -0.0;
        for (Eigen::Index l = 0; l < size; ++l) acc = acc + xc(i, l) * xc(j, l);
        lhs(i, j) = lhs(i, j) + tau * acc;
      }
    for (Eigen::Index i = 0; i < m; ++i) lhs(i, i) = lhs(i, i) - tau;
    const LuFactor lu(std::move(lhs));
    for (Eigen::Index col = 0; col < c; ++col) {
      const Vec yc = y.col(col);
      Vec t = matvec(transposed(MatView::of(zc)), VecView::of(yc), Par::Parallel);
      for (Eigen::Index l = 0; l < size; ++l) {
        const Vec xl = xc.col(l);
        t = t - dotv(xl, t) * xl;
      }
      t = lu.solve(t);
      const Vec r = matvec(MatView::of(zc), VecView::of(t), Par::Parallel);
      Vec off = yc;
      for (Eigen::Index l = 0; l < c; ++l) {
        const Vec bl = basis.col(l);
        off = off - dotv(bl, yc) * bl;
      }
      z.col(col) = (r - off) / tau;
    }
  } else {
    Mat lhs = k;
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i) {
        double acc = -0.0;
        for (Eigen::Index l = 0; l < size; ++l) acc = acc + qc(i, l) * qc(j, l);
        lhs(i, j) = lhs(i, j) + tau * acc + 2.0 * tau * rw[i] * rw[j] / in.sw;
      }
    for (Eigen::Index i = 0; i < n; ++i) lhs(i, i) = lhs(i, i) - tau;
    const LuFactor lu(std::move(lhs));
    for (Eigen::Index col = 0; col < c; ++col) {
      const Vec yc = y.col(col);
      Vec off = yc;
      for (Eigen::Index l = 0; l < c; ++l) {
        const Vec bl = basis.col(l);
        off = off - dotv(bl, yc) * bl;
      }
      z.col(col) = lu.solve(off);
    }
  }
  // F0 = Y'Z and F1 = Z'D⁻¹Z: S(ν) is the Schur complement of E + ν (F0 + ν F1).
  Mat f0(c, c), f1(c, c);
  for (Eigen::Index r = 0; r < c; ++r)
    for (Eigen::Index col = 0; col < c; ++col) {
      double u0 = -0.0, u1 = -0.0;
      for (Eigen::Index i = 0; i < n; ++i) {
        const double wi = w[static_cast<std::size_t>(i)];
        if (!(wi > 0.0)) continue;
        u0 = u0 + y(i, r) * z(i, col);
        u1 = u1 + z(i, r) * (z(i, col) / wi);
      }
      f0(r, col) = u0;
      f1(r, col) = u1;
    }
  ClusterTop out;
  for (Eigen::Index j = 0; j < size; ++j) {
    double nu = (*first)[j];
    for (int it = 0; it < 4; ++it) {
      const Mat a = e + nu * (f0 + nu * f1);
      const std::optional<Vec> v = pencil_values(lam, schur_onto(a, size));
      if (!v) return std::nullopt;
      nu = (*v)[j];
    }
    out.values.push_back(nu);
    out.noise = std::fmax(out.noise, std::fabs(nu) * (theta * theta * theta +
                                                     16.0 * static_cast<double>(c) * kEps));
  }
  return out;
}

}  // namespace vexlor::core::detail
