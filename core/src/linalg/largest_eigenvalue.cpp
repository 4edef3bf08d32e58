#include "linalg/largest_eigenvalue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "simd/kernels.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core::detail {
namespace {

// The stop: the largest Ritz value's residual bound within this share of it.
constexpr double kTolerance = 0x1p-50;
// Below this size the products run on the calling thread.
constexpr std::size_t kParallelFrom = 256;

// A start vector with entries spread over [-1, 1) by a fixed hash of the
// index: no structure of G (a centred Gram matrix has the vector of ones in its
// null space) leaves it without a share of the top eigenvector.
Vec start_vector(std::size_t m) {
  Vec v(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) {
    std::uint64_t z = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ULL + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    v[static_cast<Eigen::Index>(i)] = static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
  }
  return v;
}


// The tridiagonal T of the Lanczos steps (diagonal a, off-diagonal b) times
// the power of two that brings its largest row sum to [1, 2): its eigenvalues
// scale exactly, and neither solver below overflows or underflows.
struct Tridiagonal {
  Vec a, b;
  double unscale = 1.0;  // eigenvalue of T = eigenvalue of the scaled one * unscale
};

Tridiagonal scaled_tridiagonal(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t k = a.size();
  double norm = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const double row = std::fabs(a[i]) + (i > 0 ? std::fabs(b[i - 1]) : 0.0) +
                       (i + 1 < k ? std::fabs(b[i]) : 0.0);
    norm = std::max(norm, row);
  }
  Tridiagonal t;
  t.a.resize(static_cast<Eigen::Index>(k));
  t.b.resize(static_cast<Eigen::Index>(k - 1));
  const int e = norm > 0.0 ? std::ilogb(norm) : 0;
  t.unscale = std::ldexp(1.0, e);
  for (std::size_t i = 0; i < k; ++i) t.a[static_cast<Eigen::Index>(i)] = std::ldexp(a[i], -e);
  for (std::size_t i = 0; i + 1 < k; ++i) t.b[static_cast<Eigen::Index>(i)] = std::ldexp(b[i], -e);
  return t;
}

// The number of eigenvalues of the scaled T below x: the negative pivots of
// T - x I = L D L' (Sturm), a pivot too small to divide by taken as the
// smallest negative one.
std::size_t eigenvalues_below(const Tridiagonal& t, double x) {
  constexpr double kPivMin = 0x1p-1000;
  std::size_t count = 0;
  double d = 1.0;
  for (Eigen::Index i = 0; i < t.a.size(); ++i) {
    const double off = i > 0 ? (t.b[i - 1] * t.b[i - 1]) / d : 0.0;
    d = (t.a[i] - x) - off;
    if (std::fabs(d) < kPivMin) d = -kPivMin;
    if (d < 0.0) ++count;
  }
  return count;
}

// The largest eigenvalue of the scaled T, by bisection between Gershgorin's
// bounds until no double lies between the ends: to the accuracy T's entries
// allow, in O(size) steps per halving.
double largest_ritz_value(const Tridiagonal& t) {
  const Eigen::Index k = t.a.size();
  if (k == 1) return t.a[0];
  double lo = 0.0, hi = 0.0;
  for (Eigen::Index i = 0; i < k; ++i) {
    const double r = (i > 0 ? std::fabs(t.b[i - 1]) : 0.0) + (i + 1 < k ? std::fabs(t.b[i]) : 0.0);
    lo = i == 0 ? t.a[i] - r : std::min(lo, t.a[i] - r);
    hi = i == 0 ? t.a[i] + r : std::max(hi, t.a[i] + r);
  }
  for (;;) {
    const double mid = lo + (hi - lo) * 0.5;
    if (!(mid > lo && mid < hi)) return hi;
    if (eigenvalues_below(t, mid) == static_cast<std::size_t>(k))
      hi = mid;
    else
      lo = mid;
  }
}

// |last entry| of the unit eigenvector of the scaled T for its largest
// eigenvalue theta: two steps of inverse iteration with sigma I - T, sigma
// just above theta, which is positive definite and factored as L D L'
// without pivoting.
double last_component(const Tridiagonal& t, double theta) {
  const auto k = static_cast<std::size_t>(t.a.size());
  const double sigma = theta + 0x1p-48;
  constexpr double kTiny = 0x1p-60;
  std::vector<double> d(k), l(k - 1);
  d[0] = std::max(sigma - t.a[0], kTiny);
  for (std::size_t i = 0; i + 1 < k; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    l[i] = -t.b[ii] / d[i];
    d[i + 1] = std::max((sigma - t.a[ii + 1]) + l[i] * t.b[ii], kTiny);
  }
  std::vector<double> x(k, 1.0);
  for (int step = 0; step < 2; ++step) {
    for (std::size_t i = 0; i + 1 < k; ++i) x[i + 1] = x[i + 1] - l[i] * x[i];
    for (std::size_t i = 0; i < k; ++i) x[i] = x[i] / d[i];
    for (std::size_t i = k - 1; i > 0; --i) x[i - 1] = x[i - 1] - l[i - 1] * x[i];
    double big = 0.0;
    for (double v : x) big = std::max(big, std::fabs(v));
    for (double& v : x) v = v / big;
  }
  double ss = 0.0;
  for (double v : x) ss = ss + v * v;
  return std::fabs(x[k - 1]) / std::sqrt(ss);
}

}  // namespace

double largest_eigenvalue(const MatView& g) {
  const std::size_t m = g.rows;
  if (m == 0) return 0.0;
  if (m == 1) return g(0, 0);
  const Par par = m >= kParallelFrom ? Par::Parallel : Par::Sequential;
  const simd::Kernels& k = simd::kernels();
  // G q by rows; G is symmetric, so the rows of a column-major G are its
  // columns read as a row-major view.
  const MatView rows = g.col_stride == 1 ? g : transposed(g);
  // The Lanczos vectors, one row of m each, in the order they come.
  std::vector<Vec> q;
  std::vector<const double*> qrows;
  std::vector<double> alpha, beta, c;
  Vec v = start_vector(m);
  v = v / stable_norm(VecView::of(v));
  q.push_back(std::move(v));
  qrows.push_back(q.back().data());
  for (std::size_t j = 0;; ++j) {
    Vec w = matvec(rows, VecView::of(q[j]), par);
    const double a = dot(VecView::of(q[j]), VecView::of(w));
    alpha.push_back(a);
    w = w - a * q[j];
    if (j > 0) w = w - beta[j - 1] * q[j - 1];
    // Full reorthogonalisation, twice: c = Q w as 8-lane dot products, then
    // w_k - c_0 q_0k - c_1 q_1k - ... in order (as w_k + q_ik (-c_i)).
    c.resize(j + 1);
    for (int pass = 0; pass < 2; ++pass) {
      k.dots(qrows.data(), j + 1, m, w.data(), c.data());
      for (double& ci : c) ci = -ci;
      k.accumulate(qrows.data(), c.data(), j + 1, 0, w.data(), m);
    }
    const double b = stable_norm(VecView::of(w));
    const Tridiagonal t = scaled_tridiagonal(alpha, beta);
    const double theta = largest_ritz_value(t);
    if (j + 1 == m || !(b > 0.0)) return theta * t.unscale;
    // The residual bound of theta, on T's scale.
    const double bound = std::ldexp(b, -std::ilogb(t.unscale)) * last_component(t, theta);
    if (bound <= kTolerance * std::fabs(theta)) return theta * t.unscale;
    beta.push_back(b);
    q.push_back(w / b);
    qrows.push_back(q.back().data());
  }
}

}  // namespace vexlor::core::detail
