#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "fit_test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/pls3.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::random_matrix;
using testing::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Keep = std::optional<std::uint64_t>;

Pls3Opts iter_opts(std::uint64_t max_iter, double tol) {
  Pls3Opts o;
  o.max_iter = max_iter;
  o.tol = tol;
  return o;
}

Pls3Model sparse_ok(const Mat& x,
                    const Mat& y,
                    std::uint64_t k,
                    std::uint64_t kx,
                    std::uint64_t ky,
                    const Pls3Opts& o = {}) {
  auto r = spls3_fit_model(MatView::of(x), MatView::of(y), k, kx, ky, std::nullopt, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Pls3Model{};
}

Eigen::Index nonzeros(const Mat& m, Eigen::Index col) {
  return (m.col(col).array() != 0.0).count();
}

TEST(CheckSpls3Opts, MessagesInCheckOrder) {
  struct Case {
    Keep kx, ky;
    std::uint64_t max_iter;
    double tol;
    const char* message;  // nullptr: accepted
    bool active;
  } cases[] = {
      {0,
       0,
       0,
       kNaN,
       "invalid argument: keep_x must be >= 1 (keep_x=0 would produce an empty component)",
       false},
      {6, 0, 0, kNaN, "invalid argument: keep_x=6 exceeds n_features=5", false},
      {5,
       0,
       0,
       kNaN,
       "invalid argument: keep_y must be >= 1 (keep_y=0 would produce an empty component)",
       false},
      {5, 4, 0, kNaN, "invalid argument: keep_y=4 exceeds n_targets=3", false},
      {4,
       3,
       0,
       kNaN,
       "invalid argument: max_iter must be >= 1 when keep_x or keep_y selects fewer than all "
       "columns (max_iter=0 would skip selection entirely)",
       false},
      {5,
       2,
       1,
       -1.0,
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than "
       "all columns (got tol=-1)",
       false},
      {5,
       2,
       1,
       kNaN,
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than "
       "all columns (got tol=NaN)",
       false},
      {5,
       2,
       1,
       kInf,
       "invalid argument: tol must be finite and >= 0 when keep_x or keep_y selects fewer than "
       "all columns (got tol=inf)",
       false},
      {5, 3, 0, -1.0, nullptr, false},
      {std::nullopt, std::nullopt, 0, kNaN, nullptr, false},
      {std::nullopt, 1, 1, 0.0, nullptr, true},
      {2, std::nullopt, 1, -0.0, nullptr, true},
      {1, 1, 1, 5e-324, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    auto r = check_spls3_opts(c.kx, c.ky, 5, 3, c.max_iter, c.tol);
    if (c.message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), "invalid_argument");
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.active);
    }
  }
}

// keep 1 on both sides: each component is one X column and one Y column;
// the u entry is +1 after the sign rule and v carries the sign.
TEST(Spls3Fit, KeepOneSelectsOneColumnPerSide) {
  const Mat x = random_matrix(40, 6, 1), y = random_matrix(40, 4, 2);
  const Pls3Model m = sparse_ok(x, y, 3, 1, 1);
  ASSERT_EQ(m.k_used, 3u);
  for (Eigen::Index c = 0; c < 3; ++c) {
    EXPECT_EQ(nonzeros(m.u_saliences, c), 1);
    EXPECT_EQ(nonzeros(m.v_saliences, c), 1);
    EXPECT_EQ(m.u_saliences.col(c).maxCoeff(), 1.0);
    // v's entry is its value times the reciprocal of its magnitude: 1 within
    // the rounding of that product.
    EXPECT_NEAR(m.v_saliences.col(c).cwiseAbs().maxCoeff(), 1.0, 0x1p-52);
  }
  EXPECT_EQ(m.keep_x, 1u);
  EXPECT_EQ(m.keep_y, 1u);
}

TEST(Spls3Fit, IterationCapAndTolerance) {
  const Mat x = random_matrix(40, 6, 3), y = random_matrix(40, 4, 4);
  struct Case {
    std::uint64_t max_iter;
    double tol;
  } cases[] = {{1, 1e-8}, {1, 10.0}, {7, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_iter) + " " + std::to_string(c.tol));
    const Pls3Model m = sparse_ok(x, y, 2, 3, 2, iter_opts(c.max_iter, c.tol));
    ASSERT_EQ(m.k_used, 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*m.n_iter)[i], c.max_iter);
      // Every step moves v by less than 2, so a tolerance of 10 converges at
      // once; a tolerance of 0 never does.
      EXPECT_EQ((*m.converged)[i], c.tol == 10.0);
    }
  }
}

// With nothing left in M the thresholded step is empty: the component, and
// the fit's loop, end there without an error.
TEST(Spls3Fit, EmptyComponentEndsTheFit) {
  const Mat zero = Mat::Zero(5, 3);
  auto comp = spls3_component(MatView::of(zero), 2, 2, 10, 1e-8, Par::Sequential);
  ASSERT_TRUE(comp.has_value());
  EXPECT_EQ(comp->status, Spls3Status::Empty);
  EXPECT_EQ(comp->u.size(), 0);

  // Y orthogonal to X after standardisation: k_used = 0.
  const Mat x = random_matrix(8, 3, 5);
  Mat y(8, 2);
  y << 1, 1, -1, 1, 1, -1, -1, -1, 1, 1, -1, 1, 1, -1, -1, -1;
  Mat basis(8, 4);
  basis.col(0).setOnes();
  basis.rightCols(3) = x;
  const Mat q = Eigen::HouseholderQR<Mat>(basis).householderQ() * Mat::Identity(8, 8);
  const Mat yo = q.rightCols(2);
  const Pls3Model m = sparse_ok(x, yo, 2, 2, 1);
  EXPECT_EQ(m.k_used, 0u);
  EXPECT_EQ(m.u_saliences.cols(), 0);
  EXPECT_TRUE(m.converged->empty());
  EXPECT_TRUE(m.n_iter->empty());
}

// The test form keeps at most one component and applies the caller's floor.
TEST(Spls3ComponentsTest, OneComponentGatedByTheFloor) {
  const Mat m = random_matrix(6, 4, 6);
  const Mat yb = random_matrix(10, 4, 7);
  auto one = spls3_components_test(m, 3, 2, 100, 1e-8, {10, 6, 4, 1.0, MatView::of(yb)});
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->comps.s.size(), 1);
  EXPECT_EQ(nonzeros(one->comps.u, 0), 3);
  EXPECT_EQ(nonzeros(one->comps.v, 0), 2);
  auto direct = spls3_component(MatView::of(m), 3, 2, 100, 1e-8, Par::Sequential);
  EXPECT_TRUE(same_bits(direct->s, one->comps.s[0]));
  const double huge_norm = 4.0 * one->comps.s[0] / pls3_floor({10, 6, 4, 1.0, MatView::of(yb)});
  auto none = spls3_components_test(m, 3, 2, 100, 1e-8, {10, 6, 4, huge_norm, MatView::of(yb)});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->comps.s.size(), 0);
}

// A second sparse direction of about 1e-11 on X columns orthogonal to the
// badly centred one: above the plain rounding floor, below the floor widened
// for its mean/scale ratio of 900. The implicit run keeps one component; the
// materialised run replaces it and keeps both.
TEST(Spls3Fit, ComponentCutByTheWidenedFloorIsRecoveredOnMaterialisedX) {
  const std::size_t n = 50;
  Vec alt(n);
  for (std::size_t i = 0; i < n; ++i) alt[i] = (i % 2 == 0 ? -1.0 : 1.0);
  Mat basis(n, 2);
  basis.col(0).setOnes();
  basis.col(1) = alt;
  const auto qr = basis.colPivHouseholderQr();
  const auto off_basis = [&](const Vec& v) { return Vec(v - basis * qr.solve(v)); };
  Mat x = random_matrix(n, 3, 15), z = random_matrix(n, 2, 16);
  x.col(0) = 900.0 * Vec::Ones(static_cast<Eigen::Index>(n)) + alt;
  x.col(1) = off_basis(x.col(1));
  Mat y(n, 2);
  y.col(0) = x.col(1) + off_basis(z.col(0));
  y.col(1) = y.col(0) + 1e-11 * off_basis(z.col(1));

  Pls3Prepared prep = *pls3_prepare(MatView::of(x), MatView::of(y), 2, std::nullopt, {});
  ASSERT_TRUE(prep.implicit_x);
  const Pls3FitContext ctx{prep, MatView::of(x), MatView::of(y)};
  EXPECT_EQ(spls3_components(prep.cross, 2, 2, 2, 100, 1e-8, ctx)->comps.s.size(), 1);
  const Pls3Model m = sparse_ok(x, y, 2, 2, 2);
  ASSERT_EQ(m.k_used, 2u);
  auto second = spls3_components(
      pls3_materialize_x(prep, MatView::of(x), MatView::of(y)), 2, 2, 2, 100, 1e-8, ctx);
  EXPECT_TRUE(same_bits(m.singular_values, second->comps.s));
  EXPECT_TRUE(same_bits(m.u_saliences, second->comps.u));
  EXPECT_EQ(*m.n_iter, second->n_iter);
}

// One row of pre-standardised entries 1e154: M holds 1e308 everywhere, finite,
// but M v overflows and the power step turns to NaN. A NaN u'Mv fails the
// floors as in the dense fit: no component, rather than a NaN one reported
// as converged.
TEST(Spls3Fit, NanComponentIsNotKept) {
  const Mat x = Mat::Constant(1, 4, 1e154), y = Mat::Constant(1, 4, 1e154);
  Pls3Opts o;
  o.pre_standardized_x = o.pre_standardized_y = true;
  auto comp =
      spls3_component(MatView::of(Mat(x.transpose() * y)), 2, 2, 100, 1e-8, Par::Sequential);
  ASSERT_TRUE(comp.has_value());
  EXPECT_TRUE(std::isnan(comp->s));
  const Pls3Model m = sparse_ok(x, y, 1, 2, 2, o);
  EXPECT_EQ(m.k_used, 0u);
  EXPECT_TRUE(m.converged->empty());
}

TEST(Spls3Fit, ResultsDoNotDependOnTheThreadCount) {
  const Mat x = random_matrix(200, 100, 8), y = random_matrix(200, 50, 9);
  const Pls3Model one = in_arena(1, [&] { return sparse_ok(x, y, 3, 10, 5); });
  ASSERT_EQ(one.k_used, 3u);
  for (int threads : {2, 3, 8}) {
    const Pls3Model t = in_arena(threads, [&] { return sparse_ok(x, y, 3, 10, 5); });
    EXPECT_TRUE(same_bits(t.u_saliences, one.u_saliences));
    EXPECT_TRUE(same_bits(t.v_saliences, one.v_saliences));
    EXPECT_TRUE(same_bits(t.singular_values, one.singular_values));
    EXPECT_TRUE(same_bits(t.x_scores, one.x_scores));
    EXPECT_EQ(t.n_iter, one.n_iter);
  }
}

}  // namespace
}  // namespace vexlor::core
