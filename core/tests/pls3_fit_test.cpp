/*
 * Tests the two-block fit, from preparing the blocks to assembling the model. pls3_prepare chooses
 * between standardising X implicitly and materialising it, and sets the cross-product and the
 * parallel setting. The manual route in several tests runs pls3_prepare, optionally
 * pls3_materialize_x to replace the cross-product, then pls3_svd_components and
 * pls3_assemble_model, and must agree with pls3_fit_model. Other tests cover non-finite input on
 * every route, overflowed cross-products, the floors that cut components, the sign rule, the
 * single-component forms used by the confirmatory test, and bit-identical results across thread
 * counts.
 */
#include <gtest/gtest.h>

#include <Eigen/QR>
#include <Eigen/SVD>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/pls3.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::random_matrix;
using testing::row_major_view;
using testing::RowMajorMat;
using testing::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets only the two pre-standardised flags; every other option keeps its default.
Pls3Opts opts(bool pre_x = false, bool pre_y = false) {
  Pls3Opts o;
  o.pre_standardized_x = pre_x;
  o.pre_standardized_y = pre_y;
  return o;
}

// Passes std::nullopt as the fourth argument. A failure is recorded as a non-fatal expectation and
// a default model is returned, so the test goes on and its later checks fail on the empty result.
Pls3Model fit_ok(const MatView& x, const MatView& y, std::uint64_t k, const Pls3Opts& o = {}) {
  auto r = pls3_fit_model(x, y, k, std::nullopt, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Pls3Model{};
}

Pls3Prepared prepare_ok(const MatView& x,
                        const MatView& y,
                        std::uint64_t k,
                        const Pls3Opts& o = {}) {
  auto r = pls3_prepare(x, y, k, std::nullopt, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Pls3Prepared{};
}

// Column 0 of X alternates offset - 1 and offset + 1: its mean is exactly
// `offset` and its scale exactly 1, so its mean/scale ratio is `offset`.
Mat with_offset_column(std::size_t n, std::size_t p, double offset, std::uint64_t seed) {
  Mat x = random_matrix(n, p, seed);
  // The exact mean holds only for even n; at odd n the extra -1 row pulls the mean below offset.
  for (std::size_t i = 0; i < n; ++i)
    x(static_cast<Eigen::Index>(i), 0) = offset + (i % 2 == 0 ? -1.0 : 1.0);
  return x;
}

// Bitwise equality over every matrix and vector of the model, plus equal k_used.
bool same_model(const Pls3Model& a, const Pls3Model& b) {
  return same_bits(a.u_saliences, b.u_saliences) && same_bits(a.v_saliences, b.v_saliences) &&
         same_bits(a.singular_values, b.singular_values) && same_bits(a.x_scores, b.x_scores) &&
         same_bits(a.y_scores, b.y_scores) && same_bits(a.x_mean, b.x_mean) &&
         same_bits(a.x_scale, b.x_scale) && same_bits(a.y_mean, b.y_mean) &&
         same_bits(a.y_scale, b.y_scale) && a.k_used == b.k_used;
}

// A mean/scale ratio of exactly 1000 still stays implicit, while 5000 forces X to be materialised,
// and n <= k materialises regardless of the ratio. x_norm is set on every route.
TEST(Pls3Prepare, ChoosesImplicitOrMaterialisedStandardisation) {
  const Mat y = random_matrix(40, 3, 2);
  struct Case {
    const char* name;
    double offset;
    std::size_t n;
    std::uint64_t k;
    bool implicit;
  } cases[] = {
      {"ratio exactly 1000", 1000.0, 40, 2, true},
      {"ratio 5000", 5000.0, 40, 2, false},
      {"n <= k", 0.0, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat x = with_offset_column(c.n, 4, c.offset, 1);
    const Mat yc = y.topRows(static_cast<Eigen::Index>(c.n));
    const Pls3Prepared prep = prepare_ok(MatView::of(x), MatView::of(yc), c.k);
    EXPECT_EQ(prep.implicit_x, c.implicit);
    EXPECT_EQ(prep.x_std.has_value(), !c.implicit);
    EXPECT_TRUE(prep.x_norm.has_value());
    // The n <= k case uses offset 0 and n = 3, where the column is not the exact pattern, so the
    // ratio checks are skipped.
    if (c.offset > 0) {
      EXPECT_EQ(prep.mean_scale_ratio, c.offset);
      EXPECT_EQ(prep.x_mean[0], c.offset);
      EXPECT_EQ(prep.x_scale[0], 1.0);
    }
  }
}

// Column-major pre-standardised blocks are read in place: nothing is copied, means are 0, scales
// are 1, and cross is X'Y. Row-major blocks are instead copied into x_std and y_std, each equal to
// its input.
TEST(Pls3Prepare, PreStandardisedBlocksAreUsedInPlaceWhenColumnMajor) {
  const Mat x = random_matrix(30, 5, 3), y = random_matrix(30, 2, 4);
  const RowMajorMat xr = x, yr = y;
  const Pls3Prepared cm = prepare_ok(MatView::of(x), MatView::of(y), 2, opts(true, true));
  EXPECT_FALSE(cm.x_std || cm.y_std || cm.x_norm || cm.implicit_x);
  EXPECT_EQ(cm.x_mean, Vec::Zero(5));
  EXPECT_EQ(cm.x_scale, Vec::Ones(5));
  EXPECT_EQ(cm.y_mean, Vec::Zero(2));
  EXPECT_EQ(cm.y_scale, Vec::Ones(2));
  // A relative bound rather than equality, since the product may be summed in a different order.
  EXPECT_LT((cm.cross - x.transpose() * y).norm(), 1e-13 * cm.cross.norm());

  const Pls3Prepared rm = prepare_ok(row_major_view(xr), row_major_view(yr), 2, opts(true, true));
  ASSERT_TRUE(rm.x_std && rm.y_std);
  EXPECT_EQ(*rm.x_std, x);
  EXPECT_EQ(*rm.y_std, y);
}

// A tall, thin problem stays sequential and a 100 by 100 by 100 one goes parallel; setting
// sequential forces Sequential in both.
TEST(Pls3Prepare, ParallelSettingFollowsTheSizeOnly) {
  struct Case {
    std::size_t n, p, q;
    Par par;
  } cases[] = {{111111, 3, 3, Par::Sequential}, {100, 100, 100, Par::Parallel}};
  for (const Case& c : cases) {
    const Mat x = random_matrix(c.n, c.p, 5), y = random_matrix(c.n, c.q, 6);
    EXPECT_EQ(prepare_ok(MatView::of(x), MatView::of(y), 1).parallel, c.par);
    Pls3Opts seq;
    seq.sequential = true;
    EXPECT_EQ(prepare_ok(MatView::of(x), MatView::of(y), 1, seq).parallel, Par::Sequential);
  }
}

// The finiteness scan of X and Y is put off until the cross-product shows a
// non-finite entry: every route must still report the bad entry, before a
// bad k and n.
TEST(Pls3Prepare, NonFiniteInputIsFoundOnEveryRoute) {
  struct Route {
    const char* name;
    double offset;
    bool pre_x, pre_y;
  } routes[] = {{"implicit", 0.0, false, false},
                {"materialised", 5000.0, false, false},
                {"pre-standardised X", 0.0, true, false},
                {"pre-standardised Y", 0.0, false, true}};
  for (const Route& r : routes) {
    for (double bad : {kNaN, kInf, -kInf}) {
      for (bool in_x : {true, false}) {
        // k = 0 and k = 9 are both invalid, yet the non-finite error must come first.
        for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{0}, std::uint64_t{9}}) {
          SCOPED_TRACE(std::string(r.name) + (in_x ? " X " : " Y ") + std::to_string(bad) +
                       " k=" + std::to_string(k));
          Mat x = with_offset_column(20, 4, r.offset, 7), y = random_matrix(20, 3, 8);
          (in_x ? x(13, 2) : y(5, 1)) = bad;
          auto prep =
              pls3_prepare(MatView::of(x), MatView::of(y), k, std::nullopt, opts(r.pre_x, r.pre_y));
          ASSERT_FALSE(prep.has_value());
          EXPECT_EQ(prep.error().code(), "non_finite_input");
        }
      }
    }
  }
}

// Finite pre-standardised blocks whose cross-product overflows: the
// preparation passes the non-finite M on, and the decomposition refuses it
// at once instead of iterating on it.
TEST(Pls3Fit, OverflowedCrossProductEndsInTheDecompositionError) {
  // Entries near 1e200 are finite, but their products overflow, so X'Y holds infinities. The
  // blocks are pre-standardised, so no rescaling shrinks them first.
  const Mat x = random_matrix(30, 4, 9) * 1e200, y = random_matrix(30, 3, 10) * 1e200;
  const Pls3Prepared prep = prepare_ok(MatView::of(x), MatView::of(y), 2, opts(true, true));
  EXPECT_FALSE(prep.cross.allFinite());
  auto fit = pls3_fit_model(MatView::of(x), MatView::of(y), 2, std::nullopt, opts(true, true));
  ASSERT_FALSE(fit.has_value());
  // The dense and sparse fits each report their own decomposition error text.
  EXPECT_EQ(fit.error().message(), "internal error: SVD of X'Y failed to converge in pls3_fit");
  auto sparse =
      spls3_fit_model(MatView::of(x), MatView::of(y), 2, 2, 2, std::nullopt, opts(true, true));
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error().message(),
            "internal error: SVD of the deflated X'Y failed in spls3_fit");
}

// The implicit route (raw X, rescaled weights and offsets) and the
// materialised Xs give the same model up to rounding.
TEST(Pls3Fit, ImplicitAndMaterialisedStandardisationAgree) {
  // A ratio of 300 stays below 1000, so the plain fit takes the implicit route.
  const Mat x = with_offset_column(60, 7, 300.0, 11), y = random_matrix(60, 4, 12);
  const Pls3Model implicit = fit_ok(MatView::of(x), MatView::of(y), 3);

  Pls3Prepared prep = prepare_ok(MatView::of(x), MatView::of(y), 3);
  ASSERT_TRUE(prep.implicit_x);
  // Materialising returns the new cross-product and clears implicit_x; the components are then
  // recomputed and assembled from it. Tolerances: 1e-10 on saliences, 1e-12 relative on singular
  // values, 1e-9 on scores.
  prep.cross = pls3_materialize_x(prep, MatView::of(x), MatView::of(y));
  EXPECT_FALSE(prep.implicit_x);
  auto comps = pls3_svd_components(
      MatView::of(prep.cross), 3, prep.parallel, {prep, MatView::of(x), MatView::of(y)});
  ASSERT_TRUE(comps.has_value());
  const Pls3Model explicit_fit = pls3_assemble_model(std::move(prep),
                                                     MatView::of(x),
                                                     MatView::of(y),
                                                     false,
                                                     false,
                                                     std::move(*comps),
                                                     std::nullopt);
  ASSERT_EQ(implicit.k_used, 3u);
  ASSERT_EQ(explicit_fit.k_used, 3u);
  EXPECT_LT((implicit.u_saliences - explicit_fit.u_saliences).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT((implicit.v_saliences - explicit_fit.v_saliences).cwiseAbs().maxCoeff(), 1e-10);
  EXPECT_LT(testing::rel_diff(implicit.singular_values, explicit_fit.singular_values), 1e-12);
  EXPECT_LT((implicit.x_scores - explicit_fit.x_scores).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((implicit.y_scores - explicit_fit.y_scores).cwiseAbs().maxCoeff(), 1e-9);
}

// Columns of X orthogonal after standardisation, Y a negative multiple of one
// of them: the direction is that column with +1, and v carries the sign.
TEST(Pls3Fit, OrthogonalColumnsGiveUnitSaliences) {
  // The columns are orthogonal, each with mean 0 and entries of +-1. x = 2h + j standardises back
  // to h, and y = 5 - 3 h1 standardises to -h1, so X'Y is zero except at entry 1, where the sum
  // over the 8 rows of h1 * (-h1) is -8. That gives singular value 8, u = e1 after the sign rule,
  // and v = -1.
  const double h[8][3] = {{1, 1, 1},
                          {-1, 1, -1},
                          {1, -1, -1},
                          {-1, -1, 1},
                          {1, 1, 1},
                          {-1, 1, -1},
                          {1, -1, -1},
                          {-1, -1, 1}};
  Mat x(8, 3), y(8, 1);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 3; ++j) x(i, j) = 2.0 * h[i][j] + j;
    y(i, 0) = 5.0 - 3.0 * h[i][1];
  }
  const Pls3Model m = fit_ok(MatView::of(x), MatView::of(y), 1);
  ASSERT_EQ(m.k_used, 1u);
  EXPECT_LT((m.u_saliences.col(0) - Vec::Unit(3, 1)).norm(), 1e-15);
  EXPECT_EQ(m.v_saliences(0, 0), -1.0);
  EXPECT_NEAR(m.singular_values[0], 8.0, 1e-13);
}

TEST(Pls3Fit, ComponentsStopAtTheFloors) {
  const Mat x = random_matrix(40, 5, 13);
  struct Case {
    const char* name;
    Mat y;
    std::uint64_t k, k_used;
  } cases[] = {
      // Y orthogonal to X after standardisation: M = 0.
      {"orthogonal", Mat::Zero(40, 2), 2, 0},
      // Two Y columns that standardise to the same column: M has rank one.
      {"rank one", Mat::Zero(40, 2), 2, 1},
  };
  // Y columns orthogonal to the standardised X and to the ones vector.
  Mat basis(40, 6);
  basis.col(0).setOnes();
  basis.rightCols(5) = x;
  // The product keeps the first 8 columns of Q; columns 6 and 7 are orthogonal to the ones vector
  // and to X, so centring leaves them as they are and M = 0, which gives 0 components.
  const Mat q = Eigen::HouseholderQR<Mat>(basis).householderQ() * Mat::Identity(40, 8);
  cases[0].y = q.rightCols(2);
  cases[1].y.col(0) = x.col(0) + random_matrix(40, 1, 14);
  // An affine multiple with a positive factor standardises to the same column as column 0, so M
  // has rank one and only one component survives.
  cases[1].y.col(1) = 3.0 * cases[1].y.col(0).array() + 1.0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pls3Model m = fit_ok(MatView::of(x), MatView::of(c.y), c.k);
    // Every output keeps k_used columns, and the score matrices keep all 40 rows even when no
    // component survives.
    EXPECT_EQ(m.k_used, c.k_used);
    EXPECT_EQ(m.u_saliences.cols(), static_cast<Eigen::Index>(c.k_used));
    EXPECT_EQ(m.v_saliences.cols(), static_cast<Eigen::Index>(c.k_used));
    EXPECT_EQ(m.x_scores.rows(), 40);
    EXPECT_EQ(m.x_scores.cols(), static_cast<Eigen::Index>(c.k_used));
    EXPECT_EQ(m.y_scores.cols(), static_cast<Eigen::Index>(c.k_used));
    EXPECT_EQ(m.singular_values.size(), static_cast<Eigen::Index>(c.k_used));
  }
}

// A second direction of about 1e-10: above the plain rounding floor, below
// the floor widened for a mean/scale ratio of 900. The implicit run keeps one
// component, and the materialised run that replaces it keeps both.
TEST(Pls3Fit, ComponentCutByTheWidenedFloorIsRecoveredOnMaterialisedX) {
  const std::size_t n = 50;
  const Mat x = with_offset_column(n, 3, 900.0, 15);
  Mat y(n, 2);
  const Mat z = random_matrix(n, 2, 16);
  y.col(0) = x.col(1) + z.col(0);
  // The implicit run's widened floor keeps one component. pls3_fit_model returns two,
  // bit-identical to the materialised rerun, so the full fit redoes the decomposition on
  // materialised X.
  y.col(1) = y.col(0) + 1e-12 * z.col(1);
  Pls3Prepared prep = prepare_ok(MatView::of(x), MatView::of(y), 2);
  ASSERT_TRUE(prep.implicit_x);
  auto first = pls3_svd_components(
      MatView::of(prep.cross), 2, prep.parallel, {prep, MatView::of(x), MatView::of(y)});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->s.size(), 1);

  const Pls3Model m = fit_ok(MatView::of(x), MatView::of(y), 2);
  EXPECT_EQ(m.k_used, 2u);
  prep.cross = pls3_materialize_x(prep, MatView::of(x), MatView::of(y));
  auto second = pls3_svd_components(
      MatView::of(prep.cross), 2, prep.parallel, {prep, MatView::of(x), MatView::of(y)});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(same_bits(m.singular_values, second->s));
  EXPECT_TRUE(same_bits(m.u_saliences, second->u));
}

// In each u column the first entry of largest magnitude sets the sign, and the matching v column
// flips with it. In the zero column the first entry is +0.0, so nothing flips.
TEST(Pls3FlipSigns, FirstLargestEntryOfUDecides) {
  struct Case {
    const char* name;
    Vec u;
    bool flipped;
  } cases[] = {
      {"tie, negative first", Vec{{-0.5, 0.5}}, true},
      {"tie, positive first", Vec{{0.5, -0.5}}, false},
      {"NaN never wins", Vec{{kNaN, -0.7, 0.2}}, true},
      {"zero column", Vec{{0.0, -0.0}}, false},
      {"single row", Vec{{-2.0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mat u = c.u, v{{1.0}, {-3.0}};
    pls3_flip_signs(u, v);
    const double sign = c.flipped ? -1.0 : 1.0;
    for (Eigen::Index i = 0; i < u.rows(); ++i)
      EXPECT_TRUE(same_bits(u(i, 0), c.flipped ? -c.u[i] : c.u[i]));
    EXPECT_EQ(v(0, 0), sign);
    EXPECT_EQ(v(1, 0), -3.0 * sign);
  }
  Mat u3(2, 3), v2(2, 2);
  // u with 3 columns against v with 2 is a broken precondition and panics.
  EXPECT_THROW(pls3_flip_signs(u3, v2), Panic);
}

// The single-component forms of the confirmatory test: the leading pair with
// the sign rule, gated by 1e-14 and the caller's floor.
TEST(Pls3SingleComponentForms, LeadingPairAndFloors) {
  const Mat m = random_matrix(12, 4, 17);
  const Eigen::JacobiSVD<Mat> ref(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const double s0 = ref.singularValues()[0];
  // The sign is +1 exactly when the largest-magnitude entry of U's leading column is positive,
  // mirroring the flip rule.
  const double sign =
      ref.matrixU().col(0).cwiseAbs().maxCoeff() == ref.matrixU().col(0).maxCoeff() ? 1.0 : -1.0;
  // The result is an expected holding an optional. A floor of half s0 keeps the pair, while a
  // floor of 2 s0, a NaN floor, or a zero matrix under the 1e-14 gate gives an empty optional. A
  // NaN in the matrix gives the error instead.
  auto dir = pls3_split_fit(MatView::of(m), s0 * 0.5);
  ASSERT_TRUE(dir.has_value() && dir->has_value());
  EXPECT_NEAR((*dir)->s, s0, 1e-13 * s0);
  EXPECT_LT(((*dir)->v - sign * ref.matrixV().col(0)).norm(), 1e-12);
  EXPECT_FALSE(pls3_split_fit(MatView::of(m), s0 * 2.0)->has_value());
  EXPECT_FALSE(pls3_split_fit(MatView::of(m), kNaN)->has_value());
  const Mat zero = Mat::Zero(12, 4);
  EXPECT_FALSE(pls3_split_fit(MatView::of(zero), 0.0)->has_value());
  Mat bad = m;
  bad(3, 1) = kNaN;
  auto failed = pls3_split_fit(MatView::of(bad), 0.0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "internal error: SVD of X'Y failed to converge in pls3_fit");

  const Mat yb = random_matrix(9, 4, 18);
  const Pls3FloorSpec low{9, 12, 4, 1.0, MatView::of(yb)};
  // The floor is the second count times 2^-52, times the ratio field, times the stable norm of the
  // given block.
  EXPECT_EQ(pls3_floor(low), ((12.0 * 0x1p-52) * 1.0) * stable_norm(MatView::of(yb)));
  auto holdout = pls3_svd_components_holdout(MatView::of(m), low);
  ASSERT_TRUE(holdout.has_value());
  EXPECT_EQ(holdout->s.size(), 1);
  EXPECT_LT((holdout->v.col(0) - (*dir)->v).norm(), 1e-15);
  // Choosing the ratio so that the floor equals 2 s0 puts it above the leading singular value,
  // which leaves no component.
  const Pls3FloorSpec high{9, 12, 4, 2.0 * s0 / pls3_floor(low), MatView::of(yb)};
  EXPECT_EQ(pls3_svd_components_holdout(MatView::of(m), high)->s.size(), 0);
}

// Large enough for the 8-way setting: the same bits under every thread limit
// and for both layouts of X within rounding.
TEST(Pls3Fit, ResultsDoNotDependOnTheThreadCount) {
  // 200 by 100 against 50 columns reaches the parallel setting. Each layout's runs on 2, 3 and 8
  // threads, and on the default arena, must match its own one-thread fit bit for bit.
  const Mat x = with_offset_column(200, 100, 3.0, 19), y = random_matrix(200, 50, 20);
  const RowMajorMat xr = x;
  for (const MatView& xv : {MatView::of(x), row_major_view(xr)}) {
    ASSERT_EQ(prepare_ok(xv, MatView::of(y), 4).parallel, Par::Parallel);
    const Pls3Model one = in_arena(1, [&] { return fit_ok(xv, MatView::of(y), 4); });
    ASSERT_EQ(one.k_used, 4u);
    for (int threads : {2, 3, 8})
      EXPECT_TRUE(
          same_model(in_arena(threads, [&] { return fit_ok(xv, MatView::of(y), 4); }), one));
    EXPECT_TRUE(same_model(fit_ok(xv, MatView::of(y), 4), one));
  }
}

}  // namespace
}  // namespace vexlor::core
