// Holdout correlations of many splits from shared passes over X: agreement with the refit
// of each split, the same bits for every grouping and thread count, and what is refused.

#include "signal_test/split_batch.hpp"
#include "signal_test/split_batch_bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

using testing::same_bits;

enum class Shape { Plain, Offsets, FarResponse, HeavyTails, ConstantColumn, Wide, NearConstant };

struct Data {
  std::size_t n, p;
  std::vector<double> x;  // row-major
  Mat r;                  // n x 1, the response prescaled
  MatView xv() const { return MatView::row_major(x.data(), n, p); }
  VecView rv() const { return VecView::contiguous(r.data(), n); }
};

Data data(std::size_t n, std::size_t p, Shape shape, double signal, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  std::student_t_distribution<double> t(2.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Data d{n, p, std::vector<double>(n * p), Mat(static_cast<Eigen::Index>(n), 1)};
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      double v = shape == Shape::HeavyTails ? t(gen) : z(gen);
      if (shape == Shape::Offsets) v = v * (0.1 + j) + 4e3 * (1.0 + j);
      if (shape == Shape::ConstantColumn && j == 1) v = 2.5;
      // Column 1 at 1e4 with noise up to 1e-10 (55 ulps of 1e4), but for four rows at
      // 1e4 +- 1: a split whose training rows miss those four holds a column that the refit
      // calls constant (its spread under 2 m eps of its size) and z still resolves.
      if (shape == Shape::NearConstant && j == 1)
        v = i % 10 == 3 ? 1e4 + (i % 20 == 3 ? 1.0 : -1.0) : 1e4 + 1e-10 * unit(gen);
      d.x[i * p + j] = v;
    }
    y[i] = signal * d.x[i * p] + z(gen) +
           (shape == Shape::Offsets ? 1e9 : shape == Shape::FarResponse ? 1e14 : 0.0);
  }
  const double scale = response_prescale(VecView::contiguous(y.data(), n));
  for (std::size_t i = 0; i < n; ++i) d.r(static_cast<Eigen::Index>(i), 0) = y[i] * scale;
  return d;
}

std::vector<RowSplit> splits_of(std::size_t n, std::size_t count, std::uint64_t seed) {
  ChaCha8Stream s = stream_from_u64(seed);
  return *make_splits(n, 1, count, s);
}

TEST(SplitK1Batched, CertifiedSplitsAgreeWithTheirRefit) {
  struct Case {
    std::size_t n, p;
    Shape shape;
    double signal;
    bool all_certified;  // an ordinary design: no split should need the refit
    std::size_t n_splits = 12;
    std::uint64_t seed = 5;
  };
  const Case cases[] = {
      {200, 10, Shape::Plain, 0.05, true},       {200, 10, Shape::Plain, 0.8, true},
      {300, 40, Shape::Offsets, 0.3, false},     {300, 40, Shape::HeavyTails, 0.1, false},
      {40, 5, Shape::FarResponse, 0.4, false},
      {120, 20, Shape::ConstantColumn, 0.3, true}, {60, 300, Shape::Wide, 0.3, true},
      {9, 3, Shape::Plain, 0.5, false},
      {40, 2, Shape::NearConstant, 1.0, false, 200, 2},
  };
  for (const Case& c : cases) {
    const Data d = data(c.n, c.p, c.shape, c.signal, static_cast<unsigned>(c.n + c.p));
    const auto splits = splits_of(c.n, c.n_splits, c.seed);
    const auto table = split_k1_batched(d.xv(), d.rv(), splits);
    ASSERT_TRUE(table.has_value()) << c.n << "x" << c.p;
    std::size_t certified = 0;
    for (std::size_t s = 0; s < splits.size(); ++s) {
      const auto& slot = (*table)[s][0];
      if (!slot) continue;
      ++certified;
      const double refit = split_holdout_score(d.xv(), ResponseAccessor::column(d.r, 0), 1,
                                               splits[s], std::nullopt, std::nullopt);
      EXPECT_NEAR(*slot, refit, 1e-9) << c.n << "x" << c.p << " split " << s;
    }
    if (c.all_certified) {
      EXPECT_EQ(certified, splits.size()) << c.n << "x" << c.p;
    }
  }
}

TEST(SplitK1Batched, SameBitsForEveryLayoutGroupingAndThreadCount) {
  // Enough rows for the passes to run in several parts.
  const Data d = data(2100, 24, Shape::Plain, 0.2, 3);
  const auto splits = splits_of(d.n, 9, 2);
  const auto base = *split_k1_batched(d.xv(), d.rv(), splits);
  Mat col_major(static_cast<Eigen::Index>(d.n), static_cast<Eigen::Index>(d.p));
  for (std::size_t i = 0; i < d.n; ++i)
    for (std::size_t j = 0; j < d.p; ++j)
      col_major(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = d.x[i * d.p + j];
  const auto same = [&](const auto& t, const std::string& what) {
    for (std::size_t s = 0; s < splits.size(); ++s) {
      ASSERT_TRUE(base[s][0].has_value());
      ASSERT_TRUE(t[s][0].has_value()) << what;
      EXPECT_TRUE(same_bits(*t[s][0], *base[s][0])) << what << " split " << s;
    }
  };
  same(*split_k1_batched(MatView::of(col_major), d.rv(), splits), "column-major");
  for (const char* budget : {"0", "100K"}) {
    testing::ScopedBudget b(budget);
    for (int threads : {1, 3}) {
      same(*testing::in_arena(threads, [&] { return split_k1_batched(d.xv(), d.rv(), splits); }),
           std::string("budget ") + budget + " threads " + std::to_string(threads));
    }
  }
}

TEST(SplitK1Batched, ConstantResponsesScoreZeroAndUnservableDesignsAreRefused) {
  Data d = data(80, 6, Shape::Plain, 0.3, 9);
  const auto splits = splits_of(d.n, 4, 1);
  // A constant response scores 0 in every split, as its refit does.
  Data flat = d;
  flat.r.setConstant(0.75);
  const auto zeros = split_k1_batched(flat.xv(), flat.rv(), splits);
  ASSERT_TRUE(zeros.has_value());
  for (const auto& row : *zeros) EXPECT_EQ(row[0], 0.0);

  // A column constant over one split's training rows: that split waits for the refit.
  Data part = d;
  for (std::uint64_t i : splits[0].first) part.x[i * part.p + 2] = 1.0;
  const auto t = *split_k1_batched(part.xv(), part.rv(), splits);
  EXPECT_FALSE(t[0][0].has_value());

  // A column whose mean is 2^20 times its scale: the shared standardisation would cost the
  // column most of its digits, so the batched route declines.
  Data far = d;
  for (std::size_t i = 0; i < far.n; ++i) far.x[i * far.p + 3] += 0x1p20;
  EXPECT_FALSE(split_k1_batched(far.xv(), far.rv(), splits).has_value());
}

// The acceptance's terms on their own, each against what it bounds or at its threshold.

constexpr double kEps = 0x1p-52;

std::vector<std::size_t> first_rows(std::size_t m) {
  std::vector<std::size_t> rows(m);
  for (std::size_t i = 0; i < m; ++i) rows[i] = i;
  return rows;
}

TEST(SplitBatchBounds, SharedStandardisationServesOffsetsUpTo2To16) {
  struct Case {
    double g, s;
    bool serves;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0x1p16, 1.0, true},
      {std::nextafter(0x1p16, inf), 1.0, false},
      {-0x1p16 * 3.0, 3.0, true},
      {-std::nextafter(0x1p16 * 3.0, inf), 3.0, false},
      {1.0, 0.0, false},
      {1.0, inf, false},
      {std::nan(""), 1.0, false},
      {0.0, std::nan(""), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::shared_scale_serves(c.g, c.s), c.serves) << c.g << " " << c.s;
}

TEST(SplitBatchBounds, SplitMeanBoundCoversACancellingSum) {
  // Summed in this order, 2^53 + 1 rounds to 2^53 and the exact sum 2 comes out as 1: the
  // error is 1/4 of the mean's 1/2, where |sum| / m would allow a few ulps.
  const std::vector<double> r = {0x1p53, 1.0, -0x1p53, 1.0, 0.5, 0.25};
  const detail::SplitMean cancel = detail::split_mean(r, std::vector<std::uint64_t>{0, 1, 2, 3});
  EXPECT_EQ(cancel.value, 0.25);
  EXPECT_GE(cancel.err, 0.25);
  // Without cancellation the mean is exact and the bound small.
  const detail::SplitMean plain = detail::split_mean(r, std::vector<std::uint64_t>{4, 5});
  EXPECT_EQ(plain.value, 0.375);
  EXPECT_LE(plain.err, 4.0 * kEps);
}

TEST(SplitBatchBounds, SplitColumnBoundsHoldTheExactMoments) {
  // z = c + k 2^-e with integer k: mean and variance exactly from integer sums, while the
  // route's one-pass variance cancels against c^2.
  struct Case {
    double c;
    int e;
    std::size_t m;
    unsigned seed;
  };
  // The last: the sum's rounding moves the mean by more than 3 eps of its size.
  const Case cases[] = {{1.0, 20, 16, 1}, {1.0, 20, 37, 2},  {-3.0, 24, 50, 3},
                        {1.0, 30, 16, 4}, {1.0, 30, 16, 5},  {7.5, 28, 29, 6},
                        {1.0 + 5 * 0.37, 32, 56, 8272}};
  int above_exact = 0;
  for (const Case& c : cases) {
    std::mt19937_64 gen(c.seed);
    std::uniform_int_distribution<int> k(-1000, 1000);
    double s = -0.0, q = -0.0;
    long long sk = 0, skk = 0;
    for (std::size_t i = 0; i < c.m; ++i) {
      const int ki = k(gen);
      const double z = c.c + std::ldexp(static_cast<double>(ki), -c.e);
      s = s + z;
      q = q + z * z;
      sk += ki;
      skk += static_cast<long long>(ki) * ki;
    }
    const double md = static_cast<double>(c.m);
    const long double unit = std::ldexp(1.0L, -c.e);
    const long double mu = c.c + static_cast<long double>(sk) / md * unit;
    // m^2 v* 2^(2e) = m skk - sk^2, an integer.
    const long double v = static_cast<long double>(static_cast<long long>(c.m) * skk - sk * sk) /
                          (md * md) * unit * unit;
    const detail::SplitColumn col = detail::split_column(s, q, md);
    EXPECT_LE(std::fabs(col.mu - mu), col.dmu) << c.seed;
    EXPECT_LE(col.v_lo, v) << c.seed;
    EXPECT_GE(col.v + col.dv, v) << c.seed;
    if (col.v > v) ++above_exact;
  }
  EXPECT_GT(above_exact, 0);  // the lower bound is not the variance
}

TEST(SplitBatchBounds, ColumnSpreadGatesAtTheirThresholds) {
  // m = 16: the refit's constant level is 2 m eps = 2^-47; 2^12 of its square is 2^-82.
  const double md = 16.0;
  struct Case {
    const char* name;
    double dv, off;
    bool spread;
  };
  const Case cases[] = {
      {"variance 8 times its bound", std::nextafter(0.125, 0.0), 1.0, true},
      {"variance at 8 times its bound", 0.125, 1.0, false},
      {"clear of the constant level", 0.0, 0x1p41 - 0x1p20, true},
      {"at the constant level", 0.0, 0x1p41, false},
  };
  for (const Case& c : cases) {
    detail::SplitColumn col;
    col.mu = 0.0;
    col.msq = 1.0;
    col.v = 1.0;
    col.dv = c.dv;
    col.v_lo = col.v - col.dv;
    EXPECT_EQ(detail::split_column_spread(col, c.off, md), c.spread) << c.name;
  }
}

TEST(SplitBatchBounds, CoefficientBoundCoversEveryVarianceItAllows) {
  // The variance known to 1/8: U / v* ranges up to U / (v - dv), beyond U / v by
  // U dv / ((v - dv) v).
  detail::SplitColumn col;
  col.msq = col.v = 1.0;
  col.dv = 0.125;
  col.v_lo = 0.875;
  const detail::CoefBound var = detail::split_coefficient(col, {16.0, 2.0, 16.0, 0.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(var.coef, 2.0);
  EXPECT_GE(var.shared + var.unshared, 2.0 / 0.875 - 2.0);
  // U = 0 with its rounding bound (m + 4) eps sqrt(Q rho) reaching up to that over v - dv.
  const detail::CoefBound prod =
      detail::split_coefficient(col, {16.0, 0.0, 16.0, 1.0, 0.0, 0.0, 0.0});
  EXPECT_GE(prod.shared, 20.0 * kEps * 4.0 / 0.875);
  // The split mean's rounding moves U by m |mu| ybar_err, also over v - dv.
  col.mu = 0.5;
  const detail::CoefBound shift =
      detail::split_coefficient(col, {16.0, 0.0, 16.0, 0.0, 0x1p-30, 0.0, 0.0});
  EXPECT_GE(shift.unshared, 8.0 * 0x1p-30 / 0.875);
}

TEST(SplitBatchBounds, RefitColumnWeightWithinItsBound) {
  // A narrow column far from zero: 20 values within 3e-8 of 1e4, taken about g = 1e4 with
  // s = 1, so that z = x - 1e4 is exact. The refit's mean of them carries ulps of 1e4, which
  // its centred sum adds squared: its column weight 1 / sd^2 then misses the exact one by
  // far more than the ordinary (m + 4) eps, and the coefficient's bound must cover that.
  const std::size_t m = 20;
  const double md = static_cast<double>(m);
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Mat x(static_cast<Eigen::Index>(m), 1);
  std::vector<double> z(m);
  double s = -0.0, q = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    x(static_cast<Eigen::Index>(i), 0) = 1e4 + 3e-8 * unit(gen);
    z[i] = x(static_cast<Eigen::Index>(i), 0) - 1e4;
    s = s + z[i];
    q = q + z[i] * z[i];
  }
  // z are multiples of 2^-39 below 2^-20: their sum is exact.
  const double mean = s / md;
  double centred = -0.0;
  for (double zi : z) centred = centred + (zi - mean) * (zi - mean);
  const double v_exact = centred / md;  // within a few eps
  const Standardized st =
      standardize_rows_weighted(MatView::of(x), first_rows(m), std::nullopt, std::nullopt);
  const double sd = st.scale[0];
  const double weight_err = std::fabs(v_exact / (sd * sd) - 1.0);
  EXPECT_GT(weight_err, 1e3 * (md + 4.0) * kEps);

  const detail::SplitColumn col = detail::split_column(s, q, md);
  const double off = 1e4 + std::fabs(col.mu);
  ASSERT_TRUE(detail::split_column_spread(col, off, md));
  const detail::CoefBound b = detail::split_coefficient(col, {md, 1.0, q, 0.0, 0.0, off, 0.0});
  EXPECT_LE(weight_err * std::fabs(b.coef), b.shared + b.unshared);
}

TEST(SplitBatchBounds, RefitResponseMeanWithinItsBound) {
  // A response 2^44 from zero: the refit's mean of it misses by ulps of 2^48, a constant
  // shift of ys that reaches xs' ys through the column's sum, which the rounding of the
  // column's own mean leaves nonzero. The column lies within 1e-6 of 1, taken about g = 1
  // with s = 1 so that z = x - 1 is exact; the response is 2^44 plus integers.
  const std::size_t m = 20;
  const double md = static_cast<double>(m);
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> kd(-5, 5);
  Mat x(static_cast<Eigen::Index>(m), 1);
  Vec y(static_cast<Eigen::Index>(m));
  std::vector<double> z(m), k(m);
  double s = -0.0, q = -0.0, sk = -0.0, szk = -0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    x(ii, 0) = 1.0 + 1e-6 * unit(gen);
    z[i] = x(ii, 0) - 1.0;
    k[i] = kd(gen);
    y[ii] = 0x1p44 + k[i];
    s = s + z[i];
    q = q + z[i] * z[i];
    sk = sk + k[i];
    szk = szk + z[i] * k[i];  // multiples of 2^-53 below 2^-14: exact, as are s and sk
  }
  // The exact coefficient U / v = sum (z - zbar)(k - kbar) / sum (z - zbar)^2, in long double.
  using LD = long double;
  const LD zbar = static_cast<LD>(s) / md, kbar = static_cast<LD>(sk) / md;
  LD vz = 0.0L;
  for (std::size_t i = 0; i < m; ++i) vz += (z[i] - zbar) * (z[i] - zbar);
  const LD num = static_cast<LD>(szk) - static_cast<LD>(s) * static_cast<LD>(sk) / md;
  vz /= md;
  // The refit's standardised column and response, multiplied without further rounding.
  const Standardized st =
      standardize_rows_weighted(MatView::of(x), first_rows(m), std::nullopt, std::nullopt);
  const Standardized1 ys = standardize1_weighted(VecView::of(y), std::nullopt);
  LD refit = 0.0L;
  for (Eigen::Index i = 0; i < y.size(); ++i) refit += static_cast<LD>(st.xs(i, 0)) * ys.ys[i];
  // In coefficient units, coef = (xs' ys) sd_y / sd_x: the refit's response scale is common
  // to every column and moves no correlation, its column scale is the column's weight.
  const double err = static_cast<double>(std::fabs(refit * ys.scale / st.scale[0] - num / vz));

  const detail::SplitColumn col = detail::split_column(s, q, md);
  const double off = 1.0 + std::fabs(col.mu);
  ASSERT_TRUE(detail::split_column_spread(col, off, md));
  double rho = -0.0;
  for (double ki : k) rho = rho + (ki - static_cast<double>(kbar)) * (ki - static_cast<double>(kbar));
  const std::vector<double> yv(y.data(), y.data() + y.size());
  std::vector<std::uint64_t> rows(m);
  for (std::size_t i = 0; i < m; ++i) rows[i] = i;
  const double resp_err = detail::split_mean(yv, rows).err;
  const detail::CoefBound b = detail::split_coefficient(
      col, {md, static_cast<double>(num), q, rho, 0.0, off, resp_err});
  EXPECT_GT(err, 4.0 * b.shared);  // beyond the products' rounding
  EXPECT_LE(err, b.shared + b.unshared);
}

TEST(SplitBatchBounds, HeldOutShareCoversItsWorstCase) {
  // Training z at +-1e8 (mean 0, variance 1e16), four held-out z at 1: Q_all - Q is 0 in
  // floating point, but the held-out share is 4e-16.
  const double q = 16.0 * 1e16;
  const double q_all = q + 4.0;
  ASSERT_EQ(q_all - q, 0.0);
  detail::SplitColumn col;
  col.msq = col.v = 1e16;
  col.v_lo = 1e16 * (1.0 - 0x1p-40);
  EXPECT_GE(detail::test_column_share(q_all, q, 20.0, 4.0, col), 4.0 / 1e16);
  // Training mean 1, four held-out z at -1 and the exact variance at the bound's low end:
  // sum (z - mu)^2 / v* = 16 / (7/8), the share's worst case, reached.
  detail::SplitColumn shifted;
  shifted.mu = 1.0;
  shifted.v = 1.0;
  shifted.msq = 2.0;
  shifted.dv = 0.125;
  shifted.v_lo = 0.875;
  EXPECT_GE(detail::test_column_share(36.0, 32.0, 20.0, 4.0, shifted), 16.0 / 0.875);
}

TEST(SplitBatchBounds, DirectionBoundCoversTheRefitsFloor) {
  // The refit stops when |xs' ys| is under max(m, p) eps |xs| |ys|: our bound of that floor,
  // per unit of |ys|, from m and p alone, must not fall below the refit's own.
  struct Case {
    std::size_t m, p;
  };
  // 15 x 7 and 31 x 28: the refit's norm comes out an ulp above sqrt(m p).
  for (const Case c : {Case{30, 5}, Case{5, 30}, Case{12, 12}, Case{15, 7}, Case{31, 28}}) {
    std::mt19937_64 gen(c.m * 100 + c.p);
    std::normal_distribution<double> z;
    Mat x(static_cast<Eigen::Index>(c.m), static_cast<Eigen::Index>(c.p));
    for (Eigen::Index i = 0; i < x.rows(); ++i)
      for (Eigen::Index j = 0; j < x.cols(); ++j) x(i, j) = z(gen) * (1.0 + j) + 3.0 * j;
    const Standardized st =
        standardize_rows_weighted(MatView::of(x), first_rows(c.m), std::nullopt, std::nullopt);
    const double x_norm = stable_norm(MatView::of(st.xs));
    const double md = static_cast<double>(c.m), pd = static_cast<double>(c.p);
    // |ys| = 1e6 keeps the refit's floor above its absolute 1e-14, which certify checks apart.
    EXPECT_GE(detail::split_direction_rounding(md, pd) * 1e6,
              nipals_floor(c.m, c.p, x_norm, 1e6))
        << c.m << "x" << c.p;
  }
}

TEST(SplitBatchBounds, PredictionBoundAddsItsTerms) {
  struct Case {
    double z_norm, dcc, cc, p, n_t, pred_norm, err;
  };
  const double slack = detail::kBoundSlack;
  const Case cases[] = {
      {2.0, 0x1p-40, 0.0, 3.0, 10.0, 0.0, 2.0 * 0x1p-20 * slack},          // coefficients
      {2.0, 0.0, 4.0, 3.0, 10.0, 0.0, 2.0 * (7.0 * kEps * 2.0) * slack},   // the product
      {2.0, 0.0, 0.0, 3.0, 10.0, 8.0, 12.0 * kEps * 8.0},                  // the centring
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::split_prediction_rounding(c.z_norm, c.dcc, c.cc, c.p, c.n_t, c.pred_norm),
              c.err)
        << c.dcc << " " << c.cc << " " << c.pred_norm;
}

}  // namespace
}  // namespace vexlor::core
