// The e route: its split sizes and the one split it draws, the floors of its variances, a
// strong signal, and its failures.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "confirmatory_design.hpp"
#include "test_util.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

using testing::design;
using testing::error_text;
using testing::same_bits;

TEST(ERoute, SplitSizesAndTheOneSplitDrawn) {
  struct Case {
    std::uint64_t n, k, m;
  };
  for (const Case& c : std::vector<Case>{{10, 1, 5}, {6, 1, 3}, {9, 4, 6}, {40, 3, 20}}) {
    const testing::Design d = design(c.n, 5, 3);
    EXPECT_EQ(split_train_size(c.n, c.k), c.m);
    ChaCha8Stream master = stream_from_u64(21);
    const auto out = run_e_test(d.xv(), d.yv(), c.k, std::nullopt, std::nullopt, master);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    EXPECT_LE(out->pvalue, 1.0);
    EXPECT_FALSE(out->rho_hat.has_value());
    // Exactly the draws of one split of n rows.
    ChaCha8Stream replay = stream_from_u64(21);
    random_split(c.n, c.m, replay);
    EXPECT_EQ(master.next_u64(), replay.next_u64()) << c.n;
  }
}

TEST(ERoute, ConstantResponseFloorsBothVariances) {
  // Nothing to fit and nothing to explain: both variances are floored at 1e-30 and both
  // sums are 0, so log E = 0 and p = 1.
  testing::Design d = design(20, 4, 5);
  std::fill(d.y.begin(), d.y.end(), 7.25);
  ChaCha8Stream master = stream_from_u64(3);
  const auto out = run_e_test(d.xv(), d.yv(), 2, d.wv(true), std::nullopt, master);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->statistic, 0.0);
  EXPECT_EQ(out->pvalue, 1.0);
}

TEST(ERoute, RowsOfWeightZeroTakeNoPart) {
  // The split that seed 5 draws for n = 30, k = 2 (m = 15), and weights 0 on all of one side
  // but the first rows of the other: no observation is left on that side, so no evidence
  // either way (E = 1).
  testing::Design d = design(30, 4, 6, 2.0);
  ChaCha8Stream replay = stream_from_u64(5);
  const RowSplit split = random_split(30, 15, replay);
  for (const auto* side : {&split.first, &split.rest}) {
    testing::Design z = d;
    for (std::uint64_t r : *side) z.w[r] = 0.0;
    ChaCha8Stream master = stream_from_u64(5);
    const auto out = run_e_test(z.xv(), z.yv(), 2, z.wv(true), std::nullopt, master);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->statistic, 0.0);
    EXPECT_EQ(out->pvalue, 1.0);
  }
  // Rows of weight 0 on both sides: the same E as the split without them, whatever they
  // hold.
  testing::Design z = d;
  for (std::size_t i = 0; i < 30; i += 3) z.w[i] = 0.0;
  ChaCha8Stream master = stream_from_u64(5);
  const auto base = run_e_test(z.xv(), z.yv(), 2, z.wv(true), std::nullopt, master);
  for (std::size_t i = 0; i < 30; i += 3) {
    z.y[i] = 1e6;
    z.x[i * 4] = -1e5;
  }
  master = stream_from_u64(5);
  const auto moved = run_e_test(z.xv(), z.yv(), 2, z.wv(true), std::nullopt, master);
  ASSERT_TRUE(base.has_value() && moved.has_value());
  EXPECT_NE(base->statistic, 0.0);
  EXPECT_NEAR(moved->statistic, base->statistic, 1e-12 * std::fabs(base->statistic));
}

TEST(ERoute, StrongSignalGivesTheReciprocalOfE) {
  for (bool weighted : {false, true}) {
    const testing::Design d = design(60, 6, 8, 4.0);
    ChaCha8Stream master = stream_from_u64(4);
    const auto out = run_e_test(d.xv(), d.yv(), 2, d.wv(weighted), 3, master);
    ASSERT_TRUE(out.has_value());
    EXPECT_GT(out->statistic, 20.0);
    EXPECT_NEAR(out->pvalue, std::exp(-out->statistic), 1e-14 * out->pvalue);
  }
}

TEST(ERoute, SameSeedSameResult) {
  const testing::Design d = design(30, 5, 9);
  auto run = [&](std::uint64_t seed) {
    ChaCha8Stream master = stream_from_u64(seed);
    return *run_e_test(d.xv(), d.yv(), 2, d.wv(true), std::nullopt, master);
  };
  const RouteResult a = run(11), b = run(11), c = run(12);
  EXPECT_TRUE(same_bits(a.statistic, b.statistic) && same_bits(a.pvalue, b.pvalue));
  EXPECT_FALSE(same_bits(a.statistic, c.statistic));
}

TEST(ERoute, Failures) {
  ChaCha8Stream master = stream_from_u64(1);
  const testing::Design small = design(6, 3, 1);
  const auto few = run_e_test(small.xv(), small.yv(), 2, std::nullopt, std::nullopt, master);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(error_text(few.error()),
            "invalid_argument: invalid argument: n=6 too small for k=2 under split methods (need "
            "n \u2265 k+5)");
  EXPECT_EQ(master.next_u64(), stream_from_u64(1).next_u64());  // nothing drawn

  const testing::Design wild = testing::overflowing_design(12, 4);
  const auto overflow = run_e_test(wild.xv(), wild.yv(), 1, std::nullopt, std::nullopt, master);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(error_text(overflow.error()), "non_finite_input: non-finite values in input");
}

}  // namespace
}  // namespace vexlor::core
