/*
 * Tests column and single-vector standardisation: the weighted mean and population scale against
 * NumPy, and the fallback scale for constant, subnormal and single-row columns. Also tested: the
 * empty selection and bit-identical results across row-major, strided and negative-stride layouts,
 * row subsets, column permutations and power-of-two rescaling. The weights and per-row factor, the
 * norm of column norms, and panics on mismatched sizes or bad row indices are covered too. Most
 * cases derive a column's mean and scale through scaled_moments followed by scale_from_moments,
 * and compare whole results with same_bits.
 */
#include "vexlor/core/standardize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core {
namespace {

using testing::same_bits;

// Column j is normal noise times 1+j shifted by j mod 5, so columns differ in both spread and
// mean.
Mat random_matrix(Eigen::Index n, Eigen::Index p, unsigned seed) {
  return testing::normal_matrix(n, p, seed, [](double z, Eigen::Index j) {
    return z * (1.0 + double(j)) + double(j % 5);
  });
}

// Unweighted path: scaled_moments of one column with n rows, then scale_from_moments, which the
// edge cases probe.
MeanScale column_mean_scale(const std::vector<double>& v) {
  const Vec x = Eigen::Map<const Vec>(v.data(), Eigen::Index(v.size()));
  return scale_from_moments(scaled_moments(v.size(), VecView::of(x)), v.size());
}

// Weighted mean: the weights sum to 8 and Σwx = 15.75, so the mean is 1.96875; the zero-weight row
// drops out. Unweighted: 5.875/6 = 0.9791666…
TEST(Standardize, WeightedMeanAndPopulationScaleMatchNumPy) {
  // numpy: np.average(x, weights=w) and sqrt(np.average((x-m)**2, weights=w)).
  const Vec x{{1.5, -2.25, 3.0, 0.125, 7.5, -4.0}};
  const Vec w{{0.5, 2.0, 1.0, 0.0, 3.0, 1.5}};
  const Standardized1 s = standardize1_weighted(VecView::of(x), VecView::of(w));
  EXPECT_NEAR(s.mean, 1.96875, 1e-15);
  EXPECT_NEAR(s.scale, 4.769593634420023, 1e-14);
  const Standardized1 u = standardize1_weighted(VecView::of(x), std::nullopt);
  EXPECT_NEAR(u.mean, 0.9791666666666666, 1e-15);
  EXPECT_NEAR(u.scale, 3.715407578210259, 1e-14);
  // Each standardised value must equal the division (x - mean)/scale bit for bit.
  for (Eigen::Index i = 0; i < x.size(); ++i)
    EXPECT_TRUE(same_bits(u.ys(i), (x(i) - u.mean) / u.scale));
}

TEST(Standardize, ScaleRuleEdgeCases) {
  // ramp gives ten values 1, 1+step, …, 1+9·step.
  auto ramp = [](double step) {
    std::vector<double> v;
    for (int k = 0; k < 10; ++k) v.push_back(1.0 + k * step);
    return v;
  };
  {  // zeros: mean 0, scale 1
    const MeanScale ms = column_mean_scale({0.0, 0.0, 0.0});
    EXPECT_EQ(ms.mean, 0.0);
    EXPECT_EQ(ms.scale, 1.0);
  }
  {  // constant c: scale max(|c|, 1)
    EXPECT_EQ(column_mean_scale({-5.0, -5.0, -5.0, -5.0}).scale, 5.0);
    EXPECT_EQ(column_mean_scale({0.25, 0.25}).scale, 1.0);
  }
  {  // spread at the rounding level of the magnitude counts as constant
    // A step of 2^-50 is a spread of a few ulps of 1, counted as constant. The scale falls back to
    // max(|mean|, 1), here the mean.
    const MeanScale flat = column_mean_scale(ramp(0x1p-50));
    EXPECT_EQ(flat.scale, flat.mean);
    EXPECT_GT(flat.scale, 1.0);
    // At 2^-48 the spread is real: the sd is about 2.87 · 2^-48, near 1e-14.
    const MeanScale real = column_mean_scale(ramp(0x1p-48));
    EXPECT_LT(real.scale, 1e-13);
  }
  {  // seven copies of 3.3: mean 1 ulp above 3.3, still constant
    const MeanScale ms = column_mean_scale(std::vector<double>(7, 3.3));
    // Summing seven copies of 3.3 rounds the mean up one ulp, and that rounding spread still
    // counts as constant.
    EXPECT_EQ(ms.mean, std::nextafter(3.3, 4.0));
    EXPECT_EQ(ms.scale, ms.mean);
  }
  {  // subnormal values: sd below the smallest normal -> scale 1
    EXPECT_EQ(column_mean_scale({1e-310, 3e-310, 2e-310}).scale, 1.0);
  }
  {  // single row: scale max(|x|, 1)
    EXPECT_EQ(column_mean_scale({-7.0}).scale, 7.0);
    EXPECT_EQ(column_mean_scale({0.5}).scale, 1.0);
  }
  {  // huge and tiny columns keep their spread
    // 3e300 squared would overflow a double, yet the scale comes out as 1e300.
    const MeanScale big = column_mean_scale({1e300, 3e300});
    EXPECT_DOUBLE_EQ(big.mean, 2e300);
    EXPECT_DOUBLE_EQ(big.scale, 1e300);
    const MeanScale small = column_mean_scale({1e-300, 3e-300});
    EXPECT_DOUBLE_EQ(small.scale, 1e-300);
  }
}

TEST(Standardize, CountsAsConstantIsTheFallbackRule) {
  // (values, counted constant): the spread at the rounding level of the magnitude, a bound
  // that grows with n, or an sd below the smallest normal number; never a scale that merely
  // equals max(|mean|, 1).
  auto times = [](std::vector<double> v, int copies) {
    std::vector<double> out;
    for (int c = 0; c < copies; ++c) out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  const double wide = 1.0 + 16 * 0x1p-52;  // 1 and this: sd 8 ulps, constant from n = 4
  const std::vector<std::pair<std::vector<double>, bool>> cases{
      {{0.0, 0.0, 0.0}, true},
      {std::vector<double>(7, 3.3), true},
      {{1e-310, 3e-310, 2e-310}, true},
      {{1.0, wide}, false},
      {times({1.0, wide}, 3), true},
      {{-1.0, 1.0}, false},  // scale 1 = max(|0|, 1), its sd
      {{1e-300, 3e-300}, false},
  };
  for (const auto& [v, constant] : cases) {
    const Vec x = Eigen::Map<const Vec>(v.data(), Eigen::Index(v.size()));
    EXPECT_EQ(counts_as_constant(scaled_moments(v.size(), VecView::of(x)), v.size()), constant)
        << v.size() << " " << v[0];
    // standardize1_weighted's constant flag follows the same rule.
    EXPECT_EQ(standardize1_weighted(VecView::of(x), std::nullopt).constant, constant);
  }
}

TEST(Standardize, EmptySelection) {
  // An empty selection gives prescale 2^1022 with unscale as its inverse, a NaN mean from 0/0, and
  // sums of -0.0.
  const ScaledMoments m = scaled_moments(0, VecView{nullptr, 0, 1});
  EXPECT_EQ(m.unscale, 0x1p-1022);
  EXPECT_EQ(m.prescale, 0x1p1022);
  EXPECT_TRUE(std::isnan(m.scaled_mean));
  EXPECT_TRUE(same_bits(m.centered_sum_sq, -0.0));
  EXPECT_TRUE(same_bits(m.raw_sum_sq, -0.0));
  const Mat x = random_matrix(4, 3, 1);
  const std::vector<std::size_t> none;
  // Selecting no rows gives zero rows in xs, and per column a NaN mean, scale 1 and norm -0.0.
  const ColumnStandardized cs = column_standardize(MatView::of(x), std::span(none), std::nullopt,
                                                   std::nullopt, true);
  EXPECT_EQ(cs.xs.rows(), 0);
  EXPECT_TRUE(std::isnan(cs.mean(0)));
  EXPECT_EQ(cs.scale(0), 1.0);
  EXPECT_TRUE(same_bits(cs.norms(0), -0.0));
}

TEST(Standardize, PowerOfTwoScalingLeavesStandardisedValuesBitIdentical) {
  const Mat x = random_matrix(23, 3, 2);
  // Multiplying by 2^40 is exact, so the standardised values must not change. Mean and scale scale
  // by exactly 2^40.
  const Mat x2 = x * 0x1p40;
  const Standardized a = standardize_with_norm(MatView::of(x), std::nullopt, std::nullopt,
                                               std::nullopt);
  const Standardized b = standardize_with_norm(MatView::of(x2), std::nullopt, std::nullopt,
                                               std::nullopt);
  EXPECT_TRUE(same_bits(a.xs, b.xs));
  EXPECT_TRUE(same_bits(Vec(a.mean * 0x1p40), b.mean));
  EXPECT_TRUE(same_bits(Vec(a.scale * 0x1p40), b.scale));
  EXPECT_TRUE(same_bits(a.xs_norm, b.xs_norm));
}

// The same data through every layout and row-subset path gives the same bits,
// a single column (read where it lies) and fewer columns than a tile holds
// included.
TEST(Standardize, LayoutsAgreeBitForBit) {
  const Eigen::Index n = 37;
  for (const Eigen::Index p : {Eigen::Index(1), Eigen::Index(3), Eigen::Index(19)}) {
    const Mat x = random_matrix(n, p, 3);
    std::vector<double> w(n);
    for (Eigen::Index i = 0; i < n; ++i) w[i] = 0.25 + double((i * 7) % 5);
    const Vec wv = Eigen::Map<const Vec>(w.data(), n);
    const Vec uw = unit_mean_weights(VecView::of(wv));
    const std::span<const double> ws(uw.data(), std::size_t(n));

    RowMajorMatrix xr = x;
    // x(i,j) is stored at wide(2i+1, 3j): the view starts one element in, with row stride 2 and
    // column stride 3·(2n+1).
    Mat wide = Mat::Zero(2 * n + 1, 3 * p);  // strided: every other row, every third column
    for (Eigen::Index j = 0; j < p; ++j)
      for (Eigen::Index i = 0; i < n; ++i) wide(2 * i + 1, 3 * j) = x(i, j);
    const MatView strided{wide.data() + 1, std::size_t(n), std::size_t(p), 2,
                          3 * (2 * n + 1)};
    std::vector<std::size_t> all(n);
    for (Eigen::Index i = 0; i < n; ++i) all[i] = std::size_t(i);
    // Reversed storage read through negative strides.
    Mat rev = x.colwise().reverse().rowwise().reverse();
    // rev is x reversed in both directions, so its last element is x(0,0). Strides -1 and -n walk
    // back to each entry.
    const MatView neg{rev.data() + rev.size() - 1, std::size_t(n), std::size_t(p), -1, -n};

    const Standardized ref = standardize_with_norm(MatView::of(x), std::nullopt, ws, std::nullopt);
    const MatView views[] = {MatView::row_major(xr.data(), n, p), strided, neg};
    for (const MatView& v : views)
      for (const RowList& rows : {RowList{}, RowList{std::span<const std::size_t>(all)}}) {
        const Standardized s = standardize_with_norm(v, rows, ws, std::nullopt);
        EXPECT_TRUE(same_bits(s.xs, ref.xs));
        EXPECT_TRUE(same_bits(s.mean, ref.mean));
        EXPECT_TRUE(same_bits(s.scale, ref.scale));
        EXPECT_TRUE(same_bits(s.xs_norm, ref.xs_norm));
      }
    // The per-column kernel agrees with scaled_moments on each column.
    for (Eigen::Index j = 0; j < p; ++j) {
      const Vec col = x.col(j);
      const MeanScale ms =
          scale_from_moments(scaled_moments(n, VecView::of(col), VecView::of(uw)), n);
      EXPECT_TRUE(same_bits(ms.mean, ref.mean(j)));
      EXPECT_TRUE(same_bits(ms.scale, ref.scale(j)));
    }
    // Permuting columns permutes the results.
    Mat xp(n, p);
    // Column j of xp is column p-1-j of x.
    for (Eigen::Index j = 0; j < p; ++j) xp.col(j) = x.col(p - 1 - j);
    const Standardized sp = standardize_with_norm(MatView::of(xp), std::nullopt, ws, std::nullopt);
    for (Eigen::Index j = 0; j < p; ++j) {
      EXPECT_TRUE(same_bits(sp.mean(j), ref.mean(p - 1 - j)));
      EXPECT_TRUE(same_bits(Vec(sp.xs.col(j)), Vec(ref.xs.col(p - 1 - j))));
    }
  }
}

TEST(Standardize, WeightsAndFactor) {
  const Mat x = random_matrix(12, 5, 4);
  const Vec threes = Vec::Constant(12, 3.0);
  const Vec ones = unit_mean_weights(VecView::of(threes));
  // unit_mean_weights rescales to mean 1: constant 3 becomes exactly 1 in every row. Equal weights
  // therefore act like no weights.
  EXPECT_TRUE(same_bits(ones, Vec(Vec::Ones(12))));
  const StandardizedNoNorm plain = standardize_weighted(MatView::of(x), std::nullopt);
  const StandardizedNoNorm eq = standardize_weighted(MatView::of(x), VecView::of(threes));
  EXPECT_TRUE(same_bits(plain.xs, eq.xs));
  EXPECT_TRUE(same_bits(plain.scale, eq.scale));

  // Weights (2, 0): the mean is the first value; the second row still exists.
  const Vec ab{{4.0, 10.0}}, w20{{2.0, 0.0}};
  const Standardized1 s = standardize1_weighted(VecView::of(ab), VecView::of(w20));
  // With weights (2, 0) the mean is 4, yet the zero-weight row keeps its place in ys.
  EXPECT_EQ(s.mean, 4.0);
  ASSERT_EQ(s.ys.size(), 2);
  EXPECT_EQ(s.ys(0), 0.0);

  // A per-row factor changes Xs only.
  const Vec f = Vec::LinSpaced(12, 0.5, 2.0);
  const std::span<const double> fs(f.data(), 12);
  const Standardized a = standardize_with_norm(MatView::of(x), std::nullopt, std::nullopt,
                                               std::nullopt);
  // The factor multiplies each row of xs. Mean, scale and norms are computed without it.
  const Standardized b = standardize_with_norm(MatView::of(x), std::nullopt, std::nullopt, fs);
  EXPECT_TRUE(same_bits(a.mean, b.mean));
  EXPECT_TRUE(same_bits(a.scale, b.scale));
  EXPECT_TRUE(same_bits(a.xs_norm, b.xs_norm));
  EXPECT_TRUE(same_bits(Mat(a.xs.array().colwise() * f.array()), b.xs));

  // standardize_rows_weighted over a subset equals standardisation of the copy.
  const std::vector<std::size_t> rows{3, 1, 1, 7, 10};
  const Vec wsub{{1.0, 2.0, 0.5, 4.0, 1.5}};
  const Standardized r = standardize_rows_weighted(MatView::of(x), rows, VecView::of(wsub),
                                                   std::nullopt);
  const Mat sel = select_rows(MatView::of(x), rows);
  const Vec uw = unit_mean_weights(VecView::of(wsub));
  // The subset form equals standardising the selected copy with unit-mean weights.
  const Standardized c = standardize_with_norm(MatView::of(sel), std::nullopt,
                                               std::span<const double>(uw.data(), 5), std::nullopt);
  EXPECT_TRUE(same_bits(r.xs, c.xs));
  EXPECT_TRUE(same_bits(r.xs_norm, c.xs_norm));
  // Applying a known (mean, scale) pair.
  EXPECT_TRUE(same_bits(standardize_rows(MatView::of(x), rows, VecView::of(r.mean),
                                         VecView::of(r.scale), std::nullopt),
                        r.xs));
  RowMajorMatrix xr = x;
  // The row-major view gives the same bits as the column-major fit.
  EXPECT_TRUE(same_bits(
      standardize_with(MatView::row_major(xr.data(), 12, 5), VecView::of(a.mean),
                       VecView::of(a.scale)),
      a.xs));
}

TEST(Standardize, FrobeniusNormOfColumnNorms) {
  // The empty norm is 0.
  EXPECT_EQ(scaled_euclidean_norm({}), 0.0);
  const double three[] = {3.0, -4.0, 0.0};
  EXPECT_EQ(scaled_euclidean_norm(three), 5.0);
  const double with_nan[] = {1.0, std::nan(""), std::numeric_limits<double>::infinity()};
  // NaN wins over infinity.
  EXPECT_TRUE(std::isnan(scaled_euclidean_norm(with_nan)));
  const double huge[] = {1e300, 1e300};
  // Squaring 1e300 would overflow, yet the result is √2 · 1e300.
  EXPECT_DOUBLE_EQ(scaled_euclidean_norm(huge), std::sqrt(2.0) * 1e300);
}

TEST(Standardize, BrokenPreconditionsPanic) {
  const Mat x = random_matrix(3, 2, 5);
  const Vec w2 = Vec::Ones(2);
  try {
    standardize_weighted(MatView::of(x), VecView::of(w2));
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "standardize_weighted: weights has 2 rows, x has 3");
  }
  const Vec y = Vec::Ones(3);
  try {
    standardize1_weighted(VecView::of(y), VecView::of(w2));
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "standardize1_weighted: weights has 2 rows, y has 3");
  }
  const std::vector<std::size_t> bad{0, 3};
  // Index 3 is past the last of x's three rows.
  EXPECT_THROW(select_rows(MatView::of(x), bad), Panic);
  EXPECT_THROW(standardize_with_norm(MatView::of(x), std::span<const std::size_t>(bad),
                                     std::nullopt, std::nullopt),
               Panic);
}

}  // namespace
}  // namespace vexlor::core
