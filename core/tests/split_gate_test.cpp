// The split_nb gate, the auto gate and the diagnostic: thresholds, both branches of the
// stable rank, and the diagnostic's errors.

#include "vexlor/core/split_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {
namespace {

using testing::error_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Mat gaussian(std::size_t n, std::size_t p, unsigned seed) {
  return testing::normal_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p), seed,
                                [](double z, Eigen::Index j) { return z * (1.0 + j) + 5.0; });
}

// floor(n_eff) rows of weight 1, one row of weight a < 1 and zeros: (k + a)^2 / (k + a^2)
// equals n_eff for the smaller root of (n_eff - 1) a^2 - 2 k a + (n_eff - k) k = 0.
std::vector<double> weights_with_n_eff(std::size_t n, double n_eff) {
  std::vector<double> w(n, 0.0);
  const auto whole = static_cast<std::size_t>(n_eff);
  for (std::size_t i = 0; i < whole; ++i) w[i] = 1.0;
  const double k = static_cast<double>(whole);
  const double disc = 4.0 * k * k - 4.0 * (n_eff - 1.0) * (n_eff - k) * k;
  w[whole] = (2.0 * k - std::sqrt(disc)) / (2.0 * (n_eff - 1.0));
  return w;
}

TEST(SplitNbGate, ThresholdsOfFeaturesNEffAndStableRank) {
  const Mat x = gaussian(60, 8, 1);
  const MatView xv = MatView::of(x);
  const SplitNbGate ok = evaluate_split_nb_gate(xv, std::nullopt, 60.0, false);
  EXPECT_FALSE(ok.fires);
  EXPECT_FALSE(ok.blocks);
  EXPECT_GT(ok.stable_rank, 3.0);

  // Four features fire whatever the stable rank.
  const MatView four{x.data(), 60, 4, 1, 60};
  EXPECT_TRUE(evaluate_split_nb_gate(four, std::nullopt, 60.0, false).fires);

  // n_eff below 25 fires; force keeps it from blocking.
  const SplitNbGate low = evaluate_split_nb_gate(xv, std::nullopt, 24.9, false);
  EXPECT_TRUE(low.fires && low.blocks);
  const SplitNbGate forced = evaluate_split_nb_gate(xv, std::nullopt, 24.9, true);
  EXPECT_TRUE(forced.fires);
  EXPECT_FALSE(forced.blocks);
  EXPECT_FALSE(evaluate_split_nb_gate(xv, std::nullopt, 25.0, false).fires);
  EXPECT_FALSE(evaluate_split_nb_gate(xv, std::nullopt, kNaN, false).fires);

  // Copies of two columns only: stable rank below 3.
  Mat dup(60, 6);
  for (Eigen::Index j = 0; j < 6; ++j) dup.col(j) = x.col(j % 2);
  const SplitNbGate low_rank = evaluate_split_nb_gate(MatView::of(dup), std::nullopt, 60.0, false);
  EXPECT_LT(low_rank.stable_rank, 3.0);
  EXPECT_TRUE(low_rank.fires);
}

TEST(SplitNbGate, BothBranchesGiveTheStableRankOfTheStandardisedMatrix) {
  // n <= p goes through the blocked n x n Gram matrix (several blocks here); the reference
  // is the p x p form of the explicitly standardised matrix.
  for (std::size_t p : {40u, 9000u}) {
    const Mat x = gaussian(30, p, 7);
    std::vector<double> w(30);
    for (std::size_t i = 0; i < 30; ++i) w[i] = 0.5 + 0.05 * static_cast<double>(i);
    for (bool weighted : {false, true}) {
      std::optional<VecView> wv;
      if (weighted) wv = VecView::contiguous(w.data(), 30);
      const StandardizedNoNorm s = standardize_weighted(MatView::of(x), wv);
      // The p x p cross-product where it is small, else the smaller side.
      const double expected = p < 100 ? gram_stable_rank(MatView::of(Mat(s.xs.transpose() * s.xs)))
                                      : compute_stable_rank(MatView::of(s.xs));
      EXPECT_NEAR(standardized_stable_rank(MatView::of(x), wv), expected, 1e-10 * expected)
          << "p " << p << " weighted " << weighted;
    }
  }
  // A row-major view of the same values gives the same rank.
  const Mat x = gaussian(20, 50, 3);
  const RowMajorMatrix xr = x;
  EXPECT_NEAR(standardized_stable_rank(MatView::row_major(xr.data(), 20, 50), std::nullopt),
              standardized_stable_rank(MatView::of(x), std::nullopt),
              1e-12);
}

TEST(AutoGate, ApplicabilityThenTheSplitNbGate) {
  const Mat x = gaussian(300, 6, 2);
  const MatView xv = MatView::of(x);
  const AutoGate ok = auto_gate(xv, std::nullopt, 300.0, true);
  EXPECT_EQ(ok.verdict, AutoVerdict::SplitNb);
  ASSERT_TRUE(ok.stable_rank.has_value());

  const AutoGate few = auto_gate(xv, std::nullopt, 249.9, true);
  EXPECT_EQ(few.verdict, AutoVerdict::SplitExact);
  EXPECT_FALSE(few.stable_rank.has_value());
  const MatView four{x.data(), 300, 4, 1, 300};
  EXPECT_FALSE(auto_gate(four, std::nullopt, 300.0, true).stable_rank.has_value());

  // p > 100 n: not applicable for one component without a keep; otherwise the gate decides.
  const Mat wide = gaussian(3, 301, 5);
  const AutoGate k1 = auto_gate(MatView::of(wide), std::nullopt, 300.0, true);
  EXPECT_EQ(k1.verdict, AutoVerdict::SplitExact);
  EXPECT_FALSE(k1.stable_rank.has_value());
  const AutoGate k2 = auto_gate(MatView::of(wide), std::nullopt, 300.0, false);
  ASSERT_TRUE(k2.stable_rank.has_value());
  EXPECT_EQ(k2.verdict, AutoVerdict::SplitExact);  // 3 rows: stable rank below 3
  const Mat edge = gaussian(3, 300, 5);
  EXPECT_TRUE(auto_gate(MatView::of(edge), std::nullopt, 300.0, true).stable_rank.has_value());

  // A design whose gate fires: split_exact with the stable rank reported.
  Mat dup(300, 6);
  for (Eigen::Index j = 0; j < 6; ++j) dup.col(j) = x.col(j % 2);
  const AutoGate fired = auto_gate(MatView::of(dup), std::nullopt, 300.0, true);
  EXPECT_EQ(fired.verdict, AutoVerdict::SplitExact);
  EXPECT_TRUE(fired.stable_rank.has_value());
}

TEST(RunSplitNbGate, ErrorsAndNEff) {
  Mat x = gaussian(40, 6, 9);
  const auto plain = run_split_nb_gate(MatView::of(x), std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->n_eff, 40.0);
  EXPECT_FALSE(plain->fires);

  const std::vector<double> w = weights_with_n_eff(40, 24.9);
  const auto low = run_split_nb_gate(MatView::of(x), VecView::contiguous(w.data(), 40));
  ASSERT_TRUE(low.has_value());
  EXPECT_NEAR(low->n_eff, 24.9, 1e-9);
  EXPECT_TRUE(low->fires);

  const std::vector<double> short_w(39, 1.0), neg_w = [] {
    std::vector<double> v(40, 1.0);
    v[3] = -1.0;
    return v;
  }();
  const std::vector<double> nan_w = [] {
    std::vector<double> v(40, 1.0);
    v[5] = kNaN;
    return v;
  }();
  struct Case {
    const std::vector<double>* w;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {&short_w, "invalid_weights: invalid weights: length_mismatch"},
           {&neg_w, "invalid_weights: invalid weights: negative"},
           {&nan_w, "non_finite_input: non-finite values in input"},
       }) {
    const auto r = run_split_nb_gate(MatView::of(x), VecView::contiguous(c.w->data(), c.w->size()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), c.text);
  }
  x(7, 2) = kNaN;
  const auto bad = run_split_nb_gate(MatView::of(x), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_text(bad.error()), "non_finite_input: non-finite values in input");
}

}  // namespace
}  // namespace vexlor::core
