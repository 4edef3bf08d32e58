// The score route: T = ||Z' y_w||² of the standardised, weighted predictors and response.
// No fit, no random draw.
//
// Without weights its p-value is that of the scaled chi-square c χ²_ν whose first two
// moments match those of T under the null (Satterthwaite): c = S / R and ν = R² / S from the
// eigenvalues λ of Xs' Xs, the covariance of Z' y_w, R = Σ λ and S = Σ λ².
//
// A weight says how much a row counts; every row's response has the same variance. With
// unit-mean weights D, Z' y_w = Xs' D ys, and ys is y over its own weighted scale, which the
// heavy rows dominate as they dominate the numerator: the two move together, and a null
// fitted to the numerator alone rejects far too rarely. For y = μ + σe, e standard normal,
// T = n e'Ae / e'Be exactly (n = Σw), with A = G G' (G = D Xs) and B = D - w w' / n the
// weighted centring, so p = P(e'(A - τB)e > 0) at τ = T / n. The positive and the negative
// eigenvalues of A - τB each get a scaled chi-square with their first two moments, and p is
// the chance that the first exceeds the second, a beta tail. At most min(n, p) eigenvalues
// are positive; when p < n they are taken on the span of G (with fewer than 16 predictors,
// of G and BG), the negative part from the traces of A - τB and its square, so no n x n
// problem arises.
//
// The sums and the loops of the incomplete gamma and beta functions run in the order
// written; do not reassociate them.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// Spectra this small carry no scale: the test has nothing to measure.
constexpr double kMinTrace = 1e-15;
constexpr double kMinSquareSum = 1e-30;
// The loops of the incomplete gamma function stop after this many steps, converged or not.
constexpr int kMaxSteps = 199;
constexpr double kTolerance = 1e-14;
// Lentz's floor, and the double nearest its reciprocal.
constexpr double kTiny = 1e-30;
constexpr double kHuge = 9.999999999999999e29;

// Q(a, x), the upper regularised incomplete gamma function, for a > 0 and x > 0: the series
// of P below x = a + 1, the continued fraction of Q from there on.
double upper_gamma_q(double a, double x) {
  const double g = a * detail::fixed_log(x) - x - ln_gamma(a);
  if (x < a + 1.0) {
    double t = 1.0 / a;
    double s = t;
    for (int j = 1; j <= kMaxSteps; ++j) {
      t = t * x / (a + static_cast<double>(j));
      s = s + t;
      if (std::fabs(s) * kTolerance > std::fabs(t)) break;
    }
    return 1.0 - detail::fixed_exp(g) * s;
  }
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
  return detail::fixed_exp(g) * h;
}

// The continued fraction of the incomplete beta function I_x(a, b) without its front
// factor, by Lentz's method; it converges fast for x < (a + 1) / (a + b + 2).
constexpr int kMaxBetaSteps = 10000;

double beta_fraction(double a, double b, double x) {
  const double ab = a + b, a1 = a + 1.0, am = a - 1.0;
  double c = 1.0;
  double d = 1.0 - ab * x / a1;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= kMaxBetaSteps; ++m) {
    const double fm = static_cast<double>(m);
    const double m2 = fm + fm;
    double an = fm * (b - fm) * x / ((am + m2) * (a + m2));
    d = 1.0 + an * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h = h * d * c;
    an = -(a + fm) * (ab + fm) * x / ((a + m2) * (a1 + m2));
    d = 1.0 + an * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < kTolerance) break;
  }
  return h;
}

// 1 - I_x(a, b) for a, b > 0 and 0 < x < 1, with y = 1 - x given exactly.
double upper_beta(double a, double b, double x, double y) {
  const double front = detail::fixed_exp(((ln_gamma(a + b) - ln_gamma(a)) - ln_gamma(b)) +
                                         a * detail::fixed_log(x) + b * detail::fixed_log(y));
  if (x < (a + 1.0) / (a + b + 2.0)) return 1.0 - front * beta_fraction(a, b, x) / a;
  return front * beta_fraction(b, a, y) / b;
}

// Below this share of the first pivot, a column of the basis is linear in the others.
constexpr double kRankFloor = 1e-10;
// Below this many predictors the positive eigenvalues are taken on span(G, BG).
constexpr Eigen::Index kFewColumns = 16;

double sum_of_squares(const Mat& u) {
  double s = -0.0;
  for (Eigen::Index j = 0; j < u.cols(); ++j)
    for (Eigen::Index i = 0; i < u.rows(); ++i) s = s + u(i, j) * u(i, j);
  return s;
}

double diagonal_sum(const Mat& u) {
  double s = -0.0;
  for (Eigen::Index j = 0; j < u.cols(); ++j) s = s + u(j, j);
  return s;
}

// K_SS = R'R over the columns S = kept of a symmetric positive semi-definite K, in the
// order they were chosen (each time the largest remaining diagonal); the columns whose
// remaining diagonal falls to kRankFloor times the first are linear in the kept ones.
struct PivotedCholesky {
  std::vector<Eigen::Index> kept;
  Mat r;  // upper triangular, kept.size() square
};

PivotedCholesky pivoted_cholesky(const Mat& k) {
  const Eigen::Index p = k.rows();
  // The lower triangle of a holds K with rows and columns in the order `order`: R' in
  // its first columns, the trailing Schur complement below and to the right.
  Mat a = k;
  std::vector<Eigen::Index> order(static_cast<std::size_t>(p));
  for (Eigen::Index j = 0; j < p; ++j) order[static_cast<std::size_t>(j)] = j;
  const double first = p > 0 ? a.diagonal().maxCoeff() : 0.0;
  Eigen::Index r = 0;
  for (; r < p; ++r) {
    Eigen::Index best = r;
    for (Eigen::Index j = r + 1; j < p; ++j)
      if (a(j, j) > a(best, best)) best = j;
    if (!(a(best, best) > kRankFloor * first)) break;
    if (best != r) {
      a.row(r).swap(a.row(best));
      a.col(r).swap(a.col(best));
      std::swap(order[static_cast<std::size_t>(r)], order[static_cast<std::size_t>(best)]);
    }
    const double d = std::sqrt(a(r, r));
    a(r, r) = d;
    for (Eigen::Index i = r + 1; i < p; ++i) a(i, r) = a(i, r) / d;
    // The update keeps the matrix symmetric, as the swaps above need.
    for (Eigen::Index j = r + 1; j < p; ++j) {
      const double f = a(j, r);
      for (Eigen::Index i = r + 1; i < p; ++i) a(i, j) = a(i, j) - a(i, r) * f;
    }
  }
  PivotedCholesky out{std::vector<Eigen::Index>(order.begin(), order.begin() + r), Mat::Zero(r, r)};
  for (Eigen::Index q = 0; q < r; ++q)
    for (Eigen::Index c = q; c < r; ++c) out.r(q, c) = a(c, q);
  return out;
}

// The inverse of an upper triangular R with a positive diagonal: column j solves
// R v = e_j from the bottom up, each step subtracting a multiple of a column of R.
Mat upper_inverse(const Mat& r) {
  const Eigen::Index m = r.rows();
  Mat v = Mat::Zero(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    v(j, j) = 1.0;
    for (Eigen::Index q = j; q >= 0; --q) {
      const double x = v(q, j) / r(q, q);
      v(q, j) = x;
      for (Eigen::Index i = 0; i < q; ++i) v(i, j) = v(i, j) - x * r(i, q);
    }
  }
  return v;
}

// P(e'(A - τB)e > 0) for G (n x p, column-major) and the weights, at τ = T / Σw; nullopt
// when an eigendecomposition does not converge.
std::optional<double> weighted_pvalue(const Mat& g, const VecView& weights, double t) {
  const Eigen::Index n = g.rows(), p = g.cols();
  Vec w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = weights[static_cast<std::size_t>(i)];
  double sw = -0.0, s2 = -0.0, s3 = -0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    sw = sw + w[i];
    s2 = s2 + w[i] * w[i];
    s3 = s3 + (w[i] * w[i]) * w[i];
  }
  const double tau = t / sw;
  const MatView gv = MatView::of(g);
  double tr_c, tr_c2;  // tr(A - τB), tr((A - τB)²)
  std::optional<Vec> values;
  if (p < n) {
    // Z spans G, and with few columns also BG = DG - w (w'G) / Σw, whose directions the
    // positive eigenvectors (τB + λ)^-1 G u of A - τB lean to; span(G) alone misses
    // them by up to tens of times in p at p = 1 to 3. With the pivoted Cholesky factor
    // (Z'Z)_SS = R'R of the columns S it keeps, U = Z_S R^-1 is an orthonormal basis and
    // U'(A - τB)U = R^-T (Z_S'G G'Z_S - τ (Z'BZ)_SS) R^-1, Z'BZ = Z'DZ - (Z'w)(Z'w)' / Σw.
    const bool widen = p < kFewColumns && 2 * p < n;
    Mat z = g;
    if (widen) {
      const Vec gw = matvec(transposed(gv), VecView::of(w), Par::Parallel);
      z.conservativeResize(n, 2 * p);
      for (Eigen::Index j = 0; j < p; ++j)
        for (Eigen::Index i = 0; i < n; ++i) z(i, p + j) = w[i] * g(i, j) - w[i] * (gw[j] / sw);
    }
    const Eigen::Index q = z.cols();
    const Mat kz = gram_of_rows(transposed(MatView::of(z)), Par::Parallel);
    Mat root = z;
    for (Eigen::Index i = 0; i < n; ++i) root.row(i) *= std::sqrt(w[i]);
    Mat zbz = gram_of_rows(transposed(MatView::of(root)), Par::Parallel);
    const Vec zw = matvec(transposed(MatView::of(z)), VecView::of(w), Par::Parallel);
    for (Eigen::Index j = 0; j < q; ++j)
      for (Eigen::Index i = 0; i < q; ++i) zbz(i, j) = zbz(i, j) - zw[i] * zw[j] / sw;
    // The traces from the blocks of G: K = G'G and L = G'BG.
    const double trace_b = sw - s2 / sw;
    const double trace_b2 = (s2 - 2.0 * s3 / sw) + (s2 / sw) * (s2 / sw);
    double trace_k = -0.0, square_k = -0.0, trace_l = -0.0;
    for (Eigen::Index j = 0; j < p; ++j) {
      trace_k = trace_k + kz(j, j);
      trace_l = trace_l + zbz(j, j);
      for (Eigen::Index i = 0; i < p; ++i) square_k = square_k + kz(i, j) * kz(i, j);
    }
    tr_c = trace_k - tau * trace_b;
    tr_c2 = (square_k - 2.0 * tau * trace_l) + tau * tau * trace_b2;
    const PivotedCholesky pc = pivoted_cholesky(kz);
    const auto r = static_cast<Eigen::Index>(pc.kept.size());
    if (r == 0) {
      values = Vec();
    } else {
      Mat zsg(r, p);  // Z_S'G, rows S of the first p columns of Z'Z
      for (Eigen::Index c = 0; c < r; ++c)
        zsg.row(c) = kz.row(pc.kept[static_cast<std::size_t>(c)]).head(p);
      Mat m = gram_of_rows(MatView::of(zsg), Par::Parallel);
      for (Eigen::Index j = 0; j < r; ++j) {
        const Eigen::Index sj = pc.kept[static_cast<std::size_t>(j)];
        for (Eigen::Index i = 0; i < r; ++i)
          m(i, j) = m(i, j) - tau * zbz(pc.kept[static_cast<std::size_t>(i)], sj);
      }
      const Mat ri = upper_inverse(pc.r);
      const Mat mr = matmul(MatView::of(m), MatView::of(ri), Par::Parallel);
      const Mat ritz = matmul(transposed(MatView::of(ri)), MatView::of(mr), Par::Parallel);
      values = symmetric_eigenvalues(MatView::of(ritz));
      if (!values) return std::nullopt;
    }
  } else {
    // A - τB itself, n x n.
    Mat c = gram_of_rows(gv, Par::Parallel);
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i) c(i, j) = c(i, j) + tau * (w[i] * w[j] / sw);
    for (Eigen::Index i = 0; i < n; ++i) c(i, i) = c(i, i) - tau * w[i];
    tr_c = diagonal_sum(c);
    tr_c2 = sum_of_squares(c);
    values = symmetric_eigenvalues(MatView::of(c));
    if (!values) return std::nullopt;
  }
  double pos = -0.0, pos2 = -0.0;
  for (const double v : *values) {
    if (v > 0.0) {
      pos = pos + v;
      pos2 = pos2 + v * v;
    }
  }
  const double neg = pos - tr_c, neg2 = tr_c2 - pos2;
  // No positive part: T is at its largest possible value. No negative part: T is 0.
  if (!(pos > 0.0)) return 0.0;
  if (!(neg > 0.0) || !(neg2 > 0.0)) return 1.0;
  // P(c1 χ²_ν1 > c2 χ²_ν2) = P(beta(ν1 / 2, ν2 / 2) > c2 / (c1 + c2)).
  const double c1 = pos2 / pos, c2 = neg2 / neg;
  return upper_beta(0.5 * (pos * pos / pos2), 0.5 * (neg * neg / neg2), c2 / (c1 + c2),
                    c1 / (c1 + c2));
}

}  // namespace

Result<RouteResult> run_score_test(const MatView& x,
                                   const VecView& y,
                                   const std::optional<VecView>& weights,
                                   bool pre_standardized) {
  const std::size_t n = x.rows, p = x.cols;
  // Z, owned unless X itself serves (pre-standardised, unweighted, unit row stride).
  std::optional<Mat> owned;
  Vec yw;
  if (pre_standardized) {
    owned = to_col_major(x);
    if (weights && !owned) owned = Mat(as_col_major_map(x));
    yw = Vec(as_map(y));
  } else {
    owned = standardize_weighted(x, weights).xs;
    yw = standardize1_weighted(y, weights).ys;
  }
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      const double f = std::sqrt((*weights)[i]);
      owned->row(ii) *= f;
      yw[ii] = f * yw[ii];
    }
  }
  // Pre-standardised data were scanned by the caller; standardisation can still overflow.
  if (!pre_standardized && !owned->allFinite()) return fail(CoreError::NonFiniteInput{});
  const MatView z = owned ? MatView::of(*owned) : x;

  const Vec u = matvec(transposed(z), VecView::of(yw), Par::Parallel);
  double t = -0.0;
  for (Eigen::Index j = 0; j < u.size(); ++j) t = t + u[j] * u[j];

  if (weights) {
    // Rows of Z times √w once more give G = D Xs.
    for (std::size_t i = 0; i < n; ++i)
      owned->row(static_cast<Eigen::Index>(i)) *= std::sqrt((*weights)[i]);
    RouteResult out;
    out.statistic = t;
    out.pvalue = 1.0;
    if (!(t > 0.0) || !(owned->cwiseAbs().maxCoeff() > 0.0)) return out;
    const std::optional<double> pvalue = weighted_pvalue(*owned, *weights, t);
    if (!pvalue)
      return fail(CoreError::Internal{
          "score test: the eigendecomposition of the predictors' cross-product did not "
          "converge"});
    out.pvalue = *pvalue;
    return out;
  }
  const MatView dz = owned ? MatView::of(*owned) : x;
  // The cross-product on the smaller side: both have the same non-zero eigenvalues.
  const Mat g =
      p > n ? gram_of_rows(dz, Par::Parallel) : gram_of_rows(transposed(dz), Par::Parallel);
  // Taking the eigenvalues as zero would report p = 1 as if the test had run.
  const std::optional<Vec> lambda = symmetric_eigenvalues(MatView::of(g));
  if (!lambda)
    return fail(CoreError::Internal{
        "score test: the eigendecomposition of the predictors' cross-product did not converge"});
  double r = -0.0, s = -0.0;
  for (const double v : *lambda) r = r + v;
  for (const double v : *lambda) s = s + v * v;

  RouteResult out;
  out.statistic = t;
  out.pvalue = 1.0;
  if (std::fabs(r) < kMinTrace || s < kMinSquareSum) return out;
  const double scale = s / r;
  const double ratio = t / scale;
  if (ratio <= 0.0) return out;
  const double a = (r * r / s) * 0.5;
  out.pvalue = a <= 0.0 ? std::numeric_limits<double>::quiet_NaN() : upper_gamma_q(a, ratio * 0.5);
  return out;
}

}  // namespace vexlor::core
