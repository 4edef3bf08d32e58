// The summary of fold scores and the choice rules r2_max and r2_se.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vexlor/core/cross_validation.hpp"

namespace vexlor::core {
namespace {

// Rows stand for folds and columns for keys; these two values let the cases feed scores that must
// be left out of every mean.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Rows = std::vector<std::vector<double>>;

TEST(SummarizeCvScores, WorkedExampleOfMeansAndStandardErrors) {
  const Rows rows = {{0.50, 0.55}, {0.52, 0.57}, {0.48, 0.53}};
  const std::vector<std::uint64_t> keys = {1, 2};
  for (bool one_se : {false, true}) {
    const CvSummary s = summarize_cv_scores(rows, keys, one_se);
    EXPECT_NEAR(s.mean.at(1), 0.50, 1e-15);
    EXPECT_NEAR(s.mean.at(2), 0.55, 1e-15);
    // The spread is the sample deviation over the square root of the fold count: deviations 0,
    // +0.02 and -0.02 give sqrt(0.0008 / 2) = 0.02, then 0.02 / sqrt(3) ≈ 0.011547.
    EXPECT_NEAR(s.standard_error.at(1), 0.02 / std::sqrt(3.0), 1e-15);
    EXPECT_NEAR(s.standard_error.at(2), 0.02 / std::sqrt(3.0), 1e-15);
    // 0.50 < 0.55 - 0.011547: the one-SE rule also keeps 2.
    EXPECT_EQ(s.chosen, 2u) << "one_se " << one_se;
  }
}

// Means are given as one fold's scores, so the standard error comes from a
// second fold's offset: scores m - d and m + d give mean m, se d.
Rows rows_of(const std::vector<double>& means, const std::vector<double>& spreads) {
  Rows rows(2, std::vector<double>(means.size()));
  for (std::size_t c = 0; c < means.size(); ++c) {
    rows[0][c] = means[c] - spreads[c];
    rows[1][c] = means[c] + spreads[c];
  }
  return rows;
}

TEST(SummarizeCvScores, ChoiceRules) {
  struct Case {
    const char* what;
    Rows rows;
    std::vector<std::uint64_t> keys;
    std::uint64_t r2_max, r2_se;
  };
  // Each case's one-SE key is the smallest key whose mean reaches the best mean less that best
  // key's standard error. In the second case the best is 0.80 with se 0.11, so the threshold is
  // 0.69, and key 1 at 0.70 wins although key 2 sits below it. In the keep grid, 0.83 - 0.04 =
  // 0.79 is first reached by key 2 at 0.80.
  const std::vector<Case> cases = {
      {"equal best means move to the larger key",
       rows_of({0.1, 0.5, 0.5, 0.2}, {0.0, 0.0, 0.0, 0.0}),
       {1, 2, 3, 4},
       3,
       2},
      {"a smaller key within one SE wins even past a key below the threshold",
       rows_of({0.70, 0.40, 0.78, 0.80}, {0.0, 0.0, 0.0, 0.11}),
       {1, 2, 3, 4},
       4,
       1},
      {"all-NaN keys are never chosen", {{kNaN, 0.3, kNaN}, {kNaN, 0.5, kNaN}}, {1, 2, 3}, 2, 2},
      {"no finite mean at all chooses the first key", {{kNaN, kInf}, {-kInf, kNaN}}, {4, 8}, 4, 4},
      {"keep grid: the smallest keep reaching best - se",
       rows_of({0.50, 0.80, 0.82, 0.83}, {0.01, 0.01, 0.01, 0.04}),
       {1, 2, 4, 8},
       8,
       2},
  };
  // false asks for the plain maximum (r2_max) and true for the one-SE rule (r2_se).
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_cv_scores(c.rows, c.keys, false).chosen, c.r2_max) << c.what;
    EXPECT_EQ(summarize_cv_scores(c.rows, c.keys, true).chosen, c.r2_se) << c.what;
  }
}

TEST(SummarizeCvScores, NonFiniteScoresAreLeftOut) {
  const Rows rows = {{0.4, kNaN, kNaN}, {0.6, kInf, kNaN}, {kNaN, 0.7, kNaN}};
  const std::vector<std::uint64_t> keys = {1, 2, 3};
  const CvSummary s = summarize_cv_scores(rows, keys, true);
  EXPECT_DOUBLE_EQ(s.mean.at(1), 0.5);
  // Only 0.4 and 0.6 are finite for key 1: deviations ±0.1 give 0.02 over one degree of freedom.
  EXPECT_DOUBLE_EQ(s.standard_error.at(1), std::sqrt(0.02) / std::sqrt(2.0));
  // One finite score: that score, standard error 0.
  EXPECT_DOUBLE_EQ(s.mean.at(2), 0.7);
  EXPECT_EQ(s.standard_error.at(2), 0.0);
  EXPECT_TRUE(std::isnan(s.mean.at(3)));
  EXPECT_TRUE(std::isnan(s.standard_error.at(3)));
  // A zero standard error leaves no room below the best: 0.5 < 0.7 - 0.
  EXPECT_EQ(s.chosen, 2u);
  // Key 2's lone finite score, 0.7, is also the highest mean, so both rules agree.
  EXPECT_EQ(summarize_cv_scores(rows, keys, false).chosen, 2u);
}

TEST(SummarizeCvScores, BrokenInputsPanic) {
  // The second fold is short by one score, and an empty key list is refused too.
  const Rows rows = {{0.1, 0.2}, {0.3}};
  const std::vector<std::uint64_t> keys = {1, 2};
  EXPECT_THROW(summarize_cv_scores(rows, keys, false), Panic);
  EXPECT_THROW(summarize_cv_scores(rows, std::vector<std::uint64_t>{}, false), Panic);
}

}  // namespace
}  // namespace vexlor::core
