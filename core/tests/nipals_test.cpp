/*
 * Checks the PLS1 NIPALS code against plain Eigen arithmetic. The implicit products take raw X
 * with its column means, column scales and an optional row scale, and they are compared with
 * direct products on a materialised standardised matrix. Each strided view layout is compared with
 * a dense copy. Whole fits from the implicit and explicit backends are then compared, followed by
 * the rank cap, the keep option, the weight and coefficient helpers, and the floor helper.
 * make_data supplies shared inputs in both storage orders, so each product check runs over
 * identical values through a column-major and a row-major view.
 */
#include "vexlor/core/nipals.hpp"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <optional>

#include "fit_test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"

namespace vexlor::core {
namespace {

using testing::random_matrix;
using testing::random_response;
using testing::rel_diff;
using testing::RowMajorMat;
using testing::same_bits;

// X~ = diag(rs) (X - 1 m') diag(s)^-1, formed explicitly for comparison.
Mat materialise(const Mat& x, const Vec& m, const Vec& s, const Vec* rs) {
  // The loop walks down each column of the column-major result. A null rs multiplies by 1.0, so
  // one expression covers the unscaled case.
  Mat out(x.rows(), x.cols());
  for (Eigen::Index j = 0; j < x.cols(); ++j)
    for (Eigen::Index i = 0; i < x.rows(); ++i)
      out(i, j) = ((x(i, j) - m[j]) / s[j]) * (rs ? (*rs)[i] : 1.0);
  return out;
}

// x and xr hold the same values in column-major and row-major order. mean, scale and xs_norm are
// read from column_moments on x.
struct Data {
  Mat x;
  RowMajorMat xr;
  Vec mean, scale, rs, ys;
  double xs_norm = 0.0;
};

Data make_data(std::size_t n, std::size_t p, std::uint64_t seed) {
  Data d;
  d.x = random_matrix(n, p, seed, 4.0);
  d.xr = d.x;
  ColumnMoments mom = column_moments(MatView::of(d.x), std::nullopt, std::nullopt, Par::Sequential);
  d.mean = mom.mean;
  d.scale = mom.scale;
  d.xs_norm = mom.xs_norm;
  // The row scale runs evenly from 0.5 to 1.5, so every entry is positive. For n = 60,
  // neighbouring entries differ by 1/59.
  d.rs = Vec::LinSpaced(static_cast<Eigen::Index>(n), 0.5, 1.5);
  const Vec y = random_response(d.x, seed + 1);
  // Centres y and divides by the root mean square of the centred values, with divisor n rather
  // than n - 1. The result has mean 0 and mean square 1.
  d.ys = (y.array() - y.mean()) / std::sqrt((y.array() - y.mean()).square().mean());
  return d;
}

// The implicit products equal the explicit ones on the materialised matrix up
// to rounding, for row-major and column-major X, with and without row scale.
TEST(NipalsProducts, ImplicitMatchesMaterialised) {
  const Data d = make_data(60, 9, 1);
  const Vec r = random_matrix(9, 1, 2).col(0);
  for (const bool scaled : {false, true}) {
    const Mat xs = materialise(d.x, d.mean, d.scale, scaled ? &d.rs : nullptr);
    // v = Xs r is the explicit reference. It is also the input to the transposed products below,
    // so one vector checks both directions.
    const Vec v = (xs * r).eval();
    for (const MatView& view : {MatView::of(d.x), testing::row_major_view(d.xr)}) {
      std::optional<VecView> rsv;
      if (scaled) rsv = VecView::of(d.rs);
      const ImplicitContext ctx{view, VecView::of(d.mean), VecView::of(d.scale), rsv, Par::Sequential};
      // The pair is checked as (squared norm, scores): tt against ||v||^2 to a relative 1e-12, and
      // t against v.
      const auto [tt, t] = pls1_implicit_scores(ctx, VecView::of(r));
      EXPECT_LT(rel_diff(t, v), 1e-12);
      EXPECT_NEAR(tt, v.squaredNorm(), 1e-12 * v.squaredNorm());
      // The last argument scales the product, so a factor of 0.5 must give 0.5 Xs' v.
      const Vec u = pls1_implicit_xt_times(ctx, VecView::of(v), 0.5);
      EXPECT_LT(rel_diff(u, 0.5 * xs.transpose() * v), 1e-12);
      // The explicit kernels on Xs are held to 1e-14 rather than 1e-12. pls1_xt_times also runs
      // with Par::Parallel and a factor of 2.0, which covers the other mode and a second scale.
      const auto [tt2, t2] = pls1_scores_x(MatView::of(xs), VecView::of(r), Par::Sequential);
      EXPECT_LT(rel_diff(t2, v), 1e-14);
      EXPECT_LT(rel_diff(pls1_xt_times(MatView::of(xs), VecView::of(v), 2.0, Par::Parallel),
                         2.0 * xs.transpose() * v),
                1e-14);
    }
  }
}

// Every layout a view can take reads the same matrix: column-major, row-major,
// rows reversed (negative stride), a strided sub-view, and broadcast columns.
TEST(NipalsProducts, AnyLayout) {
  const Mat x = random_matrix(9, 4, 21);
  const RowMajorMat xr = x;
  const Mat wide = random_matrix(18, 8, 22);
  Mat reversed = x.colwise().reverse();
  const Vec col = x.col(0);
  struct Case {
    const char* what;
    MatView view;
    Mat expected;
  };
  // Each view reads as {data, rows, cols, row stride, column stride}. For rows reversed, data() +
  // 8 is reversed(8, 0), so entry (i, j) is reversed(8 - i, j) = x(i, j). For strided, wide is 18
  // x 8 column-major, so strides 2 and 36 read wide(2i, 2j) over rows 0..16 and columns 0..6. For
  // broadcast, a column stride of 0 makes all four columns read col.
  const Case cases[] = {
      {"column-major", MatView::of(x), x},
      {"row-major", testing::row_major_view(xr), x},
      {"rows reversed", MatView{reversed.data() + 8, 9, 4, -1, 9}, x},
      {"strided", MatView{wide.data(), 9, 4, 2, 36}, wide(Eigen::seq(0, 16, 2), Eigen::seq(0, 6, 2))},
      {"broadcast column", MatView{col.data(), 9, 4, 1, 0}, col.replicate(1, 4)},
  };
  const Vec v = random_matrix(9, 1, 23).col(0), z = random_matrix(4, 1, 24).col(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Par par : {Par::Sequential, Par::Parallel}) {
      EXPECT_LT(rel_diff(pls1_xt_times(c.view, VecView::of(v), 1.0, par), c.expected.transpose() * v), 1e-14);
      EXPECT_LT(rel_diff(pls1_scores_x(c.view, VecView::of(z), par).second, c.expected * z), 1e-14);
    }
  }
}

// A row-major X of 2048 columns or more: X'v has exactly the bits of the
// blocked row-major kernel, sequential and 8-way, in any pool.
TEST(NipalsProducts, WideRowMajorMatchesBlockedKernel) {
  const RowMajorMat x = random_matrix(37, 2100, 3);
  const Vec v = random_matrix(37, 1, 4).col(0);
  const MatView view = testing::row_major_view(x);
  for (const Par par : {Par::Sequential, Par::Parallel}) {
    const auto expected = xt_times_rowmajor(view, VecView::of(v), is_parallel(par));
    ASSERT_TRUE(expected.has_value());
    for (const int threads : {1, 3, 8}) {
      // Each call runs under testing::in_arena with 1, 3 and 8 threads. same_bits demands
      // bit-identical output every time, not agreement within a tolerance.
      const Vec got = testing::in_arena(threads, [&] { return pls1_xt_times(view, VecView::of(v), 1.0, par); });
      EXPECT_TRUE(same_bits(got, *expected));
    }
  }
}

// The implicit backend gives the explicit backend's components on the
// materialised matrix, up to rounding.
TEST(NipalsBackends, ImplicitAgreesWithExplicit) {
  const Data d = make_data(80, 12, 5);
  // The response is scaled row by row with the same rs as the materialised X, so both backends fit
  // the same scaled problem.
  const Vec yr = (d.ys.array() * d.rs.array()).matrix();
  const Mat xs = materialise(d.x, d.mean, d.scale, &d.rs);
  const double xs_norm = xs.norm();
  const NipalsFit ex = pls1_nipals_x(MatView::of(xs), VecView::of(yr), 4, std::nullopt, false, xs_norm);
  for (const MatView& view : {MatView::of(d.x), testing::row_major_view(d.xr)}) {
    // The implicit backend takes raw X plus mean, scale and rs instead of the materialised matrix.
    // It returns an optional, which must be present here.
    const auto im = pls1_nipals_implicit(view, VecView::of(yr), VecView::of(d.mean), VecView::of(d.scale),
                                         VecView::of(d.rs), 4, std::nullopt, false, xs_norm, 4.0, 80);
    ASSERT_TRUE(im.has_value());
    EXPECT_EQ(im->k_used, 4u);
    EXPECT_LT(rel_diff(im->coef, ex.coef), 1e-10);
    EXPECT_LT(rel_diff(im->T.col(3), ex.T.col(3)), 1e-10);
    EXPECT_LT(rel_diff(im->Q, ex.Q), 1e-10);
  }
}

// No signal: the explicit backend forms no component, the implicit one
// cannot decide below its band.
TEST(NipalsBackends, ZeroResponse) {
  const Data d = make_data(20, 5, 7);
  const Vec zero = Vec::Zero(20);
  const Mat xs = materialise(d.x, d.mean, d.scale, nullptr);
  // With a zero response the explicit fit still returns shaped outputs: T is 20 x 0 and coef is
  // five zeros.
  const NipalsFit ex = pls1_nipals_x(MatView::of(xs), VecView::of(zero), 3, std::nullopt, true, xs.norm());
  EXPECT_EQ(ex.k_used, 0u);
  EXPECT_EQ(ex.T.rows(), 20);
  EXPECT_EQ(ex.T.cols(), 0);
  EXPECT_EQ(ex.coef, Vec::Zero(5));
  const auto im = pls1_nipals_implicit(MatView::of(d.x), VecView::of(zero), VecView::of(d.mean),
                                       VecView::of(d.scale), std::nullopt, 3, std::nullopt, true,
                                       d.xs_norm, 4.0, 20);
  EXPECT_FALSE(im.has_value());
}

// k above the rank stops at the rank; keep = 1 gives one +-1 entry per weight.
TEST(NipalsBackends, RankAndKeep) {
  const Mat base = random_matrix(30, 2, 9);
  Mat x(30, 4);
  // The third and fourth columns are x1 + x2 and x1 - 2 x2, so the 30 x 4 matrix has rank 2.
  x << base, base.col(0) + base.col(1), base.col(0) - 2.0 * base.col(1);
  const Vec y = random_response(x, 10);
  const Vec yc = y.array() - y.mean();
  const Mat xc = x.rowwise() - x.colwise().mean();
  // Asking for 4 components stops at 2. P and Q are sized to the components formed, not to the
  // request.
  const NipalsFit f = pls1_nipals_x(MatView::of(xc), VecView::of(yc), 4, std::nullopt, true, xc.norm());
  EXPECT_EQ(f.k_used, 2u);
  EXPECT_EQ(f.P.cols(), 2);
  EXPECT_EQ(f.Q.size(), 2);
  // Here keep = 1 with 2 components, so every weight column must hold exactly one nonzero entry of
  // magnitude 1 within 1e-15.
  const NipalsFit s = pls1_nipals_x(MatView::of(xc), VecView::of(yc), 2, 1, true, xc.norm());
  for (Eigen::Index a = 0; a < s.W.cols(); ++a) {
    EXPECT_EQ((s.W.col(a).array() != 0.0).count(), 1);
    EXPECT_NEAR(s.W.col(a).cwiseAbs().maxCoeff(), 1.0, 1e-15);
  }
}

TEST(NipalsHelpers, XWeightAndCoefficients) {
  const Mat r = random_matrix(5, 3, 11), p = random_matrix(5, 3, 12), w3 = random_matrix(5, 3, 13);
  const Vec w = random_matrix(5, 1, 14).col(0);
  EXPECT_TRUE(same_bits(pls1_x_weight(w, r, p, 0), w));
  // For a = 2 the weight is w - R_a (P_a' w), using the first two columns of r and p. With a = 0,
  // w comes back bit for bit. a = 4 exceeds their three columns and panics.
  const Vec expected = w - r.leftCols(2) * (p.leftCols(2).transpose() * w);
  EXPECT_LT(rel_diff(pls1_x_weight(w, r, p, 2), expected), 1e-14);
  EXPECT_THROW(pls1_x_weight(w, r, p, 4), Panic);

  const Vec q = Vec::LinSpaced(3, 1.0, 2.0);
  const Vec coef = pls1_coefficients(w3, p, q, 2, Par::Sequential);
  const Mat m = p.leftCols(2).transpose() * w3.leftCols(2);
  // The coefficients are W_a (P_a' W_a)^-1 q_a with a = 2, solved here by LU. a = 0 gives zeros
  // and a = 4 panics.
  EXPECT_LT(rel_diff(coef, w3.leftCols(2) * m.lu().solve(q.head(2))), 1e-12);
  EXPECT_EQ(pls1_coefficients(w3, p, q, 0, Par::Sequential), Vec::Zero(5));
  EXPECT_THROW(pls1_coefficients(w3, p, q, 4, Par::Sequential), Panic);
}

TEST(NipalsHelpers, Floor) {
  EXPECT_EQ(nipals_floor(10, 3, 0.0, 5.0), 1e-14);
  EXPECT_EQ(nipals_floor(10, 3, std::numeric_limits<double>::quiet_NaN(), 1.0), 1e-14);
  // A zero or NaN third argument yields exactly 1e-14. Here the result is (30 x
  // 2.220446049250313e-16 x 1e6) x 1e6, about 6.66e-3. The multiplication order is written out
  // because EXPECT_EQ compares exactly, and the first argument, 10, does not enter the product.
  EXPECT_EQ(nipals_floor(10, 30, 1e6, 1e6), ((30.0 * 2.220446049250313e-16) * 1e6) * 1e6);
}

}  // namespace
}  // namespace vexlor::core
