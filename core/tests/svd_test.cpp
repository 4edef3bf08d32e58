/*
 * Checks thin_svd on many matrix shapes, with both column- and row-major views and in both Par
 * modes. Each result is checked for reconstruction, orthonormal U and V, descending values and
 * agreement with Eigen's JacobiSVD. Further tests cover rank-deficient, zero, empty, very large,
 * very small and non-finite inputs. in_arena runs the parallel path in pools of fixed size, and
 * the tests require the same bits whatever the thread count. The last tests cover the scratch-size
 * estimate and matmul_row_parts over every layout that layouts_in builds.
 */
#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <limits>
#include <vector>

#include "fit_test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::random_matrix;
using testing::row_major_view;
using testing::RowMajorMat;

// A = U diag(s) V' with orthonormal U and V and s descending, and s equal to
// the library's one-sided Jacobi values.
void expect_valid_svd(const Mat& a, const ThinSvd& svd) {
  const Eigen::Index d = std::min(a.rows(), a.cols());
  ASSERT_EQ(svd.u.rows(), a.rows());
  ASSERT_EQ(svd.u.cols(), d);
  ASSERT_EQ(svd.v.rows(), a.cols());
  ASSERT_EQ(svd.v.cols(), d);
  ASSERT_EQ(svd.s.size(), d);
  // The scale has a floor: for an all-zero A the bound would be 1e-13 * 0, and EXPECT_LT would
  // then fail even on an exactly zero residual.
  const double scale = std::max(a.norm(), 1e-300);
  EXPECT_LT((svd.u * svd.s.asDiagonal() * svd.v.transpose() - a).norm(), 1e-13 * scale);
  EXPECT_LT((svd.u.transpose() * svd.u - Mat::Identity(d, d)).norm(), 1e-13);
  EXPECT_LT((svd.v.transpose() * svd.v - Mat::Identity(d, d)).norm(), 1e-13);
  for (Eigen::Index i = 1; i < d; ++i) EXPECT_GE(svd.s[i - 1], svd.s[i]);
  const Vec want = Eigen::JacobiSVD<Mat>(a).singularValues();
  // The tolerance is scaled by the largest reference value, want[0], so small singular values are
  // judged on the scale of the largest one.
  EXPECT_LT((svd.s - want).cwiseAbs().maxCoeff(), 1e-13 * want[0]);
}

// Every branch: square and nearly square (direct), tall and wide at least
// twice the short side (QR first), and long enough for the parallel parts.
TEST(ThinSvd, DecomposesEveryShapeAndLayout) {
  struct Case {
    std::size_t rows, cols;
  } cases[] = {{1, 1},
               {1, 7},
               {7, 1},
               {6, 6},
               {9, 6},
               {13, 6},
               {6, 13},
               {200, 5},
               {5, 200},
               {300, 9},
               {9, 300},
               {40, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
    // The seed comes from the shape: for 6 x 13 it is 7 + 6 * 31 + 13 = 206.
    const Mat a = random_matrix(c.rows, c.cols, 7 + c.rows * 31 + c.cols);
    // This row-major copy holds the same values, so both views must reproduce the same a.
    const RowMajorMat ar = a;
    for (Par par : {Par::Sequential, Par::Parallel}) {
      for (const MatView& view : {MatView::of(a), row_major_view(ar)}) {
        const auto svd = thin_svd(view, par);
        ASSERT_TRUE(svd.has_value());
        expect_valid_svd(a, *svd);
      }
    }
  }
}

TEST(ThinSvd, RankDeficientAndZeroMatrices) {
  const Mat b = random_matrix(60, 2, 3);
  // A 60 x 2 matrix times a 2 x 5 matrix has rank at most 2, so the third singular value must
  // vanish relative to the first.
  const Mat a = b * random_matrix(2, 5, 4);  // rank 2
  const auto svd = thin_svd(MatView::of(a), Par::Parallel);
  ASSERT_TRUE(svd.has_value());
  expect_valid_svd(a, *svd);
  EXPECT_LT(svd->s[2], 1e-13 * svd->s[0]);

  const Mat zero = Mat::Zero(40, 3);
  const auto z = thin_svd(MatView::of(zero), Par::Sequential);
  ASSERT_TRUE(z.has_value());
  // An exact comparison: a zero matrix must give zeros, not rounding residue. U must still have
  // orthonormal columns even though A gives it no directions.
  EXPECT_EQ(z->s, Vec::Zero(3));
  EXPECT_LT((z->u.transpose() * z->u - Mat::Identity(3, 3)).norm(), 1e-14);

  // Empty shapes give no singular values, but U keeps A's row count and V keeps A's column count.
  for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{0, 4}, {4, 0}, {0, 0}}) {
    const Mat e(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    const auto svd0 = thin_svd(MatView::of(e), Par::Parallel);
    ASSERT_TRUE(svd0.has_value());
    EXPECT_EQ(svd0->s.size(), 0);
    EXPECT_EQ(svd0->u.rows(), e.rows());
    EXPECT_EQ(svd0->v.rows(), e.cols());
  }
}

// Entries near the top of the double range are scaled inside, not squared
// into infinity; NaN and infinities end the decomposition at once.
TEST(ThinSvd, HugeEntriesDecomposeAndNonFiniteOnesFail) {
  const Mat a = random_matrix(90, 4, 5);
  // With 1e300 the squares overflow and with 1e-300 they underflow, so both ends test the internal
  // scaling. The reference is the unscaled values times big.
  for (double big : {1e300, 1e-300}) {
    const Mat scaled = a * big;
    const auto svd = thin_svd(MatView::of(scaled), Par::Sequential);
    ASSERT_TRUE(svd.has_value());
    EXPECT_TRUE(svd->s.allFinite());
    const Vec want = Eigen::JacobiSVD<Mat>(a).singularValues() * big;
    EXPECT_LT(((svd->s - want).array() / want.array()).abs().maxCoeff(), 1e-13);
  }
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // In column-major order, index 200 of the 90 x 4 matrix is row 20 of column 2 (200 = 2 * 90 +
    // 20), so both a first entry and an inner entry are poisoned.
    for (Eigen::Index at : {Eigen::Index{0}, Eigen::Index{200}}) {
      Mat m = a;
      m.data()[at] = bad;
      EXPECT_FALSE(thin_svd(MatView::of(m), Par::Parallel).has_value());
      // The transpose is 4 x 90, so the wide branch meets the same bad value.
      const Mat wide = m.transpose();
      EXPECT_FALSE(thin_svd(MatView::of(wide), Par::Sequential).has_value());
    }
  }
}

TEST(ThinSvd, ParallelPartsDoNotDependOnThreads) {
  const Mat a = random_matrix(400, 6, 9);
  // The single-thread run is the baseline. EXPECT_EQ below compares every element exactly, so any
  // dependence on the partition into threads shows.
  const ThinSvd one = *in_arena(1, [&] { return thin_svd(MatView::of(a), Par::Parallel); });
  for (int threads : {2, 3, 8}) {
    const ThinSvd t = *in_arena(threads, [&] { return thin_svd(MatView::of(a), Par::Parallel); });
    EXPECT_EQ(t.u, one.u);
    EXPECT_EQ(t.s, one.s);
    EXPECT_EQ(t.v, one.v);
  }
}

TEST(ThinSvd, ScratchEstimateGrowsAndSaturates) {
  // The estimate is at least 8 bytes for each of the 1000 * 20 entries, that is 160000 bytes. It
  // is symmetric in the shape, grows with rows, and saturates instead of wrapping.
  EXPECT_GE(thin_svd_scratch_bytes(1000, 20), 8u * 1000 * 20);
  EXPECT_EQ(thin_svd_scratch_bytes(1000, 20), thin_svd_scratch_bytes(20, 1000));
  EXPECT_LT(thin_svd_scratch_bytes(100, 20), thin_svd_scratch_bytes(1000, 20));
  EXPECT_EQ(thin_svd_scratch_bytes(UINT64_MAX, 3), UINT64_MAX);
}

// Every layout of A: contiguous runs get the unit-stride maps, the others the
// strided ones; same products within rounding, same bits for every thread count.
TEST(MatmulRowParts, MatchesTheLibraryInEveryLayoutWithoutDependingOnThreads) {
  const Mat x = random_matrix(50, 30, 1), y = random_matrix(50, 12, 2);
  const Mat want = x.transpose() * y;
  // layouts_in needs at least 2 n p values, because the gapped and strided layouts skip slots.
  std::vector<double> buf(2 * 50 * 30);
  for (const testing::NamedView& nv : testing::layouts_in(buf, 50, 30)) {
    SCOPED_TRACE(nv.name);
    // Writing x through each view makes every layout show the same 50 x 30 matrix.
    for (Eigen::Index j = 0; j < 30; ++j)
      for (Eigen::Index i = 0; i < 50; ++i)
        testing::element_of(buf, nv.v, static_cast<std::size_t>(i), static_cast<std::size_t>(j)) =
            x(i, j);
    // The transposed 30 x 50 view times the 50 x 12 y gives x' y.
    const Mat seq = matmul_row_parts(transposed(nv.v), MatView::of(y), Par::Sequential);
    EXPECT_LT((seq - want).norm(), 1e-13 * want.norm());
    // The one-thread parallel result is the baseline that 2 and 3 threads must match bit for bit.
    const Mat par = in_arena(
        1, [&] { return matmul_row_parts(transposed(nv.v), MatView::of(y), Par::Parallel); });
    EXPECT_LT((par - want).norm(), 1e-13 * want.norm());
    for (int threads : {2, 3})
      EXPECT_EQ(in_arena(threads,
                         [&] {
                           return matmul_row_parts(transposed(nv.v), MatView::of(y), Par::Parallel);
                         }),
                par);
    // The untransposed 50 x 30 view times a 30 x 3 block gives 50 x 3 scores, which must equal x
    // times the first three columns of want.
    const Mat scores = matmul_row_parts(nv.v, MatView::of(Mat(want.leftCols(3))), Par::Parallel);
    EXPECT_LT((scores - x * want.leftCols(3)).norm(), 1e-13 * scores.norm());
  }
  // 50 x 30 times 50 x 12 has mismatched inner sizes (30 against 50), so a Panic is expected.
  EXPECT_THROW(matmul_row_parts(MatView::of(x), MatView::of(y), Par::Sequential), Panic);
}

}  // namespace
}  // namespace vexlor::core
