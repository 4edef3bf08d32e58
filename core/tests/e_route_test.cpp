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

// The rows of d whose weight is not 0, in order.
testing::Design observed_rows(const testing::Design& d) {
  testing::Design s{0, d.p, {}, {}, {}};
  for (std::size_t i = 0; i < d.n; ++i) {
    if (d.w[i] == 0.0) continue;
    ++s.n;
    s.x.insert(s.x.end(), d.x.begin() + static_cast<std::ptrdiff_t>(i * d.p),
               d.x.begin() + static_cast<std::ptrdiff_t>((i + 1) * d.p));
    s.y.push_back(d.y[i]);
    s.w.push_back(d.w[i]);
  }
  return s;
}

TEST(ERoute, RowsOfWeightZeroTakeNoPart) {
  // The split is drawn over the rows of positive weight: the call gives the bits of the
  // same call on those rows alone, whatever the others hold. Among the cases, every row of
  // one side of the split that seed 5 draws for 30 rows, and 12 x 3 with three rows of
  // weight 0, where the training side once kept too few rows for k and its fit
  // interpolated them (log E near -1e32).
  struct Case {
    std::uint64_t n, p, k, seed;
    std::vector<std::size_t> zeros;
  };
  ChaCha8Stream replay = stream_from_u64(5);
  const RowSplit split30 = random_split(30, 15, replay);
  std::vector<std::size_t> one_side(split30.first.begin(), split30.first.end());
  std::vector<std::size_t> every_third;
  for (std::size_t i = 0; i < 30; i += 3) every_third.push_back(i);
  const std::vector<Case> cases{{30, 4, 2, 5, one_side},
                                {30, 4, 2, 5, every_third},
                                {12, 3, 2, 2, {0, 5, 10}},
                                {12, 3, 3, 2, {0, 5, 10}},
                                {12, 3, 3, 2, {9, 10, 11}}};
  for (const Case& c : cases) {
    testing::Design d = design(c.n, c.p, 6, 2.0);
    for (std::size_t r : c.zeros) {
      d.w[r] = 0.0;
      d.y[r] = 1e6;
      d.x[r * c.p] = -1e5;
    }
    const testing::Design s = observed_rows(d);
    ChaCha8Stream master = stream_from_u64(c.seed);
    const auto got = run_e_test(d.xv(), d.yv(), c.k, d.wv(true), std::nullopt, master);
    master = stream_from_u64(c.seed);
    const auto want = run_e_test(s.xv(), s.yv(), c.k, s.wv(true), std::nullopt, master);
    ASSERT_TRUE(got.has_value() && want.has_value()) << c.n << " " << c.k;
    EXPECT_TRUE(same_bits(got->statistic, want->statistic)) << c.n << " " << c.k;
    EXPECT_TRUE(same_bits(got->pvalue, want->pvalue));
    // Far from the 1e-30 floor of the training variance.
    EXPECT_LT(std::fabs(got->statistic), 1e12) << c.n << " " << c.k;

    // Nor does an affine change of y or of a column move it beyond rounding.
    testing::Design t = d;
    for (std::size_t i = 0; i < c.n; ++i) {
      t.y[i] = -3.0 * t.y[i] + 41.0;
      t.x[i * c.p + 1] = 0.01 * t.x[i * c.p + 1] - 5.0;
    }
    master = stream_from_u64(c.seed);
    const auto moved = run_e_test(t.xv(), t.yv(), c.k, t.wv(true), std::nullopt, master);
    ASSERT_TRUE(moved.has_value());
    EXPECT_NEAR(moved->statistic, got->statistic, 1e-9 * (1.0 + std::fabs(got->statistic)));
  }

  // Too few rows of positive weight for the split: the size error, with their count.
  testing::Design few = design(12, 3, 6);
  for (std::size_t i = 0; i < 6; ++i) few.w[i] = 0.0;
  ChaCha8Stream master = stream_from_u64(1);
  const auto refused = run_e_test(few.xv(), few.yv(), 2, few.wv(true), std::nullopt, master);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()),
            "invalid_argument: invalid argument: n=6 too small for k=2 under split methods (need "
            "n \u2265 k+5)");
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
