#include "vexlor/core/predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fit_test_util.hpp"

namespace vexlor::core {
namespace {

Pls1Model model_with(Vec beta, double intercept) {
  Pls1Model m;
  m.beta = std::move(beta);
  m.intercept = intercept;
  return m;
}

TEST(Pls1Predict, AppliesBetaAndInterceptInAnyLayout) {
  const Mat x = testing::random_matrix(7, 3, 1);
  const testing::RowMajorMat xr = x;
  Vec beta(3);
  beta << 0.5, -2.0, 0.25;
  const Pls1Model m = model_with(beta, 3.0);
  const Vec expected = (x * beta).array() + 3.0;
  for (const MatView& view : {MatView::of(x), testing::row_major_view(xr)}) {
    const auto yhat = pls1_predict_model(m, view);
    ASSERT_TRUE(yhat.has_value());
    EXPECT_LT(testing::rel_diff(*yhat, expected), 1e-15);
  }
  // No rows: an empty vector. A zero beta (k_used = 0): the intercept everywhere.
  EXPECT_EQ(pls1_predict_model(m, MatView::col_major(x.data(), 0, 3))->size(), 0);
  const auto flat = pls1_predict_model(model_with(Vec::Zero(3), -1.5), MatView::of(x));
  EXPECT_TRUE((flat->array() == -1.5).all());
}

TEST(Pls1Predict, Errors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Mat bad_shape = Mat::Ones(5, 3);
  bad_shape(2, 1) = nan;  // the shape is reported first
  Mat one_row(1, 4);
  one_row << 1, inf, 2, 3;
  const Pls1Model m = model_with(Vec::Ones(4), 0.0);
  const auto shape = pls1_predict_model(m, MatView::of(bad_shape));
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().code(), "dimension_mismatch");
  EXPECT_EQ(shape.error().message(), "dimension mismatch: X has shape (5, 3), y has length 4");
  const auto nonfinite = pls1_predict_model(m, MatView::of(one_row));
  ASSERT_FALSE(nonfinite.has_value());
  EXPECT_EQ(nonfinite.error().code(), "non_finite_input");
}

}  // namespace
}  // namespace vexlor::core
