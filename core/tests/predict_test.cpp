#include "vexlor/core/predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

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

// Every layout the product can take (inner stride 1 with or without gaps,
// strided, reversed) gives the same predictions; a NaN or infinity anywhere
// in X is an error, even where its coefficient is 0, while a finite X whose
// product is not finite (a NaN coefficient, an overflow) is a result.
TEST(Pls1Predict, LayoutsAndNonFiniteValues) {
  const std::size_t n = 9, p = 5;
  const Mat x = testing::random_matrix(n, p, 2);
  Vec beta(p);
  beta << 0.5, 0.0, -1.25, 2.0, 0.75;
  const Vec expected = (x * beta).array() - 0.5;
  std::vector<double> buf(2 * n * p);
  auto put = [&](const MatView& v, const Mat& m) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j)
        testing::element_of(buf, v, i, j) = m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
  const Pls1Model m = model_with(beta, -0.5);
  Vec nan_beta = beta;
  nan_beta(2) = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [v, name] : testing::layouts_in(buf, n, p)) {
    put(v, x);
    const auto yhat = pls1_predict_model(m, v);
    ASSERT_TRUE(yhat.has_value()) << name;
    EXPECT_LT(testing::rel_diff(*yhat, expected), 1e-14) << name;
    const auto with_nan_beta = pls1_predict_model(model_with(nan_beta, 0.0), v);
    ASSERT_TRUE(with_nan_beta.has_value()) << name;
    EXPECT_TRUE(with_nan_beta->array().isNaN().all()) << name;
    for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                       -std::numeric_limits<double>::infinity()}) {
      Mat xb = x;
      xb(static_cast<Eigen::Index>(n - 1), 1) = bad;  // coefficient 0
      put(v, xb);
      const auto r = pls1_predict_model(m, v);
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().code(), "non_finite_input") << name;
    }
    put(v, Mat::Constant(n, p, 1e308));
    const auto overflow = pls1_predict_model(model_with(Vec::Constant(p, 10.0), 1.0), v);
    ASSERT_TRUE(overflow.has_value()) << name;
    EXPECT_TRUE(overflow->array().isInf().all()) << name;
  }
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
