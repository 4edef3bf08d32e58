// The cross-validation of keep and its driver against NumPy references on the
// same folds, the keep grid, and independence of threads and budget.

#include "vexlor/core/find_keep.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cv_reference.hpp"
#include "find_keep/keep_cv_fold.hpp"
#include "fit_test_util.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::CvRefCase;

// Absolute tolerance for keep scores and standard errors against the reference values.
constexpr double kTol = 1e-9;

// The grid doubles from 1 while the value stays below p, then ends with p itself. So p = 8 ends on
// 8 with no repeat, and p = 10 gives 1, 2, 4, 8, 10.
TEST(KeepGridDoubling, PowersOfTwoBelowPThenP) {
  using Grid = std::vector<std::uint64_t>;
  EXPECT_EQ(keep_grid_doubling(1), (Grid{1}));
  EXPECT_EQ(keep_grid_doubling(2), (Grid{1, 2}));
  EXPECT_EQ(keep_grid_doubling(8), (Grid{1, 2, 4, 8}));
  EXPECT_EQ(keep_grid_doubling(9), (Grid{1, 2, 4, 8, 9}));
  EXPECT_EQ(keep_grid_doubling(10), (Grid{1, 2, 4, 8, 10}));
  // The doubling stops at 2^63 without wrapping around.
  const Grid top = keep_grid_doubling(UINT64_MAX);
  ASSERT_EQ(top.size(), 65u);
  EXPECT_EQ(top[63], std::uint64_t{1} << 63);
  EXPECT_EQ(top[64], UINT64_MAX);
}

TEST(KeepCvFold, BothPassesMatchTheReferenceFoldScores) {
  for (const CvRefCase& c : testing::cv_reference_of("keep")) {
    SCOPED_TRACE(c.name);
    const detail::CvFolds folds = testing::folds_of(c);
    const std::optional<Vec> w = testing::unit_weights_of(c);
    // The context carries the case's fixed k, and its keep grid serves as the keys.
    const detail::KeepCvContext ctx{c.x_view(), VecView::of(c.y), view_of(w), &folds, c.k, c.keys};
    const std::size_t first_pass_values = testing::expect_reference_fold_scores(
        c, [&](std::uint64_t f, std::span<const std::uint64_t> cols, detail::CvPass pass) {
          return detail::keep_cv_fold(ctx, f, cols, pass);
        });
    // The offset column leaves every fold to the refill. Otherwise the first pass yields one value
    // per fold and keep value.
    if (c.name == "keep_offset_column") {
      EXPECT_EQ(first_pass_values, 0u);
    } else {
      EXPECT_EQ(first_pass_values, c.v * c.keys.size());
    }
  }
}

TEST(FindKeepOptimal, MatchesTheReference) {
  for (const CvRefCase& c : testing::cv_reference_of("keep")) {
    SCOPED_TRACE(c.name);
    // Seed and fold count come from the reference, and the expected keep is its one-standard-error
    // choice.
    const FindKeepOptimalOpts opts{.seed = c.seed, .n_folds = c.n_folds, .verbose = false};
    auto out = find_keep_optimal(c.x_view(), VecView::of(c.y), c.k, c.w_view(), opts);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->keep_grid, c.keys);
    EXPECT_EQ(out->keep_star, c.choice_se);
    EXPECT_EQ(out->k, c.k);
    EXPECT_EQ(out->seed, c.seed);
    ASSERT_EQ(out->cv_scores.size(), c.keys.size());
    ASSERT_EQ(out->cv_scores_se.size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_NEAR(out->cv_scores.at(c.keys[i]), c.mean[Eigen::Index(i)], kTol);
      EXPECT_NEAR(out->cv_scores_se.at(c.keys[i]), c.se[Eigen::Index(i)], kTol);
    }
    // With weights, n_eff is (sum w)^2 / sum w^2, so weights 1, 2, 3 give 36 / 14 ≈ 2.571. Without
    // weights it is the row count.
    const double n_eff = c.w ? c.w->sum() * c.w->sum() / c.w->squaredNorm() : double(c.n);
    // The tolerance is relative to n_eff.
    EXPECT_NEAR(out->n_eff, n_eff, 1e-12 * n_eff);
  }
}

TEST(FindKeepOptimal, ConstantYHasNoComponent) {
  const Mat x = testing::random_matrix(20, 6, 3);
  const Vec y = Vec::Constant(20, -1.5);
  // Constant y: no grid, no scores and keep_star 0, while the seed is still echoed and n_eff is
  // the row count of 20.
  auto out = find_keep_optimal(MatView::of(x), VecView::of(y), 2, std::nullopt, {.seed = 8});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->keep_star, 0u);
  EXPECT_TRUE(out->keep_grid.empty());
  EXPECT_TRUE(out->cv_scores.empty() && out->cv_scores_se.empty());
  EXPECT_EQ(out->seed, 8u);
  EXPECT_EQ(out->n_eff, 20.0);
}

// Compares the choice, the grid and both score maps bit for bit. n_eff and seed are left out.
bool same(const FindKeepOptimalOutput& a, const FindKeepOptimalOutput& b) {
  return a.keep_star == b.keep_star && a.keep_grid == b.keep_grid &&
         testing::same_scores(a.cv_scores, b.cv_scores) &&
         testing::same_scores(a.cv_scores_se, b.cv_scores_se);
}

TEST(FindKeepOptimal, SameBitsForEveryThreadCountAndBudget) {
  // Weighted; once with a column that sends every fold to the refill.
  for (bool refill : {false, true}) {
    SCOPED_TRACE(refill ? "refill" : "first pass");
    const std::size_t n = 300, p = 20;
    Mat x = testing::random_matrix(n, p, 23);
    if (refill) x.col(3).array() += 1e6;
    const Vec y = testing::random_response(x, 24);
    Vec w(static_cast<Eigen::Index>(n));
    // Weights cycle through 1, 2 and 3.
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = 1.0 + double(i % 3);
    auto run = [&] {
      auto out = find_keep_optimal(MatView::of(x), VecView::of(y), 3, VecView::of(w), {.seed = 5});
      EXPECT_TRUE(out);
      return out ? *out : FindKeepOptimalOutput{};
    };
    const FindKeepOptimalOutput base = run();
    // p = 20 gives the grid 1, 2, 4, 8, 16, 20, which is six keys.
    ASSERT_EQ(base.cv_scores.size(), 6u);
    for (const char* budget : {static_cast<const char*>(nullptr), "0", "1K"}) {
      testing::ScopedBudget scoped(budget);
      for (int threads : {0, 1, 2, 3}) {
        const FindKeepOptimalOutput out = threads == 0 ? run() : testing::in_arena(threads, run);
        EXPECT_TRUE(same(out, base))
            << threads << " threads, budget " << (budget ? budget : "default");
      }
    }
  }
}

// Folds in parallel, each running its fits' and predictions' 8-way products:
// nested work finishes and agrees at every thread count.
TEST(FindKeepOptimal, NestedParallelWorkAgreesAcrossThreadCounts) {
  // 2000 rows, 64 columns and k = 8. Runs in arenas of 1 to 3 threads must reproduce the result
  // computed outside any arena.
  const std::size_t n = 2000, p = 64;
  const Mat x = testing::random_matrix(n, p, 31, 0.5);
  const Vec y = testing::random_response(x, 32);
  auto run = [&] {
    auto out = find_keep_optimal(MatView::of(x), VecView::of(y), 8, std::nullopt, {.seed = 3});
    EXPECT_TRUE(out);
    return out ? *out : FindKeepOptimalOutput{};
  };
  const FindKeepOptimalOutput base = run();
  for (int threads : {1, 2, 3}) {
    EXPECT_TRUE(same(testing::in_arena(threads, run), base)) << threads << " threads";
  }
}

}  // namespace
}  // namespace vexlor::core
