// Cross-validation of k against scikit-learn and NumPy references on the same
// folds, its fold and key counts, the byte estimates of its two passes, and its
// independence of threads and budget.

#include "find_k/find_k_cv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cv_reference.hpp"
#include "find_k/cv_passes.hpp"
#include "fit_test_util.hpp"
#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::CvRefCase;

// Absolute tolerance for fold means and standard errors against the reference values.
constexpr double kTol = 1e-9;

// keys and want are parallel, so want[i] is the expected score for keys[i]. The size check rules
// out extra keys in got.
void expect_scores(const ScoreMap& got, const std::vector<std::uint64_t>& keys, const Vec& want) {
  ASSERT_EQ(got.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_NEAR(got.at(keys[i]), want[Eigen::Index(i)], kTol) << "key " << keys[i];
  }
}

// Every fold on both passes.
TEST(KCvFold, BothPassesMatchTheReferenceFoldScores) {
  // Each reference case is rebuilt on its own folds. The fold function is then run on both passes,
  // and expect_reference_fold_scores returns how many values the first pass produced.
  for (const CvRefCase& c : testing::cv_reference_of("k")) {
    SCOPED_TRACE(c.name);
    const detail::CvFolds folds = testing::folds_of(c);
    const std::optional<Vec> w = testing::unit_weights_of(c);
    const detail::KCvContext ctx{
        c.x_view(), VecView::of(c.y), view_of(w), &folds, c.keys.size(), c.keep};
    const auto fold = [&](std::uint64_t f,
                          std::span<const std::uint64_t> cols,
                          detail::CvPass pass) { return detail::k_cv_fold(ctx, f, cols, pass); };
    const std::size_t first_pass_values = testing::expect_reference_fold_scores(c, fold);
    // With the offset column the first pass settles nothing, so the refill supplies every score.
    // Otherwise the first pass gives one value per fold and key, for example 5 folds and 4 keys
    // give 20.
    if (c.name == "k_offset_column") {
      EXPECT_EQ(first_pass_values, 0u) << "a mean/scale ratio above 1000 leaves every fold pending";
    } else {
      EXPECT_EQ(first_pass_values, c.v * c.keys.size()) << "the first pass settles these folds";
    }
  }
}

// round_up8 rounds a count up to a multiple of 8: 16 stays 16, 9 becomes 16, 17 becomes 24 and 8
// stays 8.
TEST(CvPasses, ByteEstimatesOfBothPasses) {
  // 25 rows in folds of 9, 8 and 8; p = 10 (16 rounded up to 8), k = 3.
  detail::CvFolds folds(3);
  // Rows 0-8 go to fold 0, rows 9-16 to fold 1 and rows 17-24 to fold 2, giving sizes 9, 8 and 8.
  for (std::uint64_t i = 0; i < 25; ++i) folds[i < 9 ? 0 : i < 17 ? 1 : 2].push_back(i);
  // One fold's fit: 40 * 16 * 3 + 32 * 16 + 8 * 16 * (3 + 2) + 8 * 10 * round_up8(9).
  const std::uint64_t fit = 1920 + 512 + 640 + 8 * 10 * 16;
  // The largest fold's blocks, training and held out: 8 * 10 * (round_up8(16) + round_up8(9))
  // and 8 * 10 * (round_up8(17) + round_up8(8)).
  const std::uint64_t blocks = 8 * 10 * (24 + 8);
  // The weighted copy of the largest training side: 8 * 10 * round_up8(25 - 8).
  const std::uint64_t weighted_copy = 8 * 10 * 24;
  // The first-pass estimate is the fit term alone: 1920 + 512 + 640 + 1280 = 4352 bytes.
  EXPECT_EQ(detail::cv_first_pass_bytes(10, 3, folds), fit);
  struct Case {
    bool weighted;
    std::uint64_t bytes;
  };
  // The unweighted refill adds the 2560 bytes of blocks, giving 6912. The weighted refill also
  // adds the 1920-byte copy, giving 8832.
  for (const Case& c : {Case{false, fit + blocks}, Case{true, fit + blocks + weighted_copy}}) {
    EXPECT_EQ(detail::cv_refill_bytes(25, 10, 3, folds, c.weighted), c.bytes)
        << "weighted=" << c.weighted;
  }
  // With p near UINT64_MAX / 4 the products overflow, and the estimate saturates at UINT64_MAX
  // instead of wrapping.
  EXPECT_EQ(detail::cv_refill_bytes(25, UINT64_MAX / 4, 3, folds, true), UINT64_MAX);
}

TEST(FindKCv, MeansStandardErrorsAndChoicesMatchTheReference) {
  for (const CvRefCase& c : testing::cv_reference_of("k")) {
    SCOPED_TRACE(c.name);
    const std::optional<Vec> w = testing::unit_weights_of(c);
    // With one_se the choice must be the reference's one-standard-error pick and standard errors
    // are returned. Without it the choice is the maximum-score pick and no standard errors are
    // returned.
    for (bool one_se : {true, false}) {
      // A fresh stream from the case's seed per run makes the shuffle reproduce the reference
      // folds.
      auto master = master_stream(c.seed);
      ASSERT_TRUE(master);
      auto out = find_k_cv(
          c.x_view(), VecView::of(c.y), c.k, c.n_folds, one_se, view_of(w), c.keep, master->stream);
      ASSERT_TRUE(out) << out.error().message();
      expect_scores(out->mean, c.keys, c.mean);
      EXPECT_EQ(out->k_star, one_se ? c.choice_se : c.choice_max);
      ASSERT_EQ(out->standard_error.has_value(), one_se);
      if (one_se) expect_scores(*out->standard_error, c.keys, c.se);
    }
  }
}

TEST(FindKCv, FoldCountAndKeyGrid) {
  struct Case {
    std::size_t n, p;
    std::uint64_t n_folds, k_max, v, keys;
  };
  // The fold count is capped at max(2, n - 2): 8 rows allow 6 of the 10 requested, and a request
  // of 0 with 9 rows gives 2. The number of keys K is at most k_max, and in the last case it is
  // 100 - 5 - 2 = 93 rather than the requested 99.
  const Case cases[] = {
      {3, 2, 5, 4, 2, 1},   // V = 2, K = 1
      {8, 3, 10, 3, 6, 1},  // V = min(10, 6); K = max(1, min(3, 0))
      {9, 3, 0, 3, 2, 3},   // n_folds 0 (or 1) runs two folds
      {100, 12, 5, 10, 5, 10},
      {100, 95, 5, 99, 5, 93},  // K = n - V - 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rows, n_folds " + std::to_string(c.n_folds));
    EXPECT_EQ(cv_fold_count(c.n, c.n_folds), c.v);
    const Mat x = testing::random_matrix(c.n, c.p, 3);
    const Vec y = testing::random_response(x, 4);
    auto master = master_stream(7);
    auto out = find_k_cv(MatView::of(x),
                         VecView::of(y),
                         c.k_max,
                         c.n_folds,
                         true,
                         std::nullopt,
                         std::nullopt,
                         master->stream);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mean.size(), c.keys);
    // The score map's size and its largest key must both equal K.
    EXPECT_EQ(out->mean.rbegin()->first, c.keys);
  }
}

TEST(FindKCv, TooFewRowsForTwoFolds) {
  const double x[] = {1.0, 2.0, 0.5, 0.25};
  const double y[] = {1.0, 3.0};
  // Two rows are below the n >= 3 floor. A request of 0 and a request of 5 fail with the same
  // text, which names the capped count 2.
  for (std::uint64_t n_folds : {0u, 5u}) {
    auto master = master_stream(1);
    auto out = find_k_cv(MatView::col_major(x, 2, 2),
                         VecView::contiguous(y, 2),
                         1,
                         n_folds,
                         true,
                         std::nullopt,
                         std::nullopt,
                         master->stream);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "invalid_argument");
    EXPECT_EQ(out.error().message(),
              "invalid argument: cross-validation needs n >= 3 (got n=2): the fold count "
              "(requested " +
                  std::to_string(n_folds) +
                  ", capped at max(2, n - 2) = 2) would make every validation fold a single row "
                  "(leave-one-out)");
  }
  // Three rows pass the fold-count check, so n = 3 is the smallest accepted size.
  EXPECT_TRUE(check_cv_fold_count(3, 5, 2));
}

TEST(FindKCv, ConstantYReturnsNoComponentWithoutDrawing) {
  const Mat x = testing::random_matrix(20, 3, 9);
  const Vec y = Vec::Constant(20, 4.5);
  // A constant y returns k_star = 0 with empty maps, and a standard-error map still exists (empty)
  // when one_se is set.
  for (bool one_se : {true, false}) {
    auto master = master_stream(11);
    auto out = find_k_cv(
        MatView::of(x), VecView::of(y), 3, 5, one_se, std::nullopt, std::nullopt, master->stream);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->k_star, 0u);
    EXPECT_TRUE(out->mean.empty());
    EXPECT_EQ(out->standard_error.has_value(), one_se);
    if (one_se) {
      EXPECT_TRUE(out->standard_error->empty());
    }
    // The master stream's next draw equals the first draw of a fresh stream seeded 11, so no
    // shuffle was drawn.
    EXPECT_EQ(master->stream.next_u64(), stream_from_u64(11).next_u64()) << "the stream was used";
  }
}

TEST(FindKCv, ComponentsBeyondTheFitAreNaN) {
  // Rank 2: columns 3 and 4 are sums of the first two, so every fold's fit
  // stops after two components.
  const std::size_t n = 30;
  Mat x = testing::random_matrix(n, 4, 13);
  x.col(2) = x.col(0) + x.col(1);
  x.col(3) = x.col(0) - 2.0 * x.col(1);
  const Vec y = testing::random_response(x, 14);
  auto master = master_stream(5);
  // Folds come from seed 5 to build a context for a single-fold check.
  const detail::CvFolds folds = detail::shuffled_folds(n, 5, master->stream);
  const detail::KCvContext ctx{
      MatView::of(x), VecView::of(y), std::nullopt, &folds, 4, std::nullopt};
  const std::uint64_t all[] = {0, 1, 2, 3};
  // Refill on fold 0 for k = 1..4: the entries past the fitted rank of 2 are NaN, not an error.
  const auto row = detail::k_cv_fold(ctx, 0, all, detail::CvPass::Refill);
  ASSERT_TRUE(row);
  EXPECT_TRUE(std::isfinite(*(*row)[0]) && std::isfinite(*(*row)[1]));
  EXPECT_TRUE(std::isnan(*(*row)[2]) && std::isnan(*(*row)[3]));

  auto again = master_stream(5);
  auto out = find_k_cv(
      MatView::of(x), VecView::of(y), 4, 5, true, std::nullopt, std::nullopt, again->stream);
  ASSERT_TRUE(out);
  // The driver's means for k = 3 and k = 4 are NaN, as is the standard error at k = 4. The choice
  // stays at or below 2.
  EXPECT_TRUE(std::isnan(out->mean.at(3)) && std::isnan(out->mean.at(4)));
  EXPECT_TRUE(std::isnan(out->standard_error->at(4)));
  EXPECT_LE(out->k_star, 2u);
}

// Big enough that every fit and prediction runs its 8-way products inside the
// parallel folds; weighted, and once with a column that sends every fold to
// the refill.
TEST(FindKCv, SameBitsForEveryThreadCountAndBudget) {
  for (bool refill : {false, true}) {
    SCOPED_TRACE(refill ? "refill" : "first pass");
    const std::size_t n = 1200, p = 120;
    Mat x = testing::random_matrix(n, p, 17, 1.0);
    // A +1e6 shift lifts the column's mean/scale ratio far above 1000, which sends every fold to
    // the refill.
    if (refill) x.col(5).array() += 1e6;
    const Vec y = testing::random_response(x, 18);
    Vec w(static_cast<Eigen::Index>(n));
    // Weights cycle through 0.5, 0.75, 1.0, 1.25 and 1.5, then are rescaled to sum to n.
    for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = 0.5 + double(i % 5) * 0.25;
    w *= double(n) / w.sum();
    auto run = [&] {
      auto master = master_stream(99);
      auto out = find_k_cv(
          MatView::of(x), VecView::of(y), 8, 5, true, VecView::of(w), std::nullopt, master->stream);
      EXPECT_TRUE(out);
      return out ? *out : FindKCvOutput{};
    };
    std::optional<FindKCvOutput> base;
    // Each budget setting, including none, must give the same bits as the first run.
    for (const char* budget : {static_cast<const char*>(nullptr), "0", "1K"}) {
      testing::ScopedBudget scoped(budget);
      for (int threads : {0, 1, 2, 3}) {
        // threads == 0 runs outside any arena, while 1 to 3 run inside an arena of that size.
        const FindKCvOutput out = threads == 0 ? run() : testing::in_arena(threads, run);
        // The first result becomes the baseline, and every later run must match it bit for bit,
        // not within a tolerance.
        if (!base) {
          base = out;
          ASSERT_EQ(out.mean.size(), 8u);
          continue;
        }
        EXPECT_EQ(out.k_star, base->k_star);
        EXPECT_TRUE(testing::same_scores(out.mean, base->mean))
            << threads << " threads, budget " << (budget ? budget : "default");
        EXPECT_TRUE(testing::same_scores(*out.standard_error, *base->standard_error));
      }
    }
  }
}

}  // namespace
}  // namespace vexlor::core
