// The symmetric eigendecomposition: ascending values with matching unit vectors, only the
// lower triangle read, and the inputs it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

TEST(SymmetricEigen, AscendingValuesWithTheirVectors) {
  Mat s(3, 3);
  // The upper triangle holds junk: only the lower one is read.
  s << 2, 99, 99, 1, 2, 99, 0, 0, 5;
  const auto eig = symmetric_eigen(MatView::of(s));
  ASSERT_TRUE(eig);
  EXPECT_NEAR(eig->values[0], 1.0, 1e-14);
  EXPECT_NEAR(eig->values[1], 3.0, 1e-14);
  EXPECT_NEAR(eig->values[2], 5.0, 1e-14);
  const Mat sym = s.selfadjointView<Eigen::Lower>();
  for (Eigen::Index j = 0; j < 3; ++j) {
    EXPECT_NEAR(eig->vectors.col(j).norm(), 1.0, 1e-14);
    EXPECT_LT((sym * eig->vectors.col(j) - eig->values[j] * eig->vectors.col(j)).norm(), 1e-13);
  }
}

TEST(SymmetricEigen, RefusedInputs) {
  Mat s = Mat::Identity(2, 2);
  s(1, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(symmetric_eigen(MatView::of(s)));
  s(1, 0) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(symmetric_eigen(MatView::of(s)));
  const Mat empty(0, 0);
  const auto none = symmetric_eigen(MatView::of(empty));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->values.size(), 0);
  const Mat wide(2, 3);
  EXPECT_THROW(symmetric_eigen(MatView::of(wide)), Panic);
}

}  // namespace
}  // namespace vexlor::core
