// The saddle point ŝ solves K'(ŝ) = 0 (the tail is that beyond 0); with
// w = sign(ŝ) sqrt(-2 K(ŝ)) and u = ŝ sqrt(K''(ŝ)),
//   P(e'Ce > 0) ≈ Φ̄(w) + φ(w) [1/u - 1/w + (κ4/8 - 5κ3²/24)/u - 1/u³ - κ3/(2u²) + 1/w³],
// κ3 = K'''/K''^1.5, κ4 = K''''/K''². The first-order formula (the first two terms of the
// bracket) reaches +9 % to +11 % where one eigenvalue carries the tail (one predictor, or
// any design far enough out, since the tail is then that of a single scaled chi-square
// with one degree of freedom); the next term brings that to -3 to -6 %.
//
// The sums run in index order as written; do not reassociate them.

#include "signal_test/form_tail.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "linalg/fixed_math.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kInvSqrtTwoPi = 0.3989422804014327;
constexpr double kLnSqrtPi = 0.5723649429247001;  // ln Γ(1/2)

// Loops of the incomplete gamma function stop after this many steps, converged or not.
constexpr int kMaxSteps = 199;
constexpr double kTolerance = 1e-14;
// Lentz's floor, and the double nearest its reciprocal.
constexpr double kTiny = 1e-30;
constexpr double kHuge = 9.999999999999999e29;

// Q(1/2, x²/2) / 2 for x >= 0 and its complement below: the upper normal tail.
double normal_upper(double x) {
  if (x < 0.0) return 1.0 - normal_upper(-x);
  if (x == 0.0) return 0.5;
  const double h = 0.5 * x * x;
  const double g = 0.5 * fixed_log(h) - h - kLnSqrtPi;
  if (h < 1.5) {
    double t = 2.0, s = 2.0;
    for (int j = 1; j <= kMaxSteps; ++j) {
      t = t * h / (0.5 + static_cast<double>(j));
      s = s + t;
      if (std::fabs(s) * kTolerance > std::fabs(t)) break;
    }
    return 0.5 * (1.0 - fixed_exp(g) * s);
  }
  return 0.5 * fixed_exp(g) * gamma_fraction(0.5, h);
}

double normal_density(double x) { return kInvSqrtTwoPi * fixed_exp(-0.5 * (x * x)); }

// Below this |w| the bracket's terms cancel to rounding; its limit at ŝ = 0 serves,
// -κ3 / 6 (the error of stopping at the first order there is below 2e-3 of p = 1/2).
constexpr double kCentre = 1e-2;

double saddlepoint_tail(double s, const FormCumulants& c) {
  const double w = std::copysign(std::sqrt(std::fmax(-2.0 * c.k0, 0.0)), s);
  const double u = s * std::sqrt(c.k2);
  const double k3 = c.k3 / (c.k2 * std::sqrt(c.k2));
  const double k4 = c.k4 / (c.k2 * c.k2);
  double p;
  if (!(std::fabs(w) >= kCentre) || u == 0.0) {
    p = normal_upper(w) - normal_density(w) * (k3 / 6.0);
  } else {
    const double bracket = (((1.0 / u - 1.0 / w) + (k4 / 8.0 - 5.0 * k3 * k3 / 24.0) / u) -
                            1.0 / (u * u * u) - k3 / (2.0 * u * u)) +
                           1.0 / (w * w * w);
    p = normal_upper(w) + normal_density(w) * bracket;
  }
  return std::fmin(std::fmax(p, 0.0), 1.0);
}

// Newton's steps on K'(s) (s - edge), which is nearly linear where K' has its pole at
// the edge of the domain, kept inside the bracket [lo, hi] (K'(lo) < 0 < K'(hi), or an
// end outside the domain) by bisection. Stops when a step moves s by less than this share:
// an error δ in ŝ moves K(ŝ) by K''δ²/2 only, far below what the tail formula resolves.
constexpr double kStepShare = 1e-8;
constexpr int kMaxNewton = 200;
// A point counts as the saddle point when K' there is within this share of K''s square
// root, the standard deviation of the tilted form (Newton's last step leaves far less).
constexpr double kSaddleSlack = 1e-6;

}  // namespace

// Q(a, x), the upper regularised incomplete gamma function without its front factor
// e^{-x} x^a / Γ(a), by the continued fraction (modified Lentz), for x >= a + 1.
double gamma_fraction(double a, double x) {
  double b = x + 1.0 - a;
  double c = kHuge;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i <= kMaxSteps; ++i) {
    const double id = static_cast<double>(i);
    const double an = -id * (id - a);
    b = b + 2.0;
    d = an * d + b;
    d = std::fabs(d) < kTiny ? kHuge : 1.0 / d;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    const double delta = c * d;
    h = h * delta;
    if (std::fabs(delta - 1.0) < kTolerance) break;
  }
  return h;
}

double upper_gamma_q(double a, double x) {
  const double g = a * fixed_log(x) - x - ln_gamma(a);
  if (x < a + 1.0) {
    double t = 1.0 / a;
    double s = t;
    for (int j = 1; j <= kMaxSteps; ++j) {
      t = t * x / (a + static_cast<double>(j));
      s = s + t;
      if (std::fabs(s) * kTolerance > std::fabs(t)) break;
    }
    return 1.0 - fixed_exp(g) * s;
  }
  return fixed_exp(g) * gamma_fraction(a, x);
}

SpectrumCgf::SpectrumCgf(Vec eigenvalues) : lambda_(std::move(eigenvalues)) {
  double top = 0.0, bottom = 0.0;
  for (const double v : lambda_) {
    top = std::fmax(top, v);
    bottom = std::fmin(bottom, v);
  }
  high = top > 0.0 ? 0.5 / top : kInf;
  low = bottom < 0.0 ? 0.5 / bottom : -kInf;
}

std::optional<FormCumulants> SpectrumCgf::at(double s, bool all) const {
  FormCumulants c;
  double logs = -0.0, r1 = -0.0, r2 = -0.0, r3 = -0.0, r4 = -0.0;
  for (const double v : lambda_) {
    const double x = -2.0 * s * v;
    if (!(x > -1.0)) return std::nullopt;
    const double r = v / (1.0 + x);
    r1 = r1 + r;
    r2 = r2 + r * r;
    if (all) {
      logs = logs + fixed_log1p(x);
      r3 = r3 + (r * r) * r;
      r4 = r4 + (r * r) * (r * r);
    }
  }
  c.k0 = -0.5 * logs;
  c.k1 = r1;
  c.k2 = 2.0 * r2;
  c.k3 = 8.0 * r3;
  c.k4 = 48.0 * r4;
  return c;
}

namespace {

// Lower Cholesky factor of a symmetric m x m matrix in place (lower triangle), or false
// when a pivot is not positive. Column by column, each update running down a column.
bool cholesky_in_place(Mat& a) {
  const Eigen::Index m = a.rows();
  for (Eigen::Index j = 0; j < m; ++j) {
    if (!(a(j, j) > 0.0)) return false;
    const double d = std::sqrt(a(j, j));
    a(j, j) = d;
    for (Eigen::Index i = j + 1; i < m; ++i) a(i, j) = a(i, j) / d;
    for (Eigen::Index k = j + 1; k < m; ++k) {
      const double f = a(k, j);
      for (Eigen::Index i = k; i < m; ++i) a(i, k) = a(i, k) - a(i, j) * f;
    }
  }
  return true;
}

// L⁻¹ of a lower triangular L with a positive diagonal, column by column, each step
// running down a column of L.
Mat lower_inverse(const Mat& l) {
  const Eigen::Index m = l.rows();
  Mat v = Mat::Zero(m, m);
  for (Eigen::Index c = 0; c < m; ++c) {
    v(c, c) = 1.0;
    for (Eigen::Index q = c; q < m; ++q) {
      const double x = v(q, c) / l(q, q);
      v(q, c) = x;
      for (Eigen::Index i = q + 1; i < m; ++i) v(i, c) = v(i, c) - l(i, q) * x;
    }
  }
  return v;
}

// tr(A B) = Σ_ij A_ij B_ji.
double trace_of_product(const Mat& a, const Mat& b) {
  double s = -0.0;
  for (Eigen::Index j = 0; j < a.cols(); ++j)
    for (Eigen::Index i = 0; i < a.rows(); ++i) s = s + a(i, j) * b(j, i);
  return s;
}

double diagonal_sum(const Mat& a) {
  double s = -0.0;
  for (Eigen::Index j = 0; j < a.cols(); ++j) s = s + a(j, j);
  return s;
}

// Σ_i f_i² u_i u_i' over the rows u_i of U.
Mat scaled_gram(const Mat& u, const Vec& f) {
  Mat v = u;
  for (Eigen::Index i = 0; i < u.rows(); ++i) v.row(i) *= f[i];
  return gram_of_rows(transposed(MatView::of(v)), Par::Parallel);
}

// The Lanczos steps that bound C's extreme eigenvalues from inside: every Ritz value lies
// between them, so 1 / (2 θ) of the extreme Ritz values θ is at or beyond the domain's
// ends. Only the bracket of the solver rests on them, never the result.
constexpr Eigen::Index kLanczosSteps = 24;

}  // namespace

// With U = [G, sqrt(τ/Σw) w], Δ = I + 2sτD and N = U'Δ⁻¹U:
//   I - 2sC = Δ - 2s U U',  det(I - 2sC) = det Δ · det H,  H = I - 2sN  ((p+1)²),
// and (I - 2sC)⁻¹C = Λ + V H⁻¹ V' with Λ = -τDΔ⁻¹ and V = Δ⁻¹U, whose j-th power's trace
// gives K^(j) = 2^(j-1) (j-1)! tr(((I - 2sC)⁻¹C)^j) from P_k = V'Λ^k V and Y_k = H⁻¹P_k
// (similar to W P_k W', which has the same traces of products):
//   tr X   = ΣΛ + tr Y0
//   tr X²  = ΣΛ² + 2 tr Y1 + tr Y0²
//   tr X³  = ΣΛ³ + 3 tr Y2 + 3 tr Y0Y1 + tr Y0³
//   tr X⁴  = ΣΛ⁴ + 4 tr Y3 + 4 tr Y2Y0 + 2 tr Y1² + 4 tr Y1Y0² + tr Y0⁴.
// Δ must stay positive, which bounds s below by -1 / (2τ max w) (a bound of the lemma's
// own, inside K's domain).
LowRankCgf::LowRankCgf(const Mat& g, const Vec& w, double tau) : w_(w), tau_(tau) {
  const Eigen::Index n = g.rows(), p = g.cols();
  double sw = -0.0, top = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sw = sw + w[i];
    top = std::fmax(top, w[i]);
  }
  const double f = std::sqrt(tau / sw);
  u_.resize(n, p + 1);
  u_.leftCols(p) = g;
  for (Eigen::Index i = 0; i < n; ++i) u_(i, p) = f * w[i];

  // Lanczos on C v = U (U'v) - τ w∘v, full reorthogonalisation, from the sum of U's
  // columns plus ones (fixed, so the bracket is the same on every run).
  const Eigen::Index steps = std::min<Eigen::Index>(kLanczosSteps, n);
  Mat q = Mat::Zero(n, steps);
  Vec alpha = Vec::Zero(steps), beta = Vec::Zero(steps);
  Vec v(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    double r = 1.0;
    for (Eigen::Index j = 0; j <= p; ++j) r = r + u_(i, j);
    v[i] = r;
  }
  Eigen::Index used = 0;
  for (Eigen::Index k = 0; k < steps; ++k) {
    const double norm = stable_norm(VecView::of(v));
    if (!(norm > 0.0) || !std::isfinite(norm)) break;
    if (k > 0) beta[k - 1] = norm;
    for (Eigen::Index i = 0; i < n; ++i) q(i, k) = v[i] / norm;
    const Vec qk = q.col(k);
    const Vec ut = matvec(transposed(MatView::of(u_)), VecView::of(qk), Par::Parallel);
    Vec cv = matvec(MatView::of(u_), VecView::of(ut), Par::Parallel);
    for (Eigen::Index i = 0; i < n; ++i) cv[i] = cv[i] - tau * (w[i] * qk[i]);
    alpha[k] = dot(VecView::of(qk), VecView::of(cv));
    ++used;
    // Twice against every earlier vector: the Ritz values must stay those of an
    // orthonormal basis to be bounds.
    for (int pass = 0; pass < 2; ++pass)
      for (Eigen::Index j = 0; j <= k; ++j) {
        const Vec qj = q.col(j);
        const double c = dot(VecView::of(qj), VecView::of(cv));
        for (Eigen::Index i = 0; i < n; ++i) cv[i] = cv[i] - c * qj[i];
      }
    v = cv;
  }
  double theta_max = 0.0, theta_min = 0.0;
  if (used > 0) {
    Mat t = Mat::Zero(used, used);
    for (Eigen::Index k = 0; k < used; ++k) {
      t(k, k) = alpha[k];
      if (k + 1 < used) t(k, k + 1) = t(k + 1, k) = beta[k];
    }
    const std::optional<Vec> ritz = symmetric_eigenvalues(MatView::of(t));
    if (ritz && ritz->size() > 0) {
      theta_min = (*ritz)[0];
      theta_max = (*ritz)[ritz->size() - 1];
    }
  }
  high = theta_max > 0.0 ? 0.5 / theta_max : kInf;
  low = top > 0.0 ? -0.5 / (tau * top) : -kInf;
  if (theta_min < 0.0) low = std::fmax(low, 0.5 / theta_min);
}

std::optional<FormCumulants> LowRankCgf::at(double s, bool all) const {
  const Eigen::Index n = u_.rows(), m = u_.cols();
  const double a = 2.0 * s * tau_;
  Vec inv(n), lam(n), root_inv(n), root_lam(n);
  double logs = -0.0, l1 = -0.0, l2 = -0.0, l3 = -0.0, l4 = -0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double x = a * w_[i];
    if (!(x > -1.0)) return std::nullopt;
    const double d = 1.0 + x;
    inv[i] = 1.0 / d;
    root_inv[i] = std::sqrt(inv[i]);
    lam[i] = -tau_ * w_[i] / d;
    root_lam[i] = std::sqrt(-lam[i]);
    l1 = l1 + lam[i];
    l2 = l2 + lam[i] * lam[i];
    if (all) {
      logs = logs + fixed_log1p(x);
      l3 = l3 + (lam[i] * lam[i]) * lam[i];
      l4 = l4 + (lam[i] * lam[i]) * (lam[i] * lam[i]);
    }
  }
  Mat h = scaled_gram(u_, root_inv);  // N
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index i = 0; i < m; ++i) h(i, j) = (i == j ? 1.0 : 0.0) - 2.0 * s * h(i, j);
  if (!cholesky_in_place(h)) return std::nullopt;
  // With H = L L' and W = L⁻¹, tr((H⁻¹P_a)(H⁻¹P_b)...) = tr((W P_a W')(W P_b W')...): the
  // products below are the library's, on (p + 1)² matrices.
  const Mat inv_l = lower_inverse(h);
  const MatView wv = MatView::of(inv_l);
  // Q_k = W P_k W', P_k = (-1)^k Σ u u' |Λ|^k / δ², from the rows times |Λ|^(k/2) / δ.
  Vec f(n);
  auto q_of = [&](int k) {
    for (Eigen::Index i = 0; i < n; ++i) {
      double r = inv[i];
      if (k >= 1) r = r * (k == 1 ? root_lam[i] : (k == 2 ? -lam[i] : -lam[i] * root_lam[i]));
      f[i] = r;
    }
    Mat pk = scaled_gram(u_, f);
    if (k % 2 == 1) pk = -pk;
    const Mat wp = matmul(wv, MatView::of(pk), Par::Parallel);
    return matmul(MatView::of(wp), transposed(wv), Par::Parallel);
  };
  const Mat y0 = q_of(0), y1 = q_of(1);
  FormCumulants c;
  c.k1 = l1 + diagonal_sum(y0);
  c.k2 = 2.0 * ((l2 + 2.0 * diagonal_sum(y1)) + trace_of_product(y0, y0));
  if (all) {
    const Mat y2 = q_of(2), y3 = q_of(3);
    const Mat y00 = matmul(MatView::of(y0), MatView::of(y0), Par::Parallel);
    const double t3 = ((l3 + 3.0 * diagonal_sum(y2)) + 3.0 * trace_of_product(y0, y1)) +
                      trace_of_product(y00, y0);
    const double t4 = ((((l4 + 4.0 * diagonal_sum(y3)) + 4.0 * trace_of_product(y2, y0)) +
                        2.0 * trace_of_product(y1, y1)) +
                       4.0 * trace_of_product(y1, y00)) +
                      trace_of_product(y00, y00);
    double log_det = -0.0;
    for (Eigen::Index j = 0; j < m; ++j) log_det = log_det + fixed_log(h(j, j));
    c.k0 = -0.5 * (logs + 2.0 * log_det);
    c.k3 = 8.0 * t3;
    c.k4 = 48.0 * t4;
  }
  return c;
}

std::optional<double> form_upper_tail(const FormCgf& cgf) {
  const std::optional<FormCumulants> origin = cgf.at(0.0, false);
  if (!origin || !std::isfinite(origin->k1) || !std::isfinite(origin->k2)) return std::nullopt;
  if (!(origin->k2 > 0.0)) return origin->k1 > 0.0 ? 1.0 : 0.0;
  // The saddle point lies on the side of 0 towards which K' falls to 0: above it when the
  // form's mean tr C is negative (the tail), below it otherwise.
  if (origin->k1 == 0.0) {
    const std::optional<FormCumulants> c = cgf.at(0.0, true);
    if (!c) return std::nullopt;
    return saddlepoint_tail(0.0, *c);
  }
  const bool upper = origin->k1 < 0.0;
  double lo = upper ? 0.0 : cgf.low, hi = upper ? cgf.high : 0.0;
  const double edge = upper ? hi : lo;
  double s = -origin->k1 / origin->k2;
  // No known end on the solver's side: step outwards until K' changes sign or the domain
  // ends; none within reach means no eigenvalue of that sign.
  if (!std::isfinite(edge)) {
    double t = s;
    bool found = false;
    for (int i = 0; i < 1100 && std::isfinite(t); ++i, t = 2.0 * t) {
      const std::optional<FormCumulants> c = cgf.at(t, false);
      if (!c || (upper ? c->k1 > 0.0 : c->k1 < 0.0)) {
        (upper ? hi : lo) = t;
        found = true;
        break;
      }
      (upper ? lo : hi) = t;
    }
    if (!found) return upper ? 0.0 : 1.0;
  }
  if (!(s > lo && s < hi)) s = 0.5 * (lo + hi);
  double good = upper ? lo : hi;  // the last point inside the domain
  for (int i = 0; i < kMaxNewton; ++i) {
    const std::optional<FormCumulants> c = cgf.at(s, false);
    if (!c || !std::isfinite(c->k1) || !std::isfinite(c->k2)) {
      // Outside the domain: the end on the solver's side moves in.
      (upper ? hi : lo) = s;
      s = 0.5 * (lo + hi);
      continue;
    }
    good = s;
    if (c->k1 == 0.0) break;
    (c->k1 < 0.0 ? lo : hi) = s;
    double next;
    if (std::isfinite(edge)) {
      const double gap = edge - s;
      next = s - (c->k1 * gap) / (c->k2 * gap - c->k1);
    } else {
      next = s - c->k1 / c->k2;
    }
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    const bool done = std::fabs(next - s) <= kStepShare * std::fabs(s);
    s = next;
    if (done || !(lo < hi)) break;
  }
  std::optional<FormCumulants> c = cgf.at(s, true);
  if (!c) {
    s = good;
    c = cgf.at(s, true);
  }
  if (!c) return std::nullopt;
  // Below 0 the lemma reaches only to the pole of its heaviest row, -1 / (2τ max w), short
  // of K's own domain. A saddle point beyond it means the form's mean lies far above 0
  // against its lower spread, so most of it is above 0 (on 200 x 50 null data sets with
  // lognormal weights, 1.4 % of them, the exact tails were 0.90 and more); 1 is the
  // conservative answer there. Above 0 the root is always in reach.
  if (!(std::fabs(c->k1) <= kSaddleSlack * std::sqrt(c->k2))) {
    if (!upper) return 1.0;
    return std::nullopt;
  }
  return saddlepoint_tail(s, *c);
}

}  // namespace vexlor::core::detail
