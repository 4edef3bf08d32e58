#include "vexlor/core/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vexlor/core/error.hpp"

namespace vexlor::core {
namespace {

TEST(PercentileInterval, Type7QuantilesAndSd) {
  std::vector<double> v{3, 1, 2};
  const IntervalSummary s = percentile_interval(9.0, v, 0.5);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(s.point, 9.0);
  EXPECT_EQ(s.lower, 1.5);
  EXPECT_EQ(s.upper, 2.5);
  EXPECT_EQ(s.sd, 1.0);

  // numpy.percentile (linear) and std(ddof=1) of 22 values (past the insertion sort).
  std::vector<double> w{0.3, -1.2, 5.5, 2.0, 2.0,  7.1, -3.3, 0.0,  4.4, 1.9, 8.8,
                        -0.5, 3.14, 2.71, 1.41, 6.0, -2.2, 0.7, 9.9, 5.0, -7.7, 3.3};
  const IntervalSummary t = percentile_interval(0.0, w, 0.05);
  EXPECT_NEAR(t.lower, -5.39, 1e-13);
  EXPECT_NEAR(t.upper, 9.322499999999998, 1e-13);
  EXPECT_NEAR(t.sd, 4.054123014896492, 1e-13);
  EXPECT_NEAR(quantile_type7(w, 0.5), 2.0, 1e-15);

  std::vector<double> x{4, -1, 7};
  const IntervalSummary full = percentile_interval(0, x, 0.0);
  EXPECT_EQ(full.lower, -1.0);
  EXPECT_EQ(full.upper, 7.0);
  std::vector<double> one{4};
  const IntervalSummary o = percentile_interval(1, one, 0.1);
  EXPECT_EQ(o.lower, 4.0);
  EXPECT_EQ(o.upper, 4.0);
  EXPECT_EQ(o.sd, 0.0);
  std::vector<double> none;
  const IntervalSummary e = percentile_interval(1, none, 0.1);
  EXPECT_EQ(e.point, 1.0);
  EXPECT_TRUE(std::isnan(e.lower) && std::isnan(e.upper) && std::isnan(e.sd));
}

TEST(CenteredPercentileInterval, ReflectsTheCentredDraws) {
  const double nan = std::nan("");
  const std::vector<double> d{1, nan, 3, 2};
  const IntervalSummary s = centered_percentile_interval(d, 2.0, 1.0, 0.5);
  EXPECT_EQ(s.lower, 1.5);
  EXPECT_EQ(s.upper, 2.5);
  EXPECT_EQ(s.sd, 1.0);
  const IntervalSummary scaled = centered_percentile_interval(d, 2.0, 2.0, 0.5);
  EXPECT_EQ(scaled.lower, 1.0);
  EXPECT_EQ(scaled.sd, 2.0);
  const std::vector<double> nans{nan, nan};
  const IntervalSummary n = centered_percentile_interval(nans, 5.0, 1.0, 0.9);
  EXPECT_EQ(n.lower, 5.0);
  EXPECT_EQ(n.upper, 5.0);
  EXPECT_EQ(n.sd, 0.0);
  const std::vector<double> one{7.0};
  const IntervalSummary o = centered_percentile_interval(one, 5.0, 0.5, 0.9);
  EXPECT_EQ(o.lower, 4.0);
  EXPECT_EQ(o.upper, 4.0);
}

TEST(LnGamma, AgreesWithReferences) {
  // scipy.special.gammaln, and std::lgamma.
  const struct {
    double x, want;
  } cases[] = {{0.25, 1.2880225246980774}, {3.7, 1.428072326665388},
               {10.5, 13.940625219403763}, {100.0, 359.1342053695754},
               {0.001, 6.907178885383853}, {0.5, 0.5723649429247001}};
  for (const auto& c : cases) EXPECT_NEAR(ln_gamma(c.x), c.want, 1e-12 * (1 + std::fabs(c.want)));
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-14);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-14);
  for (double x = 0.05; x < 60; x *= 1.37) EXPECT_NEAR(ln_gamma(x), std::lgamma(x), 1e-12 * (1 + std::fabs(std::lgamma(x))));
}

TEST(IncompleteBeta, AgreesWithSciPy) {
  // scipy.special.betainc(a, b, x).
  const struct {
    double a, b, x, want;
  } cases[] = {
      {2.5, 3.0, 0.3, 0.2412375539211816},  {0.5, 0.5, 0.9, 0.7951672353008665},
      {10.0, 2.0, 0.85, 0.4921860108518066}, {3.0, 7.0, 0.5, 0.91015625},
      {1.5, 20.0, 0.05, 0.44342120168569027}, {50.0, 50.0, 0.505, 0.5397297143086865},
  };
  for (const auto& c : cases) EXPECT_NEAR(incomplete_beta(c.a, c.b, c.x), c.want, 1e-12);
  for (double x : {0.0, -1.0}) EXPECT_EQ(incomplete_beta(2, 3, x), 0.0);
  for (double x : {1.0, 2.0}) EXPECT_EQ(incomplete_beta(2, 3, x), 1.0);
  for (double x : {0.01, 0.3, 0.5, 0.77, 0.99}) EXPECT_NEAR(incomplete_beta(1, 1, x), x, 1e-14);
}

// Just above the switch point, rounding makes both x and 1 - x look like the
// far side; flipping again there would recurse without end.
TEST(IncompleteBeta, FlipsAtMostOnce) {
  const double a = 8.73306933879464, b = 27.485058193268834, x = 0.25467153854225294;
  ASSERT_GT(x, (a + 1) / (a + b + 2));
  ASSERT_GT(1 - x, (b + 1) / (b + a + 2));
  EXPECT_NEAR(incomplete_beta(a, b, x), 0.6002979525264596, 1e-12);
}

TEST(StableRank, GramOfTheSmallerSide) {
  Mat z = Mat::Zero(3, 1000);
  for (int i = 0; i < 3; ++i) z(i, 10 * i + 1) = 1.0;  // orthonormal rows
  EXPECT_NEAR(compute_stable_rank(MatView::of(z)), 3.0, 1e-14);
  const Mat zt = z.transpose();
  EXPECT_NEAR(compute_stable_rank(MatView::of(zt)), 3.0, 1e-14);
  const Mat r{{3, 0}, {0, 1}, {0, 0}};  // singular values 3 and 1: (9 + 1) / 9
  EXPECT_NEAR(compute_stable_rank(MatView::of(r)), 10.0 / 9.0, 1e-14);
  const Mat empty(0, 4);
  EXPECT_EQ(compute_stable_rank(MatView::of(empty)), 0.0);
  const Mat zero = Mat::Zero(3, 3);
  EXPECT_EQ(gram_stable_rank(MatView::of(zero)), 0.0);
  Mat inf = Mat::Identity(3, 3);
  inf(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(gram_stable_rank(MatView::of(inf))));
}

TEST(EigenvaluesOrZero, Ascending) {
  const Mat g{{2, 1}, {1, 2}};
  const Vec ev = eigenvalues_or_zero(MatView::of(g));
  ASSERT_EQ(ev.size(), 2);
  EXPECT_NEAR(ev(0), 1.0, 1e-14);
  EXPECT_NEAR(ev(1), 3.0, 1e-14);
}

}  // namespace
}  // namespace vexlor::core
