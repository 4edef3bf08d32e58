// The two representations of a Gaussian quadratic form give one cumulant generating
// function: the determinant lemma (with and without its heavy rows apart) against the
// eigenvalues of the n x n form, on the real axis up to the end of the domain and off it,
// for either sign, on designs where the lemma's cancellations are worst and where a crowd
// of nearly equal weights is larger than its heavy block; and the domain's end the lemma
// finds.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "signal_test/quadratic_form.hpp"
#include "test_util.hpp"

namespace vexlor::core::detail {
namespace {

struct Design {
  std::string name;
  Mat g;
  Vec w;
  double tau;
  Vec eigenvalues;  // of C = G G' - τ (D - w w' / Σw), by Eigen's own solver
};

// G = D Xs (weighted-standardised columns of normal draws), unit-mean weights; τ a share
// of the largest ratio e'Ae / e'Be.
Design design(std::string name, Eigen::Index n, Eigen::Index p, unsigned seed, Vec w,
              double share) {
  const Mat x = testing::normal_matrix(n, p, seed);
  w *= static_cast<double>(n) / w.sum();
  Mat g(n, p);
  for (Eigen::Index j = 0; j < p; ++j) {
    double mean = 0.0, var = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) mean += w[i] * x(i, j) / static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i)
      var += w[i] * (x(i, j) - mean) * (x(i, j) - mean) / static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i) g(i, j) = w[i] * (x(i, j) - mean) / std::sqrt(var);
  }
  const double sw = static_cast<double>(n);
  // The largest ratio: the top eigenvalue of B^+/2 A B^+/2 on the rows of positive weight
  // is bounded by that of A against D; a share of ||G||² / max w keeps τ in range.
  double top = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) top += g.row(i).squaredNorm();
  const double tau = share * top / sw;
  Mat c = g * g.transpose() + tau * (w * w.transpose()) / sw;
  for (Eigen::Index i = 0; i < n; ++i) c(i, i) -= tau * w[i];
  return {std::move(name), g, w, tau, Eigen::SelfAdjointEigenSolver<Mat>(c).eigenvalues()};
}

std::vector<Design> designs() {
  std::vector<Design> out;
  auto lognormal = [](Eigen::Index n, unsigned seed, double sigma) {
    const Mat z = testing::normal_matrix(n, 1, seed);
    Vec w(n);
    for (Eigen::Index i = 0; i < n; ++i) w[i] = std::exp(sigma * z(i, 0));
    return w;
  };
  for (const double share : {0.02, 0.2, 0.6})
    out.push_back(design("lognormal 60 x 5", 60, 5, 1, lognormal(60, 2, 1.0), share));
  Vec dominant = Vec::Ones(30);
  dominant[3] = 50.0;
  for (const double share : {0.02, 0.3, 0.9})
    out.push_back(design("one weight 50 on 30 x 1", 30, 1, 3, dominant, share));
  Vec two = lognormal(80, 4, 0.3);
  two[0] = two[1] = 1e6;  // n_eff about 2
  for (const double share : {0.05, 0.5, 0.95})
    out.push_back(design("two weights 1e6 on 80 x 3", 80, 3, 5, two, share));
  Vec zeros = lognormal(40, 6, 1.5);
  for (Eigen::Index i = 0; i < 40; i += 4) zeros[i] = 0.0;
  out.push_back(design("weights 0 and lognormal(0, 1.5), 40 x 8", 40, 8, 7, zeros, 0.3));
  // Clusters of distinct weights larger than the heavy block: near the end of the lower
  // side every row of a cluster nears its pole, and the block takes only its heaviest.
  auto spread = [](Eigen::Index n, auto weight) {
    Vec w(n);
    for (Eigen::Index i = 0; i < n; ++i)
      w[i] = weight(static_cast<double>(i) / static_cast<double>(n), i);
    return w;
  };
  const auto near_one = [](double eps) {
    return [eps](double x, Eigen::Index) { return 1.0 + eps * x; };
  };
  for (const double share : {0.02, 0.3})
    out.push_back(
        design("weights 1 + 1e-3 i/n on 200 x 5", 200, 5, 8, spread(200, near_one(1e-3)), share));
  out.push_back(
      design("weights 1 + 1e-9 i/n on 200 x 5", 200, 5, 9, spread(200, near_one(1e-9)), 0.05));
  const Vec clusters = spread(150, [](double x, Eigen::Index i) {
    return (i % 2 == 0 ? 1.0 : 5.0) * (1.0 + 1e-6 * x);
  });
  out.push_back(design("1 and 5 times 1 + 1e-6 i/n, 150 x 3", 150, 3, 10, clusters, 0.1));
  const Vec crowd = spread(200, [](double x, Eigen::Index i) {
    return i % 5 == 0 ? 20.0 * (1.0 + 1e-4 * x) : 1.0;
  });
  out.push_back(design("40 rows near 20 among 160 of weight 1, 200 x 4", 200, 4, 11, crowd, 0.1));
  return out;
}

TEST(QuadraticForm, LemmaAndSpectrumGiveOneCgf) {
  for (const Design& d : designs()) {
    const LowRankForm lemma(d.g, d.w, testing::row_order_sum(d.w), d.tau);
    const SpectrumForm spectrum(d.eigenvalues);
    EXPECT_NEAR(lemma.mean(), spectrum.mean(), 1e-10 * d.eigenvalues.cwiseAbs().sum()) << d.name;
    for (const int sign : {1, -1}) {
      const double end = spectrum.domain_end(sign);
      const double found = lemma.domain_end(sign);
      // The lemma keeps a point inside the domain within a part in a thousand of its end;
      // with σ = +1, the root of H's smallest eigenvalue, within rounding of it.
      EXPECT_LE(found, end * (1 + 1e-12)) << d.name << " sign " << sign;
      EXPECT_GE(found, end * (1 - 2e-3)) << d.name << " sign " << sign;
      if (sign > 0) {
        EXPECT_GE(found, end * (1 - 1e-12)) << d.name;
      }
      for (const double share : {0.01, 0.3, 0.7, 0.97, 0.999}) {
        // Near the end K's branch point amplifies the rounding of either representation.
        const double near = 1.0 / (1.0 - share);
        const double s = share * found;
        for (const double t : {0.0, 0.1, 1.0, 10.0, 100.0}) {
          const Cx at{s, t * s};
          const std::optional<Cx> a = lemma.cgf(sign, at), b = spectrum.cgf(sign, at);
          ASSERT_TRUE(a && b) << d.name;
          // K to rounding of the n x n form's own entries, whose largest terms cancel.
          const double tol = 1e-9 * (1.0 + std::fabs(b->re)) * near;
          EXPECT_NEAR(a->re, b->re, tol) << d.name << " sign " << sign << " s " << s << " t " << t;
          EXPECT_NEAR(a->im, b->im, tol) << d.name << " sign " << sign << " s " << s << " t " << t;
        }
        const auto da = lemma.derivatives(sign, s), db = spectrum.derivatives(sign, s);
        ASSERT_TRUE(da && db);
        EXPECT_NEAR(da->k1, db->k1, 1e-7 * (std::fabs(db->k1) + std::sqrt(db->k2)) * near) << d.name;
      }
      // Beyond the end, on the real axis, neither has a value.
      EXPECT_FALSE(lemma.cgf(sign, Cx{end * 1.01, 0.0}).has_value()) << d.name;
      EXPECT_FALSE(spectrum.cgf(sign, Cx{end * 1.01, 0.0}).has_value()) << d.name;
    }
  }
}

// K of the lemma for G of two columns, as written: -1/2 (Σ log Δ_i + log det H) with
// Δ_i = 1 + 2sστ w_i, H = I - 2sσ Σ u_i u_i' / Δ_i and u_i = [g_i, sqrt(τ/Σw) w_i], one
// row at a time in long double.
std::complex<long double> plain_lemma_cgf(const Mat& g, const Vec& w, double tau, int sign,
                                          Cx s) {
  using C = std::complex<long double>;
  long double sw = 0.0L;
  for (Eigen::Index i = 0; i < w.size(); ++i) sw += w[i];
  const C two_s = 2.0L * C(s.re, s.im) * static_cast<long double>(sign);
  C log_delta = 0.0L;
  std::array<C, 9> h{};
  for (Eigen::Index i = 0; i < g.rows(); ++i) {
    const std::array<long double, 3> u{g(i, 0), g(i, 1), std::sqrt(tau / sw) * w[i]};
    const C delta = 1.0L + two_s * static_cast<long double>(tau * w[i]);
    log_delta += std::log(delta);
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) h[3 * a + b] += u[a] * u[b] / delta;
  }
  for (std::size_t k = 0; k < 9; ++k) h[k] = (k % 4 == 0 ? 1.0L : 0.0L) - two_s * h[k];
  const C det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                h[2] * (h[3] * h[7] - h[4] * h[6]);
  return -0.5L * (log_delta + std::log(det));
}

// From 16,384 rows on, the lemma's m x m products are summed in row parts (three here):
// every part counts, on either side and off the real axis.
TEST(QuadraticForm, LemmaCountsEveryRowOfALongForm) {
  const Eigen::Index n = 3 * 8192 + 4;
  const Mat g = testing::normal_matrix(n, 2, 21);
  const Mat z = testing::normal_matrix(n, 1, 22);
  Vec w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = std::exp(0.5 * z(i, 0));
  w *= static_cast<double>(n) / w.sum();
  const double tau = 0.5;
  const LowRankForm lemma(g, w, testing::row_order_sum(w), tau);
  for (const int sign : {1, -1}) {
    const double s = 0.3 * lemma.domain_end(sign);
    for (const double t : {0.0, 0.5, 3.0}) {
      const std::optional<Cx> got = lemma.cgf(sign, Cx{s, t * s});
      ASSERT_TRUE(got);
      const std::complex<long double> want = plain_lemma_cgf(g, w, tau, sign, Cx{s, t * s});
      // K to the rounding of its sums over the rows (about 5e-15 of |K| here).
      const double tol = 1e-13 * (1.0 + static_cast<double>(std::abs(want)));
      EXPECT_NEAR(got->re, static_cast<double>(want.real()), tol) << "sign " << sign << " t " << t;
      EXPECT_NEAR(got->im, static_cast<double>(want.imag()), tol) << "sign " << sign << " t " << t;
    }
  }
}

TEST(QuadraticForm, MultiplicitiesCountAsRepeatedValues) {
  Vec v(3), expanded(6);
  v << 2.0, -0.5, 0.0;
  expanded << 2.0, -0.5, -0.5, -0.5, 0.0, 0.0;
  const SpectrumForm a(v, {1.0, 3.0, 5.0}), b(expanded);
  EXPECT_DOUBLE_EQ(a.mean(), b.mean());
  for (const double t : {0.0, 0.3, 4.0}) {
    const auto ka = a.cgf(1, Cx{0.1, t}), kb = b.cgf(1, Cx{0.1, t});
    EXPECT_NEAR(ka->re, kb->re, 1e-15);
    EXPECT_NEAR(ka->im, kb->im, 1e-15);
  }
}

// With σ = +1 the end is the root of H's smallest eigenvalue, found by secant steps on
// values from the power method: it lies within rounding of the n x n form's own end (at most
// 7e-15 over 648 such designs; the power method settling at 1e-3 instead of 1e-6 left one
// of those below, n = 200, p = 3, lognormal(0, 2) weights, 9e-13 off).
TEST(QuadraticForm, UpperEndWithinRoundingOfTheSpectrum) {
  for (const Eigen::Index n : {60, 200})
    for (const Eigen::Index p : {1, 3})
      for (unsigned seed = 1; seed <= 3; ++seed)
        for (const double sigma : {1.0, 2.0})
          for (const double share : {0.3, 0.99}) {
            const Mat z = testing::normal_matrix(n, 1, seed + 100);
            Vec w(n);
            for (Eigen::Index i = 0; i < n; ++i) w[i] = std::exp(sigma * z(i, 0));
            const Design d = design("upper end", n, p, seed, w, share);
            const LowRankForm lemma(d.g, d.w, testing::row_order_sum(d.w), d.tau);
            const double end = SpectrumForm(d.eigenvalues).domain_end(1);
            EXPECT_NEAR(lemma.domain_end(1), end, 1e-13 * end)
                << n << " x " << p << " seed " << seed << " sigma " << sigma << " share " << share;
          }
}

}  // namespace
}  // namespace vexlor::core::detail
