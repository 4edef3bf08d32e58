#include "vexlor/core/varimax.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

using testing::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Mat loadings(Eigen::Index p, Eigen::Index k, double phase) {
  Mat w(p, k);
  for (Eigen::Index j = 0; j < k; ++j)
    for (Eigen::Index i = 0; i < p; ++i)
      w(i, j) = std::sin(phase + 0.9 * double(i) + 2.1 * double(j * j)) + 0.1 * double(j);
  return w;
}

Rotation rotate(const Mat& w, RotationOpts opts = {}, const std::optional<Mat>& l = std::nullopt) {
  std::optional<MatView> lv;
  if (l) lv = MatView::of(*l);
  auto r = varimax_rotate(MatView::of(w), opts, lv);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? std::move(*r) : Rotation{};
}

// The criterion after Kaiser normalisation, as the rotation sees its target.
double normalized_criterion(const Mat& w) {
  Mat b = w;
  for (Eigen::Index i = 0; i < b.rows(); ++i) {
    const double h = b.row(i).norm();
    if (h > 1e-12) b.row(i) /= h;
  }
  return varimax_criterion(b);
}

TEST(Varimax, CriterionIsMeanFourthPowerLessSquaredMeanSquare) {
  Mat b(2, 2);
  b << 1, 0,  //
      -1, 2;
  // Column 0: 1 - 1 = 0; column 1: (0 + 16)/2 - ((0 + 4)/2)^2 = 8 - 4 = 4.
  EXPECT_EQ(varimax_criterion(b), 4.0);
  EXPECT_TRUE(std::isnan(varimax_criterion(Mat(0, 3))));
}

TEST(Varimax, RotationIsOrthogonalAndAppliedToW) {
  for (bool kaiser : {true, false}) {
    const Mat w = loadings(15, 4, 0.3);
    const Rotation r = rotate(w, {.max_iter = 50, .tol = 1e-8, .kaiser_normalize = kaiser});
    EXPECT_LT((r.R.transpose() * r.R - Mat::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_LT((r.W_rot - w * r.R).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_GT(r.sweeps, 0u);
    // The rotation raised the criterion of the (normalised) target.
    const auto criterion = kaiser ? normalized_criterion : varimax_criterion;
    EXPECT_GT(criterion(r.W_rot), criterion(w));
  }
}

TEST(Varimax, SameBitsForEveryLayoutOfW) {
  const Mat w = loadings(7, 3, 1.1);
  const Rotation base = rotate(w);
  std::vector<double> buf(2 * 7 * 3, kNaN);
  for (const auto& [view, name] : testing::layouts_in(buf, 7, 3)) {
    for (std::size_t i = 0; i < 7; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        testing::element_of(buf, view, i, j) = w(Eigen::Index(i), Eigen::Index(j));
    auto r = varimax_rotate(view, {}, std::nullopt);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_TRUE(same_bits(r->R, base.R)) << name;
    EXPECT_TRUE(same_bits(r->W_rot, base.W_rot)) << name;
    EXPECT_TRUE(same_bits(r->V_converged, base.V_converged)) << name;
  }
}

TEST(Varimax, NoSweepRunsForOneColumnOrMaxIterZero) {
  const Mat col = loadings(6, 1, 0.0);
  Rotation r = rotate(col);
  EXPECT_TRUE(same_bits(r.R, Mat::Identity(1, 1)));
  EXPECT_EQ(r.sweeps, 0u);
  EXPECT_TRUE(same_bits(r.W_rot, col));
  EXPECT_DOUBLE_EQ(r.V_converged, normalized_criterion(col));

  const Mat w = loadings(6, 3, 0.5);
  r = rotate(w, {.max_iter = 0});
  EXPECT_TRUE(same_bits(r.R, Mat::Identity(3, 3)));
  EXPECT_EQ(r.sweeps, 0u);
  EXPECT_EQ(r.W_rot, w);
  EXPECT_DOUBLE_EQ(r.V_converged, normalized_criterion(w));
}

TEST(Varimax, StoppingRuleOnAnExactFixedPoint) {
  // One non-zero entry per row: every plane angle is exactly 0, so each sweep
  // leaves the criterion unchanged to the bit.
  Mat simple(4, 2);
  simple << 1, 0,  //
      0, 2,        //
      3, 0,        //
      0, -1;
  struct Case {
    double tol;
    std::uint64_t max_iter;
    std::uint64_t sweeps;
  };
  const Case cases[] = {
      {1e-8, 50, 1},  // a rise below tol ends it after one sweep
      {0.0, 7, 7},    // an unchanged criterion runs on
      {-0.5, 7, 7},   // only a fall by more than 0.5 would stop it
      {kNaN, 7, 7},   // a NaN tol never converges
  };
  // The same far out of range, where tol read on the caller's scale is below
  // the smallest double on the criterion's.
  for (const double scale : {1.0, std::ldexp(1.0, 600)}) {
    const Mat target = scale * simple;
    for (const Case& c : cases) {
      for (bool kaiser : {true, false}) {
        const Rotation r =
            rotate(target, {.max_iter = c.max_iter, .tol = c.tol, .kaiser_normalize = kaiser});
        EXPECT_EQ(r.sweeps, c.sweeps) << "tol=" << c.tol << " scale=" << scale;
        EXPECT_EQ(r.R, Mat::Identity(2, 2));
        EXPECT_EQ(r.W_rot, target);
      }
    }
  }
}

TEST(Varimax, ConvergedRotationStopsAfterOneSweepAndReportsTheCriterionBeforeIt) {
  for (bool kaiser : {true, false}) {
    const RotationOpts opts{.max_iter = 50, .tol = 1e-8, .kaiser_normalize = kaiser};
    const Mat w = loadings(12, 3, 0.7);
    const Rotation r = rotate(w, opts);
    ASSERT_GE(r.sweeps, 2u);
    // The same sweeps but one, run without the convergence test: its last
    // criterion is the one reported.
    const Rotation shorter = rotate(w,
                                    {.max_iter = r.sweeps - 1,
                                     .tol = -std::numeric_limits<double>::infinity(),
                                     .kaiser_normalize = kaiser});
    EXPECT_TRUE(same_bits(r.V_converged, shorter.V_converged));
    // Rotating the result again finds nothing left to gain.
    const Rotation again =
        rotate(r.W_rot, {.max_iter = 50, .tol = 1e-10, .kaiser_normalize = kaiser});
    EXPECT_EQ(again.sweeps, 1u);
    EXPECT_LT((again.R - Mat::Identity(3, 3)).cwiseAbs().maxCoeff(), 1e-6);
  }
}

TEST(Varimax, ZeroRowOfTheTargetStaysZero) {
  Mat w = loadings(8, 3, 0.2);
  w.row(3).setZero();
  for (bool kaiser : {true, false}) {
    const Rotation r = rotate(w, {.kaiser_normalize = kaiser});
    EXPECT_GT(r.sweeps, 0u);
    for (Eigen::Index j = 0; j < 3; ++j) EXPECT_EQ(r.W_rot(3, j), 0.0);
  }
}

TEST(Varimax, RotationDoesNotDependOnTheUnitsOfTheLoadings) {
  // R of c W is R of W for every c > 0, with and without Kaiser normalisation: to the
  // bit (and the same sweeps) when c is a power of two, to rounding otherwise. The
  // criterion is reported on the caller's scale: times c^4 without Kaiser. W's largest
  // entry lies in [2, 4), so 2^126 and 2^127 put c W on either side of the upper bound
  // of the power-of-two prescale and 2^-129, 2^-130 on either side of the lower one; at
  // 2^254 the sums of fourth powers overflow and at 2^-254 they fall to subnormals
  // unless c W is prescaled. 2^-45 and 2^-60 put every row norm below an absolute
  // Kaiser floor of 1e-12, and 2^-8 and 0.01 the criterion's rise below an absolute tol.
  const Mat w = 3.0 * loadings(6, 3, 0.7);
  ASSERT_EQ(std::ilogb(w.cwiseAbs().maxCoeff()), 1);
  struct Case {
    int e;       // c = 2^e, unless
    double c;    // this is not 0
  };
  const std::vector<Case> cases{{-60, 0}, {-45, 0},  {-8, 0},   {0, 0.01}, {0, 100},
                                {200, 0}, {254, 0},  {-254, 0}, {126, 0},  {127, 0},
                                {-129, 0}, {-130, 0}};
  for (bool kaiser : {true, false}) {
    const RotationOpts opts{.max_iter = 50, .tol = 1e-8, .kaiser_normalize = kaiser};
    const Rotation ref = rotate(w, opts);
    ASSERT_GT(ref.sweeps, 2u);
    for (const Case& c : cases) {
      const double factor = c.c != 0.0 ? c.c : std::ldexp(1.0, c.e);
      const Mat scaled = factor * w;
      const Rotation r = rotate(scaled, opts);
      const std::string label = "c=" + std::to_string(factor) + " 2^" + std::to_string(c.e) +
                                " kaiser=" + std::to_string(kaiser);
      EXPECT_EQ(r.sweeps, ref.sweeps) << label;
      const double v_unit = kaiser ? 1.0 : factor * factor * factor * factor;
      if (c.c == 0.0) {
        EXPECT_TRUE(same_bits(r.R, ref.R)) << label;
        EXPECT_TRUE(same_bits(r.V_converged, std::ldexp(ref.V_converged, kaiser ? 0 : 4 * c.e)))
            << label;
      } else {
        EXPECT_LT((r.R - ref.R).cwiseAbs().maxCoeff(), 1e-13) << label;
        EXPECT_NEAR(r.V_converged / v_unit, ref.V_converged, 1e-13 * ref.V_converged) << label;
      }
      const Mat w_rot = matmul(MatView::of(scaled), MatView::of(r.R), Par::Sequential);
      EXPECT_TRUE(same_bits(r.W_rot, w_rot)) << label;
    }
  }
}

TEST(Varimax, RowsFarBelowTheLargestCountAsZeroRows) {
  // The Kaiser floor is 1e-12 of the largest row norm: a row below it is kept in units
  // of that norm, so it stays negligible and turns W as a row of zeros does.
  const Mat w = loadings(8, 3, 0.2);
  Mat zero = w, tiny = w;
  zero.row(3).setZero();
  tiny.row(3) = w.row(3) * 1e-14;
  const Rotation a = rotate(zero), b = rotate(tiny);
  EXPECT_EQ(a.sweeps, b.sweeps);
  EXPECT_LT((a.R - b.R).cwiseAbs().maxCoeff(), 1e-12);
}

// Kaiser varimax written plainly in long double: every row over its norm, a row
// at or below 1e-12 of the largest row norm over the largest norm instead; then
// plane rotations over the pairs in order until no sweep turns a plane by 1e-15.
Mat reference_kaiser_rotation(const Mat& w) {
  using LMat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  LMat b = w.cast<long double>();
  const Eigen::Index p = b.rows(), k = b.cols();
  std::vector<long double> norm(static_cast<std::size_t>(p));
  long double largest = 0;
  for (Eigen::Index i = 0; i < p; ++i) {
    norm[std::size_t(i)] = std::sqrt(b.row(i).squaredNorm());
    largest = std::max(largest, norm[std::size_t(i)]);
  }
  for (Eigen::Index i = 0; i < p; ++i)
    b.row(i) /= norm[std::size_t(i)] > 1e-12L * largest ? norm[std::size_t(i)] : largest;
  LMat r = LMat::Identity(k, k);
  for (int sweep = 0; sweep < 1000; ++sweep) {
    long double turned = 0;
    for (Eigen::Index a = 0; a + 1 < k; ++a)
      for (Eigen::Index c = a + 1; c < k; ++c) {
        long double su = 0, sv = 0, suu = 0, svv = 0, suv = 0;
        for (Eigen::Index i = 0; i < p; ++i) {
          const long double u = b(i, a) * b(i, a) - b(i, c) * b(i, c), v = 2 * b(i, a) * b(i, c);
          su += u, sv += v, suu += u * u, svv += v * v, suv += u * v;
        }
        const long double phi =
            std::atan2(2 * (suv - su * sv / p), (suu - svv) - (su * su - sv * sv) / p) / 4;
        const long double cs = std::cos(phi), sn = std::sin(phi);
        for (LMat* m : {&b, &r}) {
          const auto x = m->col(a).eval(), y = m->col(c).eval();
          m->col(a) = cs * x + sn * y;
          m->col(c) = cs * y - sn * x;
        }
        turned = std::max(turned, std::fabs(phi));
      }
    if (turned < 1e-15L) break;
  }
  return r.cast<double>();
}

TEST(Varimax, RowNearTheKaiserFloorAtEveryScale) {
  // One row (the first, so that the largest norm is not the first one met) at 1e-14
  // of the others lies under the floor and weighs as nothing; at 1e-10 it lies over
  // it and counts as a unit row like any other. Either way R is the
  // long double rotation of c W, and (c a power of two) the bits of R at c = 1, even
  // where c times the small row is far above or below 1.
  const RotationOpts opts{.max_iter = 500, .tol = 1e-15, .kaiser_normalize = true};
  for (const double share : {1e-14, 1e-10}) {
    Mat w = loadings(8, 3, 0.2);
    w.row(0) *= share;
    const Rotation unit = rotate(w, opts);
    ASSERT_LT(unit.sweeps, opts.max_iter);
    for (const int e : {-60, -40, -20, 0, 20, 40, 60}) {
      const Mat scaled = std::ldexp(1.0, e) * w;
      const Rotation r = rotate(scaled, opts);
      const Mat ref = reference_kaiser_rotation(scaled);
      EXPECT_LT((r.R - ref).cwiseAbs().maxCoeff(), 1e-7) << "share " << share << " 2^" << e;
      EXPECT_TRUE(same_bits(r.R, unit.R)) << "share " << share << " 2^" << e;
    }
  }
  // The two shares turn W differently: the row's weight is not lost to the floor.
  Mat above = loadings(8, 3, 0.2), below = above;
  above.row(0) *= 1e-10;
  below.row(0) *= 1e-14;
  EXPECT_GT((rotate(above, opts).R - rotate(below, opts).R).cwiseAbs().maxCoeff(), 1e-3);
}

TEST(Varimax, SeparateTargetDecidesTheRotation) {
  const Mat w = loadings(9, 3, 0.4);
  const Mat l = loadings(5, 3, 2.0);  // other rows, same columns
  const Rotation on_l = rotate(l);
  const Rotation r = rotate(w, {}, l);
  EXPECT_TRUE(same_bits(r.R, on_l.R));
  EXPECT_TRUE(same_bits(r.V_converged, on_l.V_converged));
  EXPECT_TRUE(same_bits(r.W_rot, matmul(MatView::of(w), MatView::of(r.R), Par::Sequential)));
}

TEST(Varimax, TargetWithoutRowsGivesTheIdentity) {
  // W without rows, and W with rows under an L without rows: no criterion to
  // raise, so nothing turns (and nothing turns into NaN).
  const Mat w = loadings(6, 3, 0.1);
  for (const auto& [target_w, target_l] :
       {std::pair<Mat, std::optional<Mat>>{Mat(0, 3), std::nullopt}, {w, Mat(0, 3)}}) {
    const Rotation r = rotate(target_w, {}, target_l);
    EXPECT_TRUE(same_bits(r.R, Mat::Identity(3, 3)));
    EXPECT_EQ(r.sweeps, 0u);
    EXPECT_TRUE(std::isnan(r.V_converged));
    EXPECT_EQ(r.W_rot, target_w);
    EXPECT_TRUE(r.W_rot.allFinite());
  }
}

TEST(Varimax, RefusalsInOrder) {
  Mat nan_w = loadings(4, 3, 0.0);
  nan_w(2, 1) = kNaN;
  Mat inf_l = loadings(4, 3, 0.0);
  inf_l(0, 0) = -std::numeric_limits<double>::infinity();
  const Mat w = loadings(4, 3, 0.0);
  struct Case {
    Mat w;
    std::optional<Mat> l;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {Mat(4, 0), std::nullopt, "invalid_input", "invalid input: W has K=0"},
      {Mat(4, 0), Mat(4, 2), "invalid_input", "invalid input: W has K=0"},
      {nan_w, Mat(4, 2), "invalid_input", "invalid input: W contains non-finite values"},
      {w, Mat(4, 2), "shape_mismatch", "shape mismatch: L.ncols=2 but W.ncols=3"},
      {w, inf_l, "invalid_input", "invalid input: L contains non-finite values"},
  };
  for (const Case& c : cases) {
    std::optional<MatView> lv;
    if (c.l) lv = MatView::of(*c.l);
    auto r = varimax_rotate(MatView::of(c.w), {}, lv);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vexlor::core
