// Random splits and the statistics over per-split correlations: training sizes, the draw
// order of the splits, the corrected t-test against SciPy, rho_hat, the permutation
// p-value rule, and the byte and batch rules.

#include "vexlor/core/split_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "split_reference.hpp"
#include "test_util.hpp"

namespace vexlor::core {
namespace {

using testing::error_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cases pin split_train_size to half the rows, rounded down, raised to k+2 and capped at n-3.
// For n=7 that is 3; for n=100, k=60 the half of 50 is raised to 62; for n=65, k=60 both bounds
// meet at 62. Extremes stay in range: n=2 gives 0, and n=k=UINT64_MAX gives n-3.
TEST(SplitTrainSize, HalfTheRowsWithinKPlus2AndNMinus3) {
  struct Case {
    std::uint64_t n, k, m;
  };
  for (const Case& c : std::vector<Case>{{10, 1, 5},
                                         {100, 1, 50},
                                         {100, 60, 62},
                                         {6, 1, 3},
                                         {7, 1, 3},
                                         {65, 60, 62},  // n = k + 5 gives m = k + 2
                                         {2, 1, 0},
                                         {0, 0, 0},
                                         {UINT64_MAX, UINT64_MAX, UINT64_MAX - 3}}) {
    EXPECT_EQ(split_train_size(c.n, c.k), c.m) << "n=" << c.n << " k=" << c.k;
  }
}

TEST(FisherZ, ClampsToFiniteValuesAndKeepsNaN) {
  EXPECT_EQ(fisher_z(0.0), 0.0);
  EXPECT_NEAR(fisher_z(0.5), std::atanh(0.5), 1e-15);
  EXPECT_NEAR(fisher_z(-0.3), std::atanh(-0.3), 1e-15);
  // A perfect correlation is clamped to 0.9999 first: z is about 4.95, never infinite.
  EXPECT_EQ(fisher_z(1.0), fisher_z(0.9999));
  EXPECT_NEAR(fisher_z(1.0), 4.951718, 1e-6);
  // The clamp is symmetric, so fisher_z stays an odd function at both bounds.
  EXPECT_NEAR(fisher_z(-1.0), -fisher_z(1.0), 1e-12);
  // NaN is passed through rather than clamped to either bound.
  EXPECT_TRUE(std::isnan(fisher_z(kNaN)));
}

TEST(MakeSplits, DrawsSubSeedsFirstThenOneSplitPerSeed) {
  ChaCha8Stream master = stream_from_u64(99);
  ChaCha8Stream replay = stream_from_u64(99);
  // With n=23 and k=2 each split's first part holds split_train_size(23, 2)=11 rows and the rest
  // holds the other 12.
  auto splits = make_splits(23, 2, 7, master);
  ASSERT_TRUE(splits.has_value());
  ASSERT_EQ(splits->size(), 7u);
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(replay, 7);
  // Exactly the sub-seeds were taken from the master stream.
  EXPECT_EQ(master.next_u64(), replay.next_u64());
  for (std::size_t i = 0; i < 7; ++i) {
    // Split i depends only on sub-seed i, so no split's draw shifts another's.
    EXPECT_EQ((*splits)[i], random_split_task(seeds[i], 23, 11)) << "split " << i;
    EXPECT_EQ((*splits)[i].first.size(), 11u);
    EXPECT_EQ((*splits)[i].rest.size(), 12u);
  }
  // The same splits from any pool.
  const auto again = testing::in_arena(3, [] {
    ChaCha8Stream m = stream_from_u64(99);
    return *make_splits(23, 2, 7, m);
  });
  EXPECT_EQ(again, *splits);
}

// n=k+4 is one row short of the n ≥ k+5 rule.
TEST(MakeSplits, TooFewRowsFailsBeforeAnyDraw) {
  for (std::uint64_t k : {1u, 5u}) {
    ChaCha8Stream master = stream_from_u64(3);
    auto splits = make_splits(k + 4, k, 10, master);
    ASSERT_FALSE(splits.has_value());
    EXPECT_EQ(error_text(splits.error()),
              "invalid_argument: invalid argument: n=" + std::to_string(k + 4) +
                  " too small for k=" + std::to_string(k) +
                  " under split methods (need n \u2265 k+5)");
    // A fresh stream of seed 3 gives the same next value, so the failing call drew nothing from
    // master.
    EXPECT_EQ(master.next_u64(), stream_from_u64(3).next_u64());
    EXPECT_TRUE(make_splits(k + 5, k, 2, master).has_value());
  }
  ChaCha8Stream master = stream_from_u64(3);
  // k=UINT64_MAX makes k+5 wrap, yet n=3 is still rejected.
  EXPECT_FALSE(make_splits(3, UINT64_MAX, 2, master).has_value());
}

// Each "ttest" case supplies the per-split correlations r and the two header counts passed to
// corrected_split_t_test. Its expect line holds the reference pvalue, t and rho.
TEST(CorrectedSplitTTest, MatchesScipyStudentT) {
  const auto cases = testing::split_reference_cases("ttest");
  EXPECT_EQ(cases.size(), 6u);
  for (const testing::ReferenceCase& c : cases) {
    const std::vector<double>& r = c.fields.at("r");
    const std::vector<double>& expect = c.fields.at("expect");  // pvalue, t, rho
    const CorrectedTTest t = corrected_split_t_test(r, c.counts.at(0), c.counts.at(1));
    // A relative tolerance plus 1e-15 absolute lets p-values near zero still match.
    EXPECT_NEAR(t.pvalue, expect[0], 1e-12 * std::fabs(expect[0]) + 1e-15) << c.name;
    EXPECT_NEAR(t.t, expect[1], 1e-12 * std::fabs(expect[1])) << c.name;
    EXPECT_NEAR(t.rho, expect[2], 1e-14) << c.name;
    // df is the number of splits minus one.
    EXPECT_EQ(t.df, static_cast<double>(r.size() - 1)) << c.name;
  }
}

TEST(CorrectedSplitTTest, DegenerateSpreads) {
  // Equal correlations: the standard error is floored at 1e-15.
  const std::vector<double> up(5, 0.2), down(5, -0.2), zero(5, 0.0);
  const CorrectedTTest a = corrected_split_t_test(up, 50, 50);
  // With five equal z the spread is zero, so t is the mean z divided by the 1e-15 floor.
  EXPECT_NEAR(a.t, fisher_z(0.2) / 1e-15, 1e-12 * a.t);
  EXPECT_LT(a.pvalue, 1e-50);
  // A negative mean gives p near 1, so the p-value is the upper tail.
  EXPECT_GT(corrected_split_t_test(down, 50, 50).pvalue, 1.0 - 1e-15);
  const CorrectedTTest z = corrected_split_t_test(zero, 50, 50);
  EXPECT_EQ(z.t, 0.0);
  // t=0 sits at the centre of the symmetric t distribution, so p is 0.5.
  EXPECT_EQ(z.pvalue, 0.5);
  EXPECT_EQ(z.rho, 0.0);
  // One split: no degree of freedom.
  const std::vector<double> one{0.4};
  const CorrectedTTest j1 = corrected_split_t_test(one, 10, 10);
  EXPECT_EQ(j1.df, 0.0);
  // With zero degrees of freedom the p-value is NaN rather than an error.
  EXPECT_TRUE(std::isnan(j1.pvalue));
  // Two splits: Student's t with one degree of freedom is the Cauchy distribution.
  const std::vector<double> two{0.3, 0.1};
  const CorrectedTTest j2 = corrected_split_t_test(two, 10, 10);
  EXPECT_NEAR(j2.pvalue, 0.5 - std::atan(j2.t) / std::numbers::pi, 1e-14);
}

// The cases give rho_hat as 1 minus the sample variance of the Fisher z values times (held-out
// size - 3). With a size of 10 the factor is 7. A size of 3 gives nullopt, and a result below zero
// is clamped to 0.
TEST(EstimateRhoHat, VarianceOfZAgainstHeldOutSize) {
  const std::vector<double> equal(6, 0.3);
  EXPECT_EQ(estimate_rho_hat(equal, 4), 1.0);
  EXPECT_EQ(estimate_rho_hat(equal, 3), std::nullopt);
  const std::vector<double> spread{0.9, -0.9, 0.5, -0.5};
  EXPECT_EQ(estimate_rho_hat(spread, 100), 0.0);  // clamped from below
  const std::vector<double> r{0.2, 0.3, 0.25};
  const double z1 = fisher_z(0.2), z2 = fisher_z(0.3), z3 = fisher_z(0.25);
  const double mean = (z1 + z2 + z3) / 3.0;
  const double var =
      ((z1 - mean) * (z1 - mean) + (z2 - mean) * (z2 - mean) + (z3 - mean) * (z3 - mean)) / 2.0;
  EXPECT_NEAR(*estimate_rho_hat(r, 10), 1.0 - var * 7.0, 1e-15);
  const std::vector<double> one{0.4};
  ASSERT_TRUE(estimate_rho_hat(one, 10).has_value());
  EXPECT_TRUE(std::isnan(*estimate_rho_hat(one, 10)));  // 0/0 is not clamped away
}

TEST(CheckSplitTestCounts, SplitsThenPermutations) {
  // An empty string means the counts were accepted.
  auto text = [](Status s) { return s ? std::string() : error_text(s.error()); };
  EXPECT_EQ(text(check_split_test_counts(true, 0, 1)),
            "invalid_argument: invalid argument: n_splits must be \u2265 2, got 1");
  // The split count is checked before the permutation count.
  EXPECT_EQ(text(check_split_test_counts(true, 0, 2)),
            "invalid_argument: invalid argument: n_perm must be \u2265 1, got 0");
  // A false first argument skips the n_perm check.
  EXPECT_EQ(text(check_split_test_counts(false, 0, 2)), "");
  EXPECT_EQ(text(check_split_test_counts(true, 1, 2)), "");
}

// Entry 0 is the observed statistic and the rest are permutations. p = (1 + extreme)/(n_perm + 1),
// where ties and non-finite values count as extreme. Example: 0.5 against {0.1, 0.2, NaN, inf,
// -inf} counts 3, so p = 4/6.
TEST(PermutationPvalue, CountsTiesAndNonFiniteAsExtreme) {
  struct Case {
    std::vector<double> stats;
    double expected;
  };
  const std::vector<Case> cases{
      {{0.5, 0.4}, 0.5},  // n_perm = 1, permutation below
      {{0.5, 0.5}, 1.0},  // ties count
      {{0.5, 0.6}, 1.0},
      {{0.5, 0.1, 0.2, kNaN, kInf, -kInf}, 4.0 / 6.0},
      // A failed observed statistic: every permutation counts, so p = 1.
      {{kNaN, 0.1, 0.2, 0.3}, 1.0},
      {{kInf, 0.1, 0.2}, 1.0},
      {{0.3, 0.1, 0.2, 0.0}, 0.25},
  };
  for (const Case& c : cases) EXPECT_EQ(permutation_pvalue(c.stats), c.expected);
}

// Missing trailing entries of shorter vectors count as zero. The third mean is (1+0)/2=0.5 and the
// second is (1+5)/2=3.
TEST(MeanOfVectors, ElementWiseOverShorterVectors) {
  const std::vector<Vec> vs{Vec::Constant(3, 1.0), (Vec(2) << 3.0, 5.0).finished()};
  const Vec m = mean_of_vectors(3, vs);
  EXPECT_EQ(m, (Vec(3) << 2.0, 3.0, 0.5).finished());
  // No vectors gives 0/0, so every entry is NaN.
  const Vec empty = mean_of_vectors(2, {});
  EXPECT_TRUE(std::isnan(empty[0]) && std::isnan(empty[1]));
  // A vector longer than the requested size panics.
  EXPECT_THROW(mean_of_vectors(1, vs), Panic);
}

// The first split's 9 and 1 rows round up to 16 and 8. At 8 bytes each per unit of the second
// argument, that split sets the size.
TEST(SplitRowsBytes, LargestSplitAtEightRowGranularity) {
  const std::vector<RowSplit> splits{{{0, 1, 2, 3, 4, 5, 6, 7, 8}, {9}}, {{0}, {1, 2}}};
  EXPECT_EQ(split_rows_bytes(splits, 1), 192u);  // 8 * 16 + 8 * 8
  EXPECT_EQ(split_rows_bytes(splits, 3), 576u);
  EXPECT_EQ(split_rows_bytes({}, 3), 0u);
  // A product too large for 64 bits saturates at UINT64_MAX.
  EXPECT_EQ(split_rows_bytes(splits, UINT64_MAX / 4), UINT64_MAX);
}

// The cases switch at a product of the first three arguments of 1,000,000. Below it the fourth
// argument comes back, at or above it the fifth. 1000·1000·1 and 500·1000·2 both reach the
// threshold, and an overflowing product counts as large.
TEST(SplitColumnWidth, ThreadsOnlyForLargeFits) {
  EXPECT_EQ(split_column_width(1000, 999, 1, 1001, 4), 1001u);  // 999,000 multiply-adds
  EXPECT_EQ(split_column_width(1000, 1000, 1, 1001, 4), 4u);
  EXPECT_EQ(split_column_width(500, 1000, 2, 7, 3), 3u);
  EXPECT_EQ(split_column_width(UINT64_MAX, 2, 2, 5, 1), 1u);
}

// The result is the power of two that puts the largest finite magnitude in [1, 2): 3.0 · 0.5 =
// 1.5. NaN is ignored.
TEST(ResponsePrescale, BringsTheLargestMagnitudeIntoOneTwo) {
  const std::vector<double> a{0.75, -3.0, kNaN}, zero{0.0, 0.0}, tiny{5e-324};
  EXPECT_EQ(response_prescale(VecView::contiguous(a.data(), a.size())), 0.5);
  // All-zero, empty and smallest-subnormal inputs all get the cap 2^1022.
  EXPECT_EQ(response_prescale(VecView::contiguous(zero.data(), zero.size())), 0x1p1022);
  EXPECT_EQ(response_prescale(VecView::contiguous(nullptr, 0)), 0x1p1022);
  EXPECT_EQ(response_prescale(VecView::contiguous(tiny.data(), 1)), 0x1p1022);
}

}  // namespace
}  // namespace vexlor::core
