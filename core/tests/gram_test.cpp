#include "vexlor/core/gram.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <optional>

#include "fit_test_util.hpp"
#include "gram_p/gram_fit_state.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/nipals.hpp"

namespace vexlor::core {
namespace {

using testing::random_matrix;
using testing::random_response;

struct Design {
  Mat xs;
  Vec ys;
};

// A standardised design with a response on its first few columns.
Design design(std::size_t n, std::size_t p, std::uint64_t seed) {
  Design d;
  const Mat x = random_matrix(n, p, seed, 1.0);
  d.xs = x.rowwise() - x.colwise().mean();
  for (Eigen::Index j = 0; j < d.xs.cols(); ++j) d.xs.col(j) /= d.xs.col(j).norm() / std::sqrt(double(n));
  const Vec y = random_response(d.xs, seed + 1);
  d.ys = (y.array() - y.mean()).matrix();
  d.ys /= d.ys.norm() / std::sqrt(double(n));
  return d;
}

// The Gram fit stays within its own bound of the explicit fit on the same data.
TEST(GramFit, WithinBoundOfExplicitFit) {
  const Design d = design(60, 10, 1);
  const GramP gp = gram_p_new(MatView::of(d.xs), Par::Sequential, true);
  EXPECT_NEAR(gp.x_norm, d.xs.norm(), 1e-12 * d.xs.norm());
  struct Case {
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
  };
  for (const Case c : {Case{1, std::nullopt}, Case{3, std::nullopt}, Case{5, std::nullopt}, Case{2, 4}}) {
    SCOPED_TRACE(c.k);
    const auto g = pls1_nipals_gram(gp, VecView::of(d.ys), c.k, c.keep);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->k_used, c.k);
    const NipalsFit ex = pls1_nipals_x(MatView::of(d.xs), VecView::of(d.ys), c.k, c.keep, true, gp.x_norm);
    EXPECT_GT(g->coef_bound, 0.0);
    EXPECT_LE((g->coef - ex.coef).cwiseAbs().maxCoeff(), g->coef_bound);
  }
}

// y orthogonal to X: no component, zero coefficients and bound, but a result.
TEST(GramFit, OrthogonalResponse) {
  Mat x(4, 2);
  x << 1, 1, -1, 1, 1, -1, -1, -1;
  Vec y(4);
  y << 1, -1, -1, 1;
  const GramP gp = gram_p_new(MatView::of(x), Par::Sequential, true);
  const auto g = pls1_nipals_gram(gp, VecView::of(y), 2, std::nullopt);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->k_used, 0u);
  EXPECT_EQ(g->coef, Vec::Zero(2));
  EXPECT_EQ(g->coef_bound, 0.0);
  EXPECT_THROW(pls1_nipals_gram(gp, VecView::of(Vec(Vec::Zero(3))), 1, std::nullopt), Panic);
}

// Exactly k components or none: on rank-2 data k = 2 fits, k = 3 is absent.
TEST(GramFit, EarlyStopIsAbsent) {
  const Mat base = random_matrix(30, 2, 3);
  Mat x(30, 4);
  x << base, base.col(0) + base.col(1), base.col(0) - 2.0 * base.col(1);
  x = x.rowwise() - x.colwise().mean();
  const Vec y = random_response(x, 4);
  const Vec yc = y.array() - y.mean();
  const GramP gp = gram_p_new(MatView::of(x), Par::Sequential, true);
  EXPECT_TRUE(pls1_nipals_gram(gp, VecView::of(yc), 2, std::nullopt).has_value());
  EXPECT_FALSE(pls1_nipals_gram(gp, VecView::of(yc), 3, std::nullopt).has_value());
}

// Two entries of equal magnitude at the edge of the keep set after the first
// component: the margin 0 is below 8 c_err, so the fit is unresolved.
TEST(GramFit, TieAtKeepEdgeIsUnresolved) {
  // Columns 3 and 4 are copies, so c holds equal entries there at every step.
  Mat x = random_matrix(12, 5, 6);
  x.col(4) = x.col(3);
  x = x.rowwise() - x.colwise().mean();
  const Vec y = random_response(x, 7);
  const Vec yc = y.array() - y.mean();
  const GramP gp = gram_p_new(MatView::of(x), Par::Sequential, true);
  int ties = 0;
  for (std::uint64_t keep = 1; keep < 5; ++keep) {
    // c after one component, from the explicit fit with the same keep.
    const NipalsFit f = pls1_nipals_x(MatView::of(x), VecView::of(yc), 1, keep, true, gp.x_norm);
    ASSERT_EQ(f.k_used, 1u);
    const double tt = f.T.col(0).squaredNorm();
    const Vec c = x.transpose() * yc - f.P.col(0) * (tt * f.Q[0]);
    // Rank of the tied pair among the magnitudes.
    int above = 0;
    for (int j = 0; j < 3; ++j) above += std::abs(c[j]) > std::abs(c[3]) ? 1 : 0;
    if (static_cast<std::uint64_t>(above) + 1 != keep) continue;
    ++ties;
    EXPECT_TRUE(pls1_nipals_gram(gp, VecView::of(yc), 1, keep).has_value());
    EXPECT_FALSE(pls1_nipals_gram(gp, VecView::of(yc), 2, keep).has_value());
  }
  EXPECT_EQ(ties, 1);
}

TEST(PowerBound, IdentityZeroAndState) {
  const Mat eye = Mat::Identity(4, 4);
  EXPECT_DOUBLE_EQ(power_bound(MatView::of(eye), 10.0), 2.0);  // min(F^2, 2h), h = 1
  EXPECT_EQ(power_bound(MatView::of(eye), 1.0), 1.0);
  EXPECT_EQ(power_bound(MatView::of(Mat(Mat::Zero(3, 3))), 5.0), 25.0);
  EXPECT_EQ(power_bound(MatView::of(eye), std::numeric_limits<double>::quiet_NaN()), 2.0);

  const Mat x = random_matrix(20, 5, 5);
  const Mat g = x.transpose() * x;
  const double lmax = Eigen::SelfAdjointEigenSolver<Mat>(g).eigenvalues().maxCoeff();
  const double b = power_bound(MatView::of(g), x.norm());
  EXPECT_GE(b, lmax);
  EXPECT_LE(b, x.squaredNorm() * (1 + 1e-15));

  const Vec y = Vec::Ones(20);
  const Mat ym = y;
  const GramPFitState st = gram_p_fit_state(MatView::of(x), MatView::of(ym), Par::Sequential);
  EXPECT_NEAR(st.y_norm, std::sqrt(20.0), 1e-14);
  EXPECT_FALSE(st.gram_p.sequential);
  EXPECT_TRUE(testing::same_bits(st.gram_p.gram, gram_p_new(MatView::of(x), Par::Sequential, true).gram));
}

// The gate of t't as written: with g = 0 for the first component the error
// m is the F^2 term alone, and tt below 8 m or 1e-12 is unresolved.
TEST(GramState, FloorGateFirstComponent) {
  const Mat x = Mat::Identity(3, 3);
  const GramP gp = gram_p_new(MatView::of(x), Par::Sequential, true);
  detail::GramFitState st = detail::gram_fit_state_new(gp, 1.0, 0.0);
  Vec r(3);
  r << 1, 0, 0;
  const double tt =
      detail::gram_dot_product(st, r, matvec(MatView::of(gp.gram), VecView::of(r), Par::Sequential));
  EXPECT_EQ(tt, 1.0);
  EXPECT_FALSE(detail::gram_floor_gate(st, 1, r, tt));
  EXPECT_EQ(st.r_err, 0.0);
  const double f2 = gp.x_norm * gp.x_norm;
  EXPECT_EQ(st.tt_err, 0.0 * ((1.0 + 1.0) + 0.0) + (((13.0 * 1.1102230246251565e-16) * f2) * 1.0) * 1.0);
  EXPECT_EQ(st.p_norm, 1.0);
  EXPECT_TRUE(detail::gram_floor_gate(st, 1, r, 1e-13));
  EXPECT_TRUE(detail::gram_floor_gate(st, 1, r, std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
}  // namespace vexlor::core
