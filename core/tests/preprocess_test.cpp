/*
 * Tests weight normalisation and the preprocessing that validates X, y and weights before
 * standardising them. normalize_weights_checked rescales the weights to mean one and reports the
 * effective sample size (Σw)² / Σw². run_preprocess and run_preprocess_matrix_y check their inputs
 * in a fixed order and return the first failure as an error. Otherwise they standardise X and y
 * with the normalised weights. Every argument is optional, and the result holds only the parts
 * that were given.
 */
#include "vexlor/core/preprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

VecView view(const std::vector<double>& v) { return VecView::contiguous(v.data(), v.size()); }

TEST(NormalizeWeightsChecked, Rules) {
  // No weights at all is a success holding an empty optional, not an error.
  EXPECT_FALSE(*normalize_weights_checked(std::nullopt));
  {
    const std::vector<double> w{1, 1, 2};
    auto r = normalize_weights_checked(view(w));
    ASSERT_TRUE(r && *r);
    // The sum 4 over n = 3 scales each weight by 3/4, and n_eff = 4² / (1 + 1 + 4) = 16/6.
    EXPECT_EQ((*r)->weights, (Vec{{0.75, 0.75, 1.5}}));
    EXPECT_EQ((*r)->n_eff, 16.0 / 6.0);
  }
  {  // equal weights: exact ones, still returned, n_eff = n
    const std::vector<double> w(5, 2.0);
    auto r = normalize_weights_checked(view(w));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->weights, Vec(Vec::Ones(5)));
    EXPECT_EQ((*r)->n_eff, 5.0);
  }
  {  // huge weights: sums overflow, the scale-free results do not change
    const std::vector<double> w{1e308, 1e308, 1.5e308};
    const std::vector<double> s{1.0, 1.0, 1.5};
    auto r = normalize_weights_checked(view(w));
    auto q = normalize_weights_checked(view(s));
    ASSERT_TRUE(r && *r && q && *q);
    EXPECT_EQ((*r)->weights, (*q)->weights);
    EXPECT_EQ((*r)->n_eff, (*q)->n_eff);
  }
  // The first offending element decides the error: -1 before NaN reports negative, while NaN
  // before -1 reports non-finite. An empty weight vector is reported as all_zero, like all zeros.
  const struct {
    std::vector<double> w;
    const char* msg;
  } bad[] = {
      {{-1, std::nan("")}, "invalid weights: negative"},
      {{std::nan(""), -1}, "non-finite values in input"},
      {{0, 0, 0}, "invalid weights: all_zero"},
      {{}, "invalid weights: all_zero"},
  };
  for (const auto& c : bad) {
    auto r = normalize_weights_checked(view(c.w));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// Each case fails more than one check, so its message shows which check comes first. The order is
// X rows against y, then the weight length against y (or X's rows when y is absent), then
// non-finite values, then n >= 1, then negative weights, and last all-zero weights.
TEST(RunPreprocess, ChecksInOrder) {
  const Mat x4 = Mat::Ones(4, 2);
  const std::vector<double> y5(5, 1.0), w3(3, 1.0), w4{1, 2, 3, -1};
  Mat xnan = Mat::Ones(4, 2);
  xnan(2, 1) = std::nan("");
  const Mat x0(0, 3);
  const std::vector<double> w0;
  const std::vector<double> y4{1, 2, std::nan(""), 4};
  const struct {
    std::optional<MatView> x;
    std::optional<VecView> y, w;
    const char* msg;
  } cases[] = {
      {MatView::of(x4), view(y5), view(w3), "dimension mismatch: X has shape (4, 2), y has length 5"},
      {MatView::of(x4), std::nullopt, view(w3), "invalid weights: length_mismatch"},
      {std::nullopt, view(y5), view(w3), "invalid weights: length_mismatch"},
      {MatView::of(xnan), std::nullopt, view(w4), "non-finite values in input"},
      {MatView::of(x4), view(y4), std::nullopt, "non-finite values in input"},
      {MatView::of(x0), std::nullopt, view(w0), "invalid argument: insufficient n: need n >= 1 (got n=0)"},
      {MatView::of(x4), std::nullopt, view(w4), "invalid weights: negative"},
      {std::nullopt, std::nullopt, view(w0), "invalid weights: all_zero"},
  };
  for (const auto& c : cases) {
    auto r = run_preprocess(c.x, c.y, c.w);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(RunPreprocess, StandardisesWithTheNormalisedWeights) {
  const Mat x{{1, 10}, {2, 20}, {4, 25}, {8, 5}};
  const std::vector<double> y{1, 3, 2, 7}, w{1, 1, 2, 4};
  auto r = run_preprocess(MatView::of(x), view(y), view(w));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->weights_given);
  // With weights 1, 1, 2, 4: n_eff = 8² / (1 + 1 + 4 + 16) = 64/22.
  EXPECT_EQ(r->n_eff, 64.0 / 22.0);
  ASSERT_TRUE(r->x && r->y && r->weights);
  // The preprocessed X must equal exactly what standardize_weighted gives from the raw weights, so
  // normalising them first leaves the standardisation unchanged.
  const StandardizedNoNorm sx = standardize_weighted(MatView::of(x), view(w));
  EXPECT_EQ(r->x->xs, sx.xs);
  EXPECT_EQ(r->x->mean, sx.mean);
  // numpy: np.average(x[:, 0], weights=w) = 43/8
  EXPECT_NEAR(r->x->mean(0), 43.0 / 8.0, 1e-15);
  const Standardized1 sy = standardize1_weighted(view(y), view(w));
  EXPECT_EQ(r->y->ys, sy.ys);
  EXPECT_EQ(r->y->scale, sy.scale);

  // With no inputs, nothing is checked or set and weights_given stays false.
  auto none = run_preprocess(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->weights_given || none->x || none->y || none->weights);
  auto only_w = run_preprocess(std::nullopt, std::nullopt, view(w));
  ASSERT_TRUE(only_w && only_w->weights);
  EXPECT_FALSE(only_w->x || only_w->y);

  // A matrix y is standardised like X, here without weights.
  const Mat ym{{1, 0}, {3, 1}, {2, 0}, {7, 1}};
  auto m = run_preprocess_matrix_y(MatView::of(x), MatView::of(ym), std::nullopt);
  ASSERT_TRUE(m && m->y);
  EXPECT_FALSE(m->weights_given || m->weights);
  EXPECT_EQ(m->y->ys, standardize_weighted(MatView::of(ym), std::nullopt).xs);
  // Its row count is checked against X, as a vector y's length is.
  const Mat ym5 = Mat::Ones(5, 2);
  auto bad = run_preprocess_matrix_y(MatView::of(x), MatView::of(ym5), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "dimension_mismatch");
}

}  // namespace
}  // namespace vexlor::core
