// pls1_perm_alpha: the argument and Gram-matrix checks in their order, and
// the per-column outcomes.

#include "vexlor/core/perm_alpha.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

using testing::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The comma initialiser fills row by row, so gram2(a, b, c, d) puts b at gram[0, 1] and c at
// gram[1, 0]. In the symmetry case, gram[1, 0] = -1 and gram[0, 1] = 0 differ by 1.
Mat gram2(double a, double b, double c, double d) {
  Mat g(2, 2);
  g << a, b, c, d;
  return g;
}

// Several cases carry later faults too, which fixes the order of the checks. k comes first, ahead
// of n_features = 0, a 3-row Y and a NaN. n_features is checked before squareness, squareness
// before Y's rows, and the 1 x 1 size check before a NaN in it. NaN in gram is checked before NaN
// in Y. A negative diagonal is reported ahead of the 5 versus -1 asymmetry. Then come symmetry,
// Cauchy-Schwarz, trace and row sums. n_features of 2^53 passes and 2^53 + 1 fails.
TEST(PermAlpha, ChecksFireInOrderWithTheirKindsAndTexts) {
  const Mat valid = gram2(1, -1, -1, 1);  // x = (1, -1), one centred standardised column
  const Mat y2 = Mat::Constant(2, 3, 1.0);
  struct Case {
    const char* what;
    Mat gram;
    Mat y;
    std::uint64_t k, n_features;
    std::string_view code;
    std::string message;  // empty: accepted
  };
  const std::string nonfinite = "non-finite values in input";
  // The valid gram has trace 2 = n x n_features = 2 x 1, so equality passes. gram2(2, -2, -2, 2)
  // keeps symmetry, zero row sums and |-2| = sqrt(2 x 2), so only its trace 4 > 2 fails.
  const std::vector<Case> cases = {
      {"valid", valid, y2, 1, 1, "", ""},
      {"k = 0 first", gram2(1, 0, 2, kNaN), Mat(3, 1), 0, 0, "invalid_argument",
       "invalid argument: k must be >= 1"},
      {"k = 2", valid, y2, 2, 0, "invalid_argument",
       "invalid argument: pls1_perm_alpha supports k = 1 only, got k = 2"},
      {"n_features = 0", Mat(2, 3), y2, 1, 0, "invalid_argument",
       "invalid argument: n_features must be >= 1"},
      {"n_features = 2^53 + 1", Mat(2, 3), y2, 1, kMaxPermAlphaFeatures + 1, "invalid_argument",
       "invalid argument: n_features must be <= 9007199254740992, got 9007199254740993"},
      {"n_features = 2^53", valid, y2, 1, kMaxPermAlphaFeatures, "", ""},
      {"not square", Mat(2, 3), Mat(5, 1), 1, 1, "shape_mismatch",
       "shape mismatch: gram must be square, got 2 x 3"},
      {"Y rows", valid, Mat(3, 1), 1, 1, "shape_mismatch", "shape mismatch: Y has 3 rows, gram is 2 x 2"},
      {"1 x 1", Mat::Constant(1, 1, kNaN), Mat(1, 1), 1, 1, "k_exceeds_max", "k=1 exceeds maximum 0"},
      {"NaN in gram", gram2(-1, 2, 3, kNaN), y2, 1, 1, "non_finite_input", nonfinite},
      {"NaN in Y after a clean gram", valid, Mat::Constant(2, 1, kNaN), 1, 1, "non_finite_input", nonfinite},
      {"negative diagonal before symmetry", gram2(1, 5, -1, -0.5), y2, 1, 1, "invalid_input",
       "invalid input: gram[1, 1] = -0.5 is negative; the diagonal of a Gram matrix is a sum of squares"},
      {"symmetry", gram2(1, 0, -1, 1), y2, 1, 1, "invalid_input",
       "invalid input: gram is not symmetric: gram[1, 0] and gram[0, 1] differ by 1, more than the "
       "rounding of a Gram matrix allows (0.000000000000003552713678800501)"},
      {"Cauchy-Schwarz", gram2(1, 2, 2, 1), y2, 1, 1, "invalid_input",
       "invalid input: |gram[1, 0]| = 2 exceeds sqrt(gram[1, 1] * gram[0, 0]) = 1 by more than the "
       "rounding of a Gram matrix allows (bound 1.0000000000000036): gram is not the Gram matrix of "
       "real columns"},
      {"trace above n p", gram2(2, -2, -2, 2), y2, 1, 1, "invalid_input",
       "invalid input: trace(gram) = 4 exceeds n * n_features = 2 by more than rounding: the columns "
       "summed into gram have sums of squares above n, or n_features is smaller than the number of "
       "columns summed into gram"},
      {"trace below n p is fine", gram2(0.5, -0.5, -0.5, 0.5), y2, 1, 1, "", ""},
      {"rows of uncentred columns", gram2(1, 1, 1, 1), y2, 1, 1, "invalid_input",
       "invalid input: row 0 of gram sums to 2, more than rounding allows (0.0000000035527261132983767): "
       "gram must be the Gram matrix of centred columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = run_pls1_perm_alpha(MatView::of(c.gram), MatView::of(c.y), c.k, c.n_features);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is, when out holds
      // an error. error() is therefore never read from a success.
      EXPECT_TRUE(out.has_value()) << out.error().message();
      continue;
    }
    ASSERT_FALSE(out.has_value());
    // Both the code and the whole message text must match exactly.
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

struct Design {
  Mat xs;
  Mat gram;
};
// Standardises a random n x p matrix without weights and keeps the n x n matrix xs xs', which is
// the row Gram matrix run_pls1_perm_alpha takes.
Design design(std::size_t n, std::size_t p, std::uint64_t seed) {
  Design d;
  d.xs = standardize_weighted(MatView::of(testing::random_matrix(n, p, seed, 1.0)), std::nullopt).xs;
  d.gram = d.xs * d.xs.transpose();
  return d;
}

TEST(PermAlpha, ColumnOutcomes) {
  // x = (1, 0, -1) standardised; the last response is orthogonal to it.
  Mat xs(3, 1);
  // After centring, x = (1, 0, -1) has mean square 2/3, so dividing by sqrt(2/3) gives entries of
  // magnitude sqrt(1.5). The Gram matrix then has trace 3 = n x n_features and rows summing to
  // zero.
  xs << std::sqrt(1.5), 0.0, -std::sqrt(1.5);
  const Mat gram = xs * xs.transpose();
  Mat y(3, 4);
  y << 1, 0, 3, 1,  //
      2, 0, 3, -2,  //
      4, 0, 3, 1;
  // Column 3, (1, -2, 1), has product sqrt(1.5) - sqrt(1.5) = 0 with x. No component forms and the
  // column stays unresolved. Columns 1 and 2 also form none but count as resolved, with zero
  // alpha.
  const auto out = run_pls1_perm_alpha(MatView::of(gram), MatView::of(y), 1, 1);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->k_used, (std::vector<std::uint64_t>{1, 0, 0, 0}));
  EXPECT_EQ(out->resolved, (std::vector<std::uint8_t>{1, 1, 1, 0}));
  EXPECT_TRUE(out->alpha.col(1).isZero(0.0));  // zero column
  EXPECT_TRUE(out->alpha.col(2).isZero(0.0));  // constant column standardises to zeros
  EXPECT_TRUE(out->alpha.col(3).array().isNaN().all());  // nothing to fit: unresolved
  EXPECT_EQ(out->k, 1u);
  EXPECT_EQ(out->n_features, 1u);
}

TEST(PermAlpha, AllZeroGramAndNoColumns) {
  // An all-zero 3 x 3 gram passes every check, with trace 0 and row sums 0. Both columns then
  // resolve with zero alpha and no component.
  const auto zero = run_pls1_perm_alpha(MatView::of(Mat(Mat::Zero(3, 3))),
                                        MatView::of(Mat(testing::random_matrix(3, 2, 1))), 1, 5);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->alpha.isZero(0.0));
  EXPECT_EQ(zero->k_used, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(zero->resolved, (std::vector<std::uint8_t>{1, 1}));

  const Design d = design(6, 3, 2);
  // A Y with no columns still gives an alpha with one row per gram row, and empty per-column
  // vectors.
  const auto none = run_pls1_perm_alpha(MatView::of(d.gram), MatView::of(Mat(6, 0)), 1, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->alpha.rows(), 6);
  EXPECT_EQ(none->alpha.cols(), 0);
  EXPECT_TRUE(none->k_used.empty());
  EXPECT_TRUE(none->resolved.empty());
}

TEST(PermAlpha, SameBitsForEveryThreadCount) {
  const Design d = design(30, 12, 4);
  Mat y(30, 40);
  for (Eigen::Index j = 0; j < y.cols(); ++j) y.col(j) = testing::random_response(d.xs, 10 + j);
  const auto run = [&] { return *run_pls1_perm_alpha(MatView::of(d.gram), MatView::of(y), 1, 12); };
  const PermAlphaOutcome all = run();
  EXPECT_EQ(all.resolved, std::vector<std::uint8_t>(40, 1));
  // Runs with 1, 2 and 3 threads must reproduce the default run's alpha bit for bit and its k_used
  // exactly.
  for (int threads : {1, 2, 3}) {
    const PermAlphaOutcome t = testing::in_arena(threads, run);
    EXPECT_TRUE(same_bits(t.alpha, all.alpha)) << threads << " threads";
    EXPECT_EQ(t.k_used, all.k_used);
  }
  // A column fitted alone has the same bits as beside 39 others.
  const auto one = run_pls1_perm_alpha(MatView::of(d.gram), MatView::of(Mat(y.col(17))), 1, 12);
  // Column 17 fitted alone must keep the bits it has among all 40, so a column's result does not
  // depend on which other columns share the call.
  EXPECT_TRUE(same_bits(Vec(one->alpha.col(0)), Vec(all.alpha.col(17))));
}

}  // namespace
}  // namespace vexlor::core
