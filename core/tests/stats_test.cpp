/*
 * Checks the summary statistics: percentile intervals built from linearly interpolated (type 7)
 * quantiles with a sample standard deviation, a variant that drops NaN draws and reflects them
 * about a point, a stable rank computed through a Gram matrix, and eigenvalues in ascending order.
 * Each expectation is either small enough to work by hand or was taken from NumPy.
 */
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
  // The last argument is the tail mass, split over both ends, so 0.5 asks for the 0.25 and 0.75
  // quantiles. For the lower one, h = (3 - 1) * 0.25 = 0.5 gives 1 + 0.5 * (2 - 1) = 1.5; for the
  // upper one, h = 1.5 gives 2.5.
  const IntervalSummary s = percentile_interval(9.0, v, 0.5);
  // percentile_interval sorts its input vector in place.
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(s.point, 9.0);
  EXPECT_EQ(s.lower, 1.5);
  EXPECT_EQ(s.upper, 2.5);
  EXPECT_EQ(s.sd, 1.0);

  // numpy.percentile (linear) and std(ddof=1) of 22 values (past the insertion sort).
  std::vector<double> w{0.3, -1.2, 5.5, 2.0, 2.0,  7.1, -3.3, 0.0,  4.4, 1.9, 8.8,
                        -0.5, 3.14, 2.71, 1.41, 6.0, -2.2, 0.7, 9.9, 5.0, -7.7, 3.3};
  // A tail mass of 0.05 puts the lower quantile at h = 21 * 0.025 = 0.525, between -7.7 and -3.3,
  // so it is -7.7 + 0.525 * 4.4 = -5.39.
  const IntervalSummary t = percentile_interval(0.0, w, 0.05);
  EXPECT_NEAR(t.lower, -5.39, 1e-13);
  EXPECT_NEAR(t.upper, 9.322499999999998, 1e-13);
  EXPECT_NEAR(t.sd, 4.054123014896492, 1e-13);
  // h = 21 * 0.5 = 10.5 falls between the two sorted 2.0 entries.
  EXPECT_NEAR(quantile_type7(w, 0.5), 2.0, 1e-15);

  std::vector<double> x{4, -1, 7};
  // Zero tail mass gives the smallest and largest values.
  const IntervalSummary full = percentile_interval(0, x, 0.0);
  EXPECT_EQ(full.lower, -1.0);
  EXPECT_EQ(full.upper, 7.0);
  std::vector<double> one{4};
  // A single value has no ddof=1 spread, so the sd is 0 rather than NaN.
  const IntervalSummary o = percentile_interval(1, one, 0.1);
  EXPECT_EQ(o.lower, 4.0);
  EXPECT_EQ(o.upper, 4.0);
  EXPECT_EQ(o.sd, 0.0);
  std::vector<double> none;
  // With no values, only the point survives.
  const IntervalSummary e = percentile_interval(1, none, 0.1);
  EXPECT_EQ(e.point, 1.0);
  EXPECT_TRUE(std::isnan(e.lower) && std::isnan(e.upper) && std::isnan(e.sd));
}

TEST(CenteredPercentileInterval, ReflectsTheCentredDraws) {
  const double nan = std::nan("");
  const std::vector<double> d{1, nan, 3, 2};
  // The expected numbers follow from mapping the finite draws to point - scale * (draw - point).
  // The draws 1, 3 and 2 become 3, 1 and 2, so the quantiles and sd match the plain case.
  const IntervalSummary s = centered_percentile_interval(d, 2.0, 1.0, 0.5);
  EXPECT_EQ(s.lower, 1.5);
  EXPECT_EQ(s.upper, 2.5);
  EXPECT_EQ(s.sd, 1.0);
  // Scale 2 maps 1, 3 and 2 to 4, 0 and 2. The 0.25 quantile is therefore 0 + 0.5 * (2 - 0) = 1,
  // and the sd doubles.
  const IntervalSummary scaled = centered_percentile_interval(d, 2.0, 2.0, 0.5);
  EXPECT_EQ(scaled.lower, 1.0);
  EXPECT_EQ(scaled.sd, 2.0);
  const std::vector<double> nans{nan, nan};
  // When no draw is finite, the interval collapses onto the point with zero sd.
  const IntervalSummary n = centered_percentile_interval(nans, 5.0, 1.0, 0.9);
  EXPECT_EQ(n.lower, 5.0);
  EXPECT_EQ(n.upper, 5.0);
  EXPECT_EQ(n.sd, 0.0);
  const std::vector<double> one{7.0};
  // 5 - 0.5 * (7 - 5) = 4.
  const IntervalSummary o = centered_percentile_interval(one, 5.0, 0.5, 0.9);
  EXPECT_EQ(o.lower, 4.0);
  EXPECT_EQ(o.upper, 4.0);
}

TEST(StableRank, GramOfTheSmallerSide) {
  Mat z = Mat::Zero(3, 1000);
  for (int i = 0; i < 3; ++i) z(i, 10 * i + 1) = 1.0;  // orthonormal rows
  // Three orthonormal rows have three unit singular values, so the rank is 3 / 1 = 3 whichever
  // side is smaller.
  EXPECT_NEAR(compute_stable_rank(MatView::of(z)), 3.0, 1e-14);
  const Mat zt = z.transpose();
  EXPECT_NEAR(compute_stable_rank(MatView::of(zt)), 3.0, 1e-14);
  const Mat r{{3, 0}, {0, 1}, {0, 0}};  // singular values 3 and 1: (9 + 1) / 9
  EXPECT_NEAR(compute_stable_rank(MatView::of(r)), 10.0 / 9.0, 1e-14);
  // An empty matrix gives 0.
  const Mat empty(0, 4);
  EXPECT_EQ(compute_stable_rank(MatView::of(empty)), 0.0);
  const Mat zero = Mat::Zero(3, 3);
  // An all-zero matrix gives 0 rather than 0 / 0.
  EXPECT_EQ(gram_stable_rank(MatView::of(zero)), 0.0);
  Mat inf = Mat::Identity(3, 3);
  inf(1, 2) = std::numeric_limits<double>::infinity();
  // One infinite entry turns the result into NaN.
  EXPECT_TRUE(std::isnan(gram_stable_rank(MatView::of(inf))));
}

TEST(EigenvaluesOrZero, Ascending) {
  const Mat g{{2, 1}, {1, 2}};
  // [[2,1],[1,2]] has eigenvalues 1 and 3, and they come back smallest first.
  const Vec ev = eigenvalues_or_zero(MatView::of(g));
  ASSERT_EQ(ev.size(), 2);
  EXPECT_NEAR(ev(0), 1.0, 1e-14);
  EXPECT_NEAR(ev(1), 3.0, 1e-14);
}

}  // namespace
}  // namespace vexlor::core
