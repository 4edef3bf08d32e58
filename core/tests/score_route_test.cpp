// The score route: its degenerate cases, the one-predictor case where the p-value is the
// chi-square tail with one degree of freedom on both sides of the switch between the
// series and the continued fraction (unweighted), the weighted null under equal variances,
// its independence of seed and k, and its two failures.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "confirmatory_design.hpp"
#include "signal_test/form_tail.hpp"
#include "test_util.hpp"
#include "vexlor/core/confirmatory.hpp"

namespace vexlor::core {
namespace {

using testing::design;
using testing::error_text;
using testing::same_bits;

TEST(ScoreRoute, DegenerateStatisticOrSpectrumGivesOne) {
  struct Case {
    std::vector<double> x, y;  // x row-major, n x 2
    double statistic;
    const char* why;
  };
  const std::vector<Case> cases{
      // Both columns standardise to +-1 patterns orthogonal to the response's.
      {{1, 1, -1, 1, 1, -1, -1, -1}, {1, -1, -1, 1}, 0.0, "y orthogonal to every column"},
      // Constant columns standardise to zeros: G = 0.
      {{3, -2, 3, -2, 3, -2, 3, -2}, {1, 5, 2, 7}, 0.0, "constant columns"},
  };
  for (const Case& c : cases) {
    const auto out = run_score_test(MatView::row_major(c.x.data(), 4, 2),
                                    VecView::contiguous(c.y.data(), 4),
                                    std::nullopt,
                                    false);
    ASSERT_TRUE(out.has_value()) << c.why;
    EXPECT_EQ(out->pvalue, 1.0) << c.why;
    EXPECT_EQ(out->statistic, c.statistic) << c.why;
    EXPECT_FALSE(out->rho_hat.has_value());
  }
}

TEST(ScoreRoute, OnePredictorIsTheChiSquareTailWithOneDegree) {
  // nu = 1 and c = lambda = n: p = P(chi2_1 > T / n) = erfc(sqrt(T / (2 n))). The series
  // serves T / n < 3, the continued fraction from there on.
  for (double signal : {0.0, 0.05, 0.2, 0.3, 0.5, 1.0, 2.0, 5.0}) {
    const testing::Design d = design(40, 1, 7, signal);
    const auto out = run_score_test(d.xv(), d.yv(), std::nullopt, false);
    ASSERT_TRUE(out.has_value());
    const double u = out->statistic / 40.0;
    EXPECT_NEAR(out->pvalue, std::erfc(std::sqrt(u / 2.0)), 1e-13 + 1e-11 * out->pvalue)
        << "T / c = " << u;
  }
}

TEST(ScoreRoute, WeightedNullIsThatOfEqualVariances) {
  // One predictor, unit-mean weights w (some 0). Every ys_i has the same variance and ys is
  // y over its own weighted scale, so T = n e'Ae / e'Be with A = g g' (g = D xs) and
  // B = D - w w' / n, and p = P(e'Ce > 0) for C = A - (T / n) B. The exact tails of the
  // ratio (numerical inversion over the 30 x 30 C) are below; the route, which takes K from
  // the determinant lemma, gives the saddlepoint tail of C's own eigenvalues to rounding.
  // The null of the numerator alone, erfc(sqrt(T / (2 Σ w_i² xs_i²))), gives other p-values.
  struct Case {
    double signal, exact;
  };
  const Case cases[] = {{0.0, 0.6630}, {0.1, 0.5422}, {0.4, 0.2609}, {2.0, 5.41e-4}};
  for (const Case& k : cases) {
    testing::Design d = design(30, 1, 12, k.signal);
    for (std::size_t i = 0; i < 30; i += 7) d.w[i] = 0.0;
    for (std::size_t i = 1; i < 30; i += 5) d.w[i] *= 4.0;
    const std::optional<Vec> w = testing::unit_weights(d, true);
    ASSERT_TRUE(w.has_value());
    double mean = 0.0, var = 0.0, c = 0.0;
    for (std::size_t i = 0; i < 30; ++i) mean += (*w)[i] * d.x[i] / 30.0;
    for (std::size_t i = 0; i < 30; ++i) var += (*w)[i] * (d.x[i] - mean) * (d.x[i] - mean) / 30.0;
    Vec g(30);
    for (std::size_t i = 0; i < 30; ++i) {
      const double xs = (d.x[i] - mean) / std::sqrt(var);
      g[static_cast<Eigen::Index>(i)] = (*w)[i] * xs;
      c += (*w)[i] * (*w)[i] * xs * xs;
    }
    const auto out = run_score_test(d.xv(), d.yv(), VecView::of(*w), false);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(out->pvalue, k.exact, 0.1 * k.exact) << k.signal;
    const double tau = out->statistic / 30.0;
    Mat form = g * g.transpose() + tau * (*w) * w->transpose() / 30.0;
    for (Eigen::Index i = 0; i < 30; ++i) form(i, i) -= tau * (*w)[i];
    const auto spectrum = detail::form_upper_tail(
        detail::SpectrumCgf(Eigen::SelfAdjointEigenSolver<Mat>(form).eigenvalues()));
    ASSERT_TRUE(spectrum.has_value());
    EXPECT_NEAR(out->pvalue, *spectrum, 1e-9 * *spectrum) << k.signal;
    const double numerator_only = std::erfc(std::sqrt(out->statistic / (2.0 * c)));
    EXPECT_GT(std::fabs(out->pvalue - numerator_only), 0.02 * numerator_only) << k.signal;
  }
}

TEST(ScoreRoute, SeedAndKDoNotMatter) {
  const testing::Design d = design(30, 6, 2);
  ConfirmatoryTestOpts o;
  o.args.method = TestMethod::Score;
  o.seed = 1;
  const auto a = run_pls1_confirmatory_test({d.xv(), d.yv(), 1, std::nullopt}, o, false);
  o.seed = 99;
  const auto b = run_pls1_confirmatory_test({d.xv(), d.yv(), 4, std::nullopt}, o, false);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(same_bits(a->pvalue, b->pvalue));
  EXPECT_TRUE(same_bits(a->statistic, b->statistic));
  EXPECT_EQ(a->test_method, "score");
  EXPECT_FALSE(a->n_perm.has_value() || a->n_splits.has_value());
}

TEST(ScoreRoute, Failures) {
  // Centring a column that spans -1e308 .. 1e308 overflows.
  testing::Design wild = design(12, 3, 4);
  for (std::size_t i = 0; i < 12; ++i) wild.x[i * 3 + 1] = i == 3 ? 1e308 : -1e308;
  const auto overflow = run_score_test(wild.xv(), wild.yv(), std::nullopt, false);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(error_text(overflow.error()), "non_finite_input: non-finite values in input");

  // Pre-standardised data are taken as given: a cross-product that overflows leaves the
  // eigensolver without a result, which is an error, not p = 1.
  testing::Design huge = design(12, 3, 4);
  for (double& v : huge.x) v *= 1e160;
  const auto eig = run_score_test(huge.xv(), huge.yv(), std::nullopt, true);
  ASSERT_FALSE(eig.has_value());
  EXPECT_EQ(error_text(eig.error()),
            "internal: internal error: score test: the eigendecomposition of the predictors' "
            "cross-product did not converge");
}

}  // namespace
}  // namespace vexlor::core
