#include "vexlor/core/fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/standardize.hpp"

#include <Eigen/QR>

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::random_matrix;
using testing::random_response;
using testing::rel_diff;
using testing::RowMajorMat;
using testing::same_bits;

// Designated initialisers of FitOpts trip -Wmissing-field-initializers; build
// options by name instead.
struct Opts {
  FitOpts o;
  Opts& keep(std::uint64_t v) { o.keep = v; return *this; }
  Opts& pre() { o.pre_standardized = true; return *this; }
  Opts& strict() { o.strict = true; return *this; }
  Opts& sequential() { o.sequential = true; return *this; }
  operator FitOpts() const { return o; }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Pls1Model fit_ok(const MatView& x, const VecView& y, std::uint64_t k,
                 const std::optional<VecView>& w = std::nullopt, FitOpts opts = {}) {
  auto r = pls1_fit_model(x, y, k, w, opts);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Pls1Model{};
}

Vec predict_in_sample(const Mat& x, const Pls1Model& m) {
  return (x * m.beta).array() + m.intercept;
}

// Coefficients in the units of X and y, the intercept and the predictions
// agree with scikit-learn's PLSRegression(scale=True); its ddof=1 scaling is a
// common factor that cancels in these units. Row-major and column-major X
// both read in place.
TEST(Pls1Fit, AgreesWithReferenceFits) {
  const auto cases = testing::load_reference();
  ASSERT_GE(cases.size(), 5u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat xc = c.col_major();
    for (const MatView& view : {c.row_view(), MatView::of(xc)}) {
      const Pls1Model m = fit_ok(view, VecView::of(c.y), c.k, std::nullopt, Opts().strict());
      EXPECT_EQ(m.k_used, c.k);
      EXPECT_LT(rel_diff(m.beta, c.coef), 1e-9);
      EXPECT_NEAR(m.intercept, c.intercept, 1e-9 * std::max(1.0, std::abs(c.intercept)));
      EXPECT_LT(rel_diff(predict_in_sample(xc, m), c.pred), 1e-9);
      EXPECT_EQ(m.T.rows(), static_cast<Eigen::Index>(c.n));
      EXPECT_EQ(m.W.cols(), static_cast<Eigen::Index>(c.k));
      for (Eigen::Index a = 0; a < m.W.cols(); ++a) EXPECT_NEAR(m.W.col(a).norm(), 1.0, 1e-12);
    }
  }
}

// With k = p on a full-rank X, PLS1 spans the whole column space: least squares.
TEST(Pls1Fit, FullRankEqualsLeastSquares) {
  const Mat x = random_matrix(40, 5, 11, 3.0);
  const Vec y = random_response(x, 12);
  const Pls1Model m = fit_ok(MatView::of(x), VecView::of(y), 5);
  Mat a(40, 6);
  a.col(0).setOnes();
  a.rightCols(5) = x;
  const Vec sol = a.colPivHouseholderQr().solve(y);
  EXPECT_LT(rel_diff(m.beta, sol.tail(5)), 1e-10);
  EXPECT_NEAR(m.intercept, sol[0], 1e-10 * std::abs(sol[0]));
}

// Integer weights are the same fit as rows repeated by their weights.
TEST(Pls1Fit, IntegerWeightsEqualRepeatedRows) {
  const Mat x = random_matrix(25, 7, 21, 1.0);
  const Vec y = random_response(x, 22);
  testing::TestRng rng(23);
  Vec w(25);
  std::vector<Eigen::Index> rows;
  for (Eigen::Index i = 0; i < 25; ++i) {
    w[i] = static_cast<double>(rng.next() % 4);  // 0..3, zeros drop a row
    for (int r = 0; r < static_cast<int>(w[i]); ++r) rows.push_back(i);
  }
  Mat xr(static_cast<Eigen::Index>(rows.size()), 7);
  Vec yr(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    xr.row(static_cast<Eigen::Index>(r)) = x.row(rows[r]);
    yr[static_cast<Eigen::Index>(r)] = y[rows[r]];
  }
  for (std::uint64_t k : {1u, 3u}) {
    const Pls1Model mw = fit_ok(MatView::of(x), VecView::of(y), k, VecView::of(w));
    const Pls1Model mr = fit_ok(MatView::of(xr), VecView::of(yr), k);
    ASSERT_TRUE(mw.weights.has_value());
    // Mean 1 over the rows of positive weight, the observations; 0 at the others.
    double sum = 0.0;
    int observed = 0;
    for (Eigen::Index i = 0; i < 25; ++i) {
      if (w[i] > 0) {
        sum += (*mw.weights)[i];
        ++observed;
      } else {
        EXPECT_EQ((*mw.weights)[i], 0.0);
      }
    }
    EXPECT_NEAR(sum / observed, 1.0, 1e-14);
    EXPECT_LT(rel_diff(mw.beta, mr.beta), 1e-10);
    EXPECT_NEAR(mw.intercept, mr.intercept, 1e-10 * std::abs(mr.intercept));
    const double s = w.sum();
    EXPECT_DOUBLE_EQ(mw.n_eff, s * s / w.squaredNorm());
  }
}

// Equal weights count as no weights; the fit is the unweighted one bit for bit.
TEST(Pls1Fit, EqualWeightsAreNoWeights) {
  const Mat x = random_matrix(20, 4, 31);
  const Vec y = random_response(x, 32);
  const Vec w = Vec::Constant(20, 2.5);
  const Pls1Model mw = fit_ok(MatView::of(x), VecView::of(y), 2, VecView::of(w));
  const Pls1Model m = fit_ok(MatView::of(x), VecView::of(y), 2);
  EXPECT_FALSE(mw.weights.has_value());
  EXPECT_EQ(mw.n_eff, 20.0);
  EXPECT_TRUE(same_bits(mw.beta, m.beta));
}

// keep = p is the dense fit bit for bit; a smaller keep gives sparse weights.
TEST(Pls1Fit, KeepEqualToPIsDenseAndSmallerKeepIsSparse) {
  const Mat x = random_matrix(30, 9, 41, 2.0);
  const Vec y = random_response(x, 42);
  const Pls1Model dense = fit_ok(MatView::of(x), VecView::of(y), 3);
  const Pls1Model kept = fit_ok(MatView::of(x), VecView::of(y), 3, std::nullopt, Opts().keep(9));
  EXPECT_TRUE(same_bits(dense.beta, kept.beta));
  EXPECT_TRUE(same_bits(dense.W, kept.W));
  EXPECT_EQ(kept.keep, std::optional<std::uint64_t>(9));
  const Pls1Model sparse = fit_ok(MatView::of(x), VecView::of(y), 3, std::nullopt, Opts().keep(2));
  for (Eigen::Index a = 0; a < sparse.W.cols(); ++a) {
    EXPECT_LE((sparse.W.col(a).array() != 0.0).count(), 2);
    EXPECT_NEAR(sparse.W.col(a).norm(), 1.0, 1e-12);
  }
}

// Large enough for the parallel setting: the same bits in pools of 1, 2 and 8
// threads, for row-major and column-major X and with weights; the sequential
// option agrees to rounding.
TEST(Pls1Fit, SameBitsForEveryPoolSize) {
  const std::size_t n = 500, p = 300;
  const std::uint64_t k = 8;
  ASSERT_EQ(fit_par(n, p, k, false), Par::Parallel);
  const Mat x = random_matrix(n, p, 51, 1.0);
  const RowMajorMat xr = x;
  const Vec y = random_response(x, 52);
  testing::TestRng rng(53);
  Vec w(static_cast<Eigen::Index>(n));
  for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = 0.5 + rng.uniform();
  for (const bool weighted : {false, true}) {
    for (const MatView& view : {MatView::of(x), testing::row_major_view(xr)}) {
      std::optional<VecView> wv;
      if (weighted) wv = VecView::of(w);
      const auto run = [&] { return fit_ok(view, VecView::of(y), k, wv); };
      const Pls1Model m1 = in_arena(1, run), m2 = in_arena(2, run), m8 = in_arena(8, run);
      EXPECT_TRUE(same_bits(m1.beta, m2.beta));
      EXPECT_TRUE(same_bits(m1.beta, m8.beta));
      EXPECT_TRUE(same_bits(m1.T, m8.T));
      EXPECT_EQ(m1.intercept, m8.intercept);
      const Pls1Model seq = fit_ok(view, VecView::of(y), k, wv, Opts().sequential());
      EXPECT_LT(rel_diff(seq.beta, m1.beta), 1e-9);
    }
  }
}

// A strided view (every other column of a wider buffer) reads the same data.
TEST(Pls1Fit, StridedViewMatchesContiguous) {
  const Mat wide = random_matrix(30, 12, 61, 1.0);
  const MatView strided{wide.data(), 30, 6, 1, 60};
  Mat x(30, 6);
  for (int j = 0; j < 6; ++j) x.col(j) = wide.col(2 * j);
  const Vec y = random_response(x, 62);
  const Pls1Model a = fit_ok(strided, VecView::of(y), 3);
  const Pls1Model b = fit_ok(MatView::of(x), VecView::of(y), 3);
  EXPECT_LT(rel_diff(a.beta, b.beta), 1e-12);
}

// A column far off its centre sends the fit down the materialised path; the
// coefficients are those of the centred data up to rounding.
TEST(Pls1Fit, BadlyCentredColumnUsesMaterialisedPath) {
  Mat x = random_matrix(40, 4, 71);
  const Vec y = random_response(x, 72);
  const Pls1Model centred = fit_ok(MatView::of(x), VecView::of(y), 2);
  x.col(1).array() += 1e6;
  const RowMajorMat xr = x;
  for (const MatView& view : {MatView::of(x), testing::row_major_view(xr)}) {
    const Pls1Model shifted = fit_ok(view, VecView::of(y), 2);
    EXPECT_LT(rel_diff(shifted.beta, centred.beta), 1e-8);
    const double expected = centred.intercept - 1e6 * centred.beta[1];
    EXPECT_NEAR(shifted.intercept, expected, 1e-10 * std::abs(expected));
  }
}

// The mean/scale ratio limit of 1000 picks the backend: at or below it the
// implicit products, above it a materialised Xs. Column 0 holds 1000 +- s in
// equal numbers, so its mean is exactly 1000 and its scale exactly s, and the
// ratio lands just below, on and just above the limit. Each fit must carry the
// bits of the backend the rule names; the two backends differ in their last
// bits on these data, so a limit moved either way shows.
TEST(Pls1Fit, RatioLimitPicksTheBackend) {
  const std::size_t n = 40, p = 4;
  const std::uint64_t k = 2;
  struct Case {
    double s;
    int side;  // sign of ratio - 1000
  };
  const Case cases[] = {{1.0 + 0x1p-20, -1}, {1.0, 0}, {1.0 - 0x1p-20, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    Mat x = random_matrix(n, p, 91);
    testing::TestRng rng(92);
    for (std::size_t i = 0; i < n; ++i) {
      const double sign = (i * 7) % 10 < 5 ? 1.0 : -1.0;  // 20 of each
      x(static_cast<Eigen::Index>(i), 0) = 1000.0 + sign * c.s;
    }
    Vec y(static_cast<Eigen::Index>(n));
    for (Eigen::Index i = 0; i < y.size(); ++i)
      y[i] = 2.0 * (x(i, 0) - 1000.0) - x(i, 2) + 0.5 * rng.normal();
    const MatView xv = MatView::of(x);

    const ColumnMoments mom = column_moments(xv, std::nullopt, std::nullopt, Par::Sequential);
    double ratio = 0.0;
    for (Eigen::Index j = 0; j < mom.mean.size(); ++j)
      ratio = std::max(ratio, std::abs(mom.mean[j]) / mom.scale[j]);
    ASSERT_EQ((ratio > 1000.0) - (ratio < 1000.0), c.side) << ratio;

    const Standardized1 ys = standardize1_weighted(VecView::of(y), std::nullopt);
    const auto implicit =
        pls1_nipals_implicit(xv, VecView::of(ys.ys), VecView::of(mom.mean),
                             VecView::of(mom.scale), std::nullopt, k, std::nullopt, false,
                             mom.xs_norm, ratio, n);
    ASSERT_TRUE(implicit.has_value());
    Mat xs(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    for (Eigen::Index j = 0; j < xs.cols(); ++j)
      for (Eigen::Index i = 0; i < xs.rows(); ++i) xs(i, j) = (x(i, j) - mom.mean[j]) / mom.scale[j];
    const NipalsFit explicit_fit =
        pls1_nipals_x(MatView::of(xs), VecView::of(ys.ys), k, std::nullopt, false, mom.xs_norm);
    ASSERT_FALSE(same_bits(implicit->coef, explicit_fit.coef));

    const NipalsFit& named = c.side <= 0 ? *implicit : explicit_fit;
    const Pls1Model m = fit_ok(xv, VecView::of(y), k);
    EXPECT_TRUE(same_bits(m.coef, named.coef));
    EXPECT_TRUE(same_bits(m.T, named.T));
    EXPECT_TRUE(same_bits(m.W, named.W));
  }
}

// y orthogonal to X: no component; the intercept is the mean of y, or an
// error under the strict pre-standardised contract.
TEST(Pls1Fit, NoComponentWhenYIsOrthogonal) {
  Mat x(4, 2);
  x << 1, 1, -1, 1, 1, -1, -1, -1;
  Vec y(4);
  y << 1, -1, -1, 1;  // orthogonal to both centred columns
  const Vec y5 = y.array() + 5.0;
  const Pls1Model m = fit_ok(MatView::of(x), VecView::of(y5), 1);
  EXPECT_EQ(m.k_used, 0u);
  EXPECT_EQ(m.T.cols(), 0);
  EXPECT_TRUE((m.beta.array() == 0.0).all());
  EXPECT_DOUBLE_EQ(m.intercept, 5.0);

  auto strict = pls1_fit_model(MatView::of(x), VecView::of(y), 1, std::nullopt,
                               Opts().pre().strict());
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().code(), "invalid_input");
  EXPECT_EQ(strict.error().message(),
            "invalid input: pls1_fit(pre_standardized=true) truncated to k_used=0 < requested k=1: "
            "NIPALS short-circuited on the 1 component (norm < 1e-14, or at the rounding floor "
            "relative to \u2016X\u2016_F\u00b7\u2016y\u2016). Either X or y is exhausted (fewer "
            "than k informative directions: lower k; at k_used=0, y is orthogonal to X up to "
            "rounding), or the inputs violate the pre_standardized scale contract (see "
            "`FitOpts::pre_standardized`): re-fit with `pre_standardized=false` to let vexlor "
            "standardize, or rescale your inputs so that \u2016X\u2016_F \u2265 1e-6.");
  const Pls1Model loose = fit_ok(MatView::of(x), VecView::of(y), 1, std::nullopt,
                                 Opts().pre());
  EXPECT_EQ(loose.k_used, 0u);
  EXPECT_EQ(loose.intercept, 0.0);
}

// Pre-standardised: beta is coef and the intercept exactly 0, weighted too;
// a huge finite X whose squares overflow still fits.
TEST(Pls1Fit, PreStandardizedKeepsTheGivenScale) {
  const Mat x = random_matrix(20, 3, 81);
  const Vec y = random_response(x, 82);
  const Vec w = Vec::LinSpaced(20, 0.5, 2.0);
  for (const bool weighted : {false, true}) {
    std::optional<VecView> wv;
    if (weighted) wv = VecView::of(w);
    const Pls1Model m = fit_ok(MatView::of(x), VecView::of(y), 2, wv, Opts().pre());
    EXPECT_TRUE(same_bits(m.beta, m.coef));
    EXPECT_EQ(m.intercept, 0.0);
    EXPECT_FALSE(std::signbit(m.intercept));
    EXPECT_EQ(m.weights.has_value(), weighted);
  }
  // ||X||_F^2 = s^2 sum d_i^2 overflows while every t't <= 4 s^2 stays finite.
  const Mat huge = (Vec::LinSpaced(64, 1.0, 2.0) * 1.5e153).asDiagonal();
  const Vec yh = testing::random_matrix(64, 1, 83).col(0);
  const Pls1Model h = fit_ok(MatView::of(huge), VecView::of(yh), 2, std::nullopt, Opts().pre());
  EXPECT_EQ(h.k_used, 2u);
  EXPECT_TRUE(h.coef.allFinite());
}

// Every error of the driver, with its kind and text, in check order.
TEST(Pls1Fit, ErrorsInCheckOrder) {
  Mat x(3, 3);
  x << 1, 2, 0, 3, 5, 1, 4, 1, 7;
  Mat xnan = x;
  xnan(1, 0) = kNaN;
  Vec y(3);
  y << 1, 2, 4;
  Vec y4(4);
  y4 << 1, 2, 3, 4;
  Vec ynan = y;
  ynan[2] = kNaN;
  Vec w_short(2), w_neg(3), w_zero(3), w_nan(3), w_one(3), w_ok(3);
  w_short << 1, 1;
  w_neg << 1, -1, 1;
  w_zero << 0, 0, 0;
  w_nan << 1, kNaN, -1;
  w_one << 1, 0, 0;
  w_ok << 1, 2, 3;
  struct Case {
    const char* what;
    const Mat* x;
    const Vec* y;
    std::uint64_t k;
    const Vec* w;
    FitOpts opts;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"y length first, even with NaN in X", &xnan, &y4, 0, &w_neg, {}, "dimension_mismatch",
       "dimension mismatch: X has shape (3, 3), y has length 4"},
      {"k = 0", &x, &y, 0, nullptr, {}, "invalid_argument", "invalid argument: k must be >= 1"},
      {"k = 0 with NaN in X", &xnan, &y, 0, nullptr, {}, "non_finite_input", "non-finite values in input"},
      {"y NaN", &x, &ynan, 1, nullptr, {}, "non_finite_input", "non-finite values in input"},
      {"y NaN before k", &x, &ynan, 0, nullptr, {}, "non_finite_input", "non-finite values in input"},
      {"k > p", &x, &y, 4, nullptr, {}, "k_exceeds_max", "k=4 exceeds maximum 3"},
      {"keep = 0", &x, &y, 1, nullptr, Opts().keep(0), "invalid_argument",
       "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {"keep > p", &x, &y, 1, nullptr, Opts().keep(4), "invalid_argument",
       "invalid argument: keep=4 exceeds n_features=3"},
      {"weights length", &x, &y, 1, &w_short, {}, "invalid_weights", "invalid weights: length_mismatch"},
      {"weights negative", &x, &y, 1, &w_neg, {}, "invalid_weights", "invalid weights: negative"},
      {"weights zero", &x, &y, 1, &w_zero, {}, "invalid_weights", "invalid weights: all_zero"},
      {"weight NaN first", &x, &y, 1, &w_nan, {}, "non_finite_input", "non-finite values in input"},
      {"weights error with NaN X", &xnan, &y, 1, &w_neg, {}, "non_finite_input", "non-finite values in input"},
      {"strict n_eff weighted", &x, &y, 1, &w_one, Opts().strict(), "invalid_weights",
       "invalid weights: insufficient_effective_n"},
      {"strict n unweighted", &x, &y, 3, nullptr, Opts().strict(), "invalid_argument",
       "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)"},
      {"NaN X, valid arguments", &xnan, &y, 1, nullptr, {}, "non_finite_input", "non-finite values in input"},
      {"NaN X, pre-standardised", &xnan, &y, 1, nullptr, Opts().pre(), "non_finite_input",
       "non-finite values in input"},
      {"NaN X, weighted", &xnan, &y, 1, &w_ok, {}, "non_finite_input", "non-finite values in input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<VecView> wv;
    if (c.w != nullptr) wv = VecView::of(*c.w);
    auto r = pls1_fit_model(MatView::of(*c.x), VecView::of(*c.y), c.k, wv, c.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Without the strict flag the same small fits go through.
  EXPECT_TRUE(pls1_fit_model(MatView::of(x), VecView::of(y), 3, std::nullopt, {}).has_value());
  EXPECT_TRUE(pls1_fit_model(MatView::of(x), VecView::of(y), 1, VecView::of(w_one), {}).has_value());
}

}  // namespace
}  // namespace vexlor::core
