// The inversion against closed forms: a ratio of chi-squares (the F tail, as the incomplete
// beta function gives it) over few and many degrees of freedom, from 0.999 down to 1e-250,
// through every path the quadrature takes (the vertical line, the parabola, the panels of
// a slowly decaying tail, the side of the mean); the form with no eigenvalue of one sign;
// and p falling as the statistic rises through a pole of the determinant lemma.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/special_functions.hpp"
#include "signal_test/form_inversion.hpp"
#include "signal_test/quadratic_form.hpp"
#include "test_util.hpp"

namespace vexlor::core::detail {
namespace {

// Q = λ χ²_a - μ χ²_b: P(Q > 0) = P(χ²_a / χ²_b > μ/λ) = I_{1/(1+r)}(b/2, a/2), r = μ/λ.
double f_tail(double a, double b, double r) { return incomplete_beta(b / 2.0, a / 2.0, 1.0 / (1.0 + r)); }

SpectrumForm two_groups(double lambda, double a, double mu, double b) {
  Vec values(2);
  values << lambda, -mu;
  return SpectrumForm(values, {a, b});
}

TEST(FormInversion, RatioOfChiSquaresFromNearOneToFarOut) {
  struct Case {
    double a, b;
  } dof[] = {{1, 1},  {1, 2},    {2, 1},    {1, 7},   {3, 5},    {10, 1},
              {5, 50}, {5, 1000}, {1, 5000}, {1, 400}, {50, 400}, {200, 30}};
  int checked = 0;
  for (const Case& d : dof) {
    // r from far below the median of χ²_a / χ²_b to far above it: P from 1 - 1e-3 down.
    for (double log_r = -12.0; log_r <= 12.0; log_r += 0.25) {
      const double r = std::exp(log_r) * d.a / d.b;
      const double want = f_tail(d.a, d.b, r);
      if (!(want > 1e-250) || want > 0.999) continue;
      // Scaled far from 1, so that nothing rests on the scale of the eigenvalues.
      const double p = form_upper_tail(two_groups(3e4, d.a, 3e4 * r, d.b)).p;
      EXPECT_NEAR(p, want, 1e-9 * want) << "a " << d.a << " b " << d.b << " r " << r;
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

TEST(FormInversion, ClosedFormOfThreeEigenvalues) {
  // {2, -1, -1}: 2χ²_1 > χ²_2, P = 1 - 1/√3.
  Vec v(3);
  v << 2.0, -1.0, -1.0;
  const double want = 1.0 - 1.0 / std::sqrt(3.0);
  EXPECT_NEAR(form_upper_tail(SpectrumForm(v)).p, want, 1e-10 * want);
}

TEST(FormInversion, NoEigenvalueOfOneSign) {
  Vec neg(3), pos(3);
  neg << -1.0, -2.0, -0.5;
  pos << 1.0, 2.0, 0.5;
  EXPECT_EQ(form_upper_tail(SpectrumForm(neg)).p, 0.0);
  EXPECT_EQ(form_upper_tail(SpectrumForm(pos)).p, 1.0);
}

TEST(FormInversion, ManyEigenvaluesSpreadAgainstOneRepeated) {
  // λ_j χ²_1 (j = 1..p) against μ χ²_k with all λ_j equal is the F tail again; spreading
  // them a little keeps P within the spread's own bounds, which tests the paths a form of
  // distinct eigenvalues takes beside the repeated one.
  for (const double k : {20.0, 300.0}) {
    for (const double r : {0.05, 0.3, 1.0, 3.0}) {
      const double p = 12.0;
      Vec equal(13);
      std::vector<double> mult(13, 1.0);
      for (int j = 0; j < 12; ++j) equal[j] = 1.0;
      equal[12] = -r * p / k;
      mult[12] = k;
      const double ratio = r * p / k;  // P(χ²_p / χ²_k > ratio)
      const double want = f_tail(p, k, ratio);
      EXPECT_NEAR(form_upper_tail(SpectrumForm(equal, mult)).p, want, 1e-9 * want) << k << " " << r;
      Vec spread = equal;
      for (int j = 0; j < 12; ++j) spread[j] = 1.0 + 0.01 * (j - 5.5);
      const double q = form_upper_tail(SpectrumForm(spread, mult)).p;
      EXPECT_GT(q, f_tail(p, k, ratio / 0.945) * (1 - 1e-9));
      EXPECT_LT(q, f_tail(p, k, ratio / 1.055) * (1 + 1e-9));
    }
  }
}

// C = G G' - τ (D - w w' / Σw) for one predictor and one weight far above the rest: as τ
// rises past the values where the lemma's heavy row would reach its pole, and where the
// quadrature changes side and contour, P falls, with no jump.
TEST(FormInversion, FallsAsTheStatisticRisesWithOneDominantWeight) {
  const Eigen::Index n = 30;
  const Mat z = testing::normal_matrix(n, 1, 4);
  Vec w = Vec::Ones(n);
  w[7] = 50.0;
  w *= static_cast<double>(n) / w.sum();
  double mean = 0.0, sw = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    mean += w[i] * z(i, 0);
    sw += w[i];
  }
  mean /= sw;
  double var = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) var += w[i] * (z(i, 0) - mean) * (z(i, 0) - mean) / sw;
  Mat g(n, 1);
  for (Eigen::Index i = 0; i < n; ++i) g(i, 0) = w[i] * (z(i, 0) - mean) / std::sqrt(var);
  double sq = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) sq += g(i, 0) * g(i, 0);
  double previous = 1.0;
  int steps = 0;
  // From p near 1 until the statistic has no room left (p = 0 once C has no positive
  // eigenvalue), in steps of 1 %.
  for (double tau = 1e-3 * sq / static_cast<double>(n); previous > 1e-200; tau *= 1.01, ++steps) {
    const double p = form_upper_tail(LowRankForm(g, w, tau)).p;
    ASSERT_LE(p, previous) << "tau " << tau;
    previous = p;
    if (p == 0.0) break;
  }
  EXPECT_GT(steps, 300);
  EXPECT_LT(previous, 1e-30);
}

}  // namespace
}  // namespace vexlor::core::detail
