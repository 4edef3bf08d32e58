/*
 * Tests two helpers. select_keep_and_normalize keeps the keep largest magnitudes, zeroes the rest
 * and scales to unit norm, returning false when the kept norm is below the floor. kept_norm
 * returns that norm and the margin from the smallest kept magnitude to the largest dropped one.
 */
#include "vexlor/core/keep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vexlor::core {
namespace {

// In the first case keep 2 keeps -5 and 5, whose norm is √50, so each becomes ±1/√2, which is r.
TEST(SelectKeepAndNormalize, KeepOrderAndTies) {
  const double r = 1.0 / std::sqrt(2.0);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Vec w;
    std::uint64_t keep;
    Vec want;
  } cases[] = {
      {Vec{{3, -5, 5, 1}}, 2, Vec{{0, -r, r, 0}}},
      {Vec{{2, -2, 2}}, 1, Vec{{1, 0, 0}}},        // tie -> smaller index
      {Vec{{-0.0, 0.0, 3}}, 2, Vec{{-0.0, 0, 1}}},  // +0 == -0
      {Vec{{3, 4}}, 5, Vec{{0.6, 0.8}}},           // keep >= len: only normalised
      {Vec{{1, inf, 2}}, 1, Vec{{0, std::nan(""), 0}}},
  };
  for (const auto& c : cases) {
    Vec w = c.w;
    EXPECT_TRUE(select_keep_and_normalize(w, c.keep, 1e-14));
    for (Eigen::Index i = 0; i < w.size(); ++i) {
      if (std::isnan(c.want(i))) {
        EXPECT_TRUE(std::isnan(w(i)));
      } else {
        EXPECT_NEAR(w(i), c.want(i), 1e-15);
        // EXPECT_NEAR alone cannot tell a dropped entry from a tiny kept one, so this checks the
        // zero pattern too.
        EXPECT_EQ(c.want(i) == 0.0, w(i) == 0.0);
      }
    }
  }
}

TEST(SelectKeepAndNormalize, BelowTheFloor) {
  Vec z = Vec::Zero(4);
  EXPECT_FALSE(select_keep_and_normalize(z, 2, 1e-14));
  Vec w{{1, 2, 3}};
  // keep 0 drops every entry, so the norm is 0, below the floor, and w stays all zeros.
  EXPECT_FALSE(select_keep_and_normalize(w, 0, 1e-14));
  EXPECT_EQ(w, Vec(Vec::Zero(3)));
  Vec e{{3, 4}};
  EXPECT_TRUE(select_keep_and_normalize(e, 2, 5.0));  // norm equal to the floor goes on
  Vec small{{3, 4}};
  EXPECT_FALSE(select_keep_and_normalize(small, 2, 5.5));
  EXPECT_EQ(small, (Vec{{3, 4}}));  // not rescaled
}

TEST(KeptNorm, NormAndMargin) {
  const std::vector<double> v{3, -4, 1};
  auto [n2, m2] = kept_norm(v, 2);
  EXPECT_EQ(n2, 5.0);
  // Kept magnitudes are 4 and 3 and the first dropped one is 1, so the margin is 3 - 1 = 2.
  EXPECT_EQ(m2, 2.0);
  auto [na, ma] = kept_norm(v, std::nullopt);
  EXPECT_DOUBLE_EQ(na, std::sqrt(26.0));
  EXPECT_EQ(ma, std::numeric_limits<double>::infinity());
  auto [n0, m0] = kept_norm(v, 0);
  EXPECT_EQ(n0, 0.0);
  // EXPECT_EQ treats +0 and -0 as equal, so the sign is checked separately.
  EXPECT_TRUE(std::signbit(n0));
  EXPECT_EQ(m0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(kept_norm(v, 3).second, std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace vexlor::core
