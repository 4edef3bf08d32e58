// The permutation and holdout operations on the multi-k fit, checked against
// the explicit fit of the same responses.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "fit_test_util.hpp"
#include "test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

using testing::random_matrix;
using testing::random_response;
using testing::rel_diff;
using Corrs = std::vector<std::optional<double>>;

// Reference coefficients come from pls1_nipals_x on the same standardised X with k components,
// given stable_norm of xs.
Vec explicit_coef(const Mat& xs, const Vec& ys, std::uint64_t k) {
  return pls1_nipals_x(MatView::of(xs), VecView::of(ys), k, std::nullopt, true,
                       stable_norm(MatView::of(xs)))
      .coef;
}

TEST(MultiKPermCoefficients, WritesTheExplicitCoefficientsOfThePermutedResponse) {
  const std::size_t n = 15, p = 40;
  // X and the response are built from the same random_matrix call and seed, so the response is
  // drawn from this X.
  const Mat xs = standardize_weighted(MatView::of(random_matrix(n, p, 2, 1.0)), std::nullopt).xs;
  const Vec ys =
      standardize1_weighted(VecView::of(random_response(random_matrix(n, p, 2, 1.0), 5)), std::nullopt).ys;
  // One state built from X serves every call below; only the response and the permutation change.
  const MultiKState state = multi_k_state_from_x(MatView::of(xs), Par::Sequential);
  ChaCha8Stream stream = stream_from_u64(9);
  const std::vector<std::uint64_t> perm = random_permutation(n, stream);
  Vec y_perm(static_cast<Eigen::Index>(n));
  // The permuted response takes ys[perm[i]] at row i, which is the response the explicit reference
  // is fitted on.
  for (std::size_t i = 0; i < n; ++i) y_perm[static_cast<Eigen::Index>(i)] = ys[static_cast<Eigen::Index>(perm[i])];

  for (std::uint64_t k : {1, 2}) {
    // The row is filled with 7.0 so that any entry the call leaves untouched shows.
    Vec row = Vec::Constant(static_cast<Eigen::Index>(p), 7.0);
    ASSERT_TRUE(multi_k_perm_coefficients(state, MatView::of(xs), VecView::of(ys), perm, k,
                                          {row.data(), p}));
    EXPECT_LT(rel_diff(row, explicit_coef(xs, y_perm, k)), 1e-9) << "k = " << k;
  }

  // An all-zero response writes zeros; an unresolved one (k = n) leaves the row alone.
  Vec row = Vec::Constant(static_cast<Eigen::Index>(p), 7.0);
  const Vec zeros = Vec::Zero(static_cast<Eigen::Index>(n));
  EXPECT_TRUE(multi_k_perm_coefficients(state, MatView::of(xs), VecView::of(zeros), perm, 1,
                                        {row.data(), p}));
  EXPECT_TRUE(row.isZero(0.0));
  row.setConstant(7.0);
  // k = n = 15 cannot be resolved, so the call returns false and the row keeps its 7.0s.
  EXPECT_FALSE(multi_k_perm_coefficients(state, MatView::of(xs), VecView::of(ys), perm, n,
                                         {row.data(), p}));
  EXPECT_TRUE((row.array() == 7.0).all());

  // A batch writes each row with the bits it has alone.
  std::vector<std::vector<std::uint64_t>> perms;
  for (int b = 0; b < 11; ++b) perms.push_back(random_permutation(n, stream));
  // Every index 0 makes the permuted response the constant ys[0].
  perms[4].assign(n, 0);  // a constant permuted response is still fitted
  // Eleven rows of p values, with row b starting at b * p; done holds one flag per row.
  Vec rows = Vec::Constant(static_cast<Eigen::Index>(11 * p), 7.0);
  const auto done = multi_k_perm_coefficients_batch(state, MatView::of(xs), VecView::of(ys), perms, 2,
                                                    {rows.data(), 11 * p});
  for (std::size_t b = 0; b < 11; ++b) {
    Vec alone = Vec::Constant(static_cast<Eigen::Index>(p), 7.0);
    const bool ok = multi_k_perm_coefficients(state, MatView::of(xs), VecView::of(ys), perms[b], 2,
                                              {alone.data(), p});
    // The batch flag must agree with the single call's return, and the written bits must equal the
    // single call's row, including rows left at 7.0.
    EXPECT_EQ(done[b] != 0, ok) << "row " << b;
    EXPECT_TRUE(testing::same_bits(Vec(rows.segment(static_cast<Eigen::Index>(b * p), static_cast<Eigen::Index>(p))), alone))
        << "row " << b;
  }

  // An index equal to n lies outside the permutation's range and raises Panic, as does an output
  // row one value short.
  std::vector<std::uint64_t> bad = perm;
  bad[3] = n;
  EXPECT_THROW(multi_k_perm_coefficients(state, MatView::of(xs), VecView::of(ys), bad, 1,
                                         {row.data(), p}),
               Panic);
  EXPECT_THROW(multi_k_perm_coefficients(state, MatView::of(xs), VecView::of(ys), perm, 1,
                                         {row.data(), p - 1}),
               Panic);
}

// Pearson correlation written plainly, for the reference.
double pearson(const Vec& a, const Vec& b) {
  const Vec ac = a.array() - a.mean(), bc = b.array() - b.mean();
  return ac.dot(bc) / std::sqrt(ac.squaredNorm() * bc.squaredNorm());
}

// One fold holds the standardised training and held-out rows, the split they came from, and the
// multi-k state built from both.
struct Fold {
  Mat x_train, x_test;
  RowSplit split;
  MultiKFoldState state;
};

// The training rows standardised on their own moments, the held-out rows with
// the same means and scales.
Fold fold_of(const Mat& x, RowSplit split) {
  Fold f;
  f.split = std::move(split);
  // split.first holds the training rows, and their unweighted standardisation supplies the means
  // and scales reused for split.rest, so held-out rows do not shape the scaling.
  const Standardized tr = standardize_rows_weighted(MatView::of(x), f.split.first, std::nullopt, std::nullopt);
  f.x_train = tr.xs;
  f.x_test = standardize_rows(MatView::of(x), f.split.rest, VecView::of(tr.mean), VecView::of(tr.scale),
                              std::nullopt);
  f.state = multi_k_fold_state(MatView::of(f.x_train), MatView::of(f.x_test), Par::Sequential);
  return f;
}

// Gathers column j of y at the given rows, in list order.
Vec rows_of(const Mat& y, std::size_t j, const std::vector<std::uint64_t>& rows) {
  Vec out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    out[static_cast<Eigen::Index>(i)] = y(static_cast<Eigen::Index>(rows[i]), static_cast<Eigen::Index>(j));
  return out;
}

class HoldoutCorrelations : public ::testing::Test {
 protected:
  static constexpr std::size_t n = 30, p = 50, m = 6;
  void SetUp() override {
    x = random_matrix(n, p, 21, 0.5);
    ChaCha8Stream stream = stream_from_u64(4);
    fold = fold_of(x, random_split(n, 18, stream));
    y.resize(n, m);
    for (std::size_t j = 0; j < m; ++j) y.col(static_cast<Eigen::Index>(j)) = random_response(x, 40 + j);
    for (std::uint64_t i : fold.split.first) y(static_cast<Eigen::Index>(i), 3) = 0.0;  // zero training response
    for (std::uint64_t i : fold.split.rest) y(static_cast<Eigen::Index>(i), 4) = 2.5;  // constant held-out response
  }
  // The callback takes the column index first and the row second, and reads y directly.
  MultiKResponse response() const {
    return [this](std::uint64_t j, std::uint64_t i) {
      return y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    };
  }
  Mat x, y;
  Fold fold;
};

TEST_F(HoldoutCorrelations, MatchTheExplicitFitAndPredictions) {
  for (std::uint64_t k : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "k = " << k);
    const Corrs got = multi_k_holdout_correlations(fold.state, fold.split, m, response(), k);
    ASSERT_EQ(got.size(), m);
    for (std::size_t j = 0; j < m; ++j) {
      SCOPED_TRACE(::testing::Message() << "column " << j);
      ASSERT_TRUE(got[j].has_value());
      // Columns 3 and 4, with a zero training response and a constant held-out response, come back
      // as exactly 0.0 rather than as an absent value.
      if (j == 3 || j == 4) {
        EXPECT_EQ(*got[j], 0.0);
        continue;
      }
      // Reference: standardise the training response, fit explicit coefficients on the training
      // rows, predict the held-out rows and correlate with the raw held-out response. Pearson
      // correlation is unchanged by the positive affine standardisation, so the raw values give
      // the same result.
      const Vec ys = standardize1_weighted(VecView::of(rows_of(y, j, fold.split.first)), std::nullopt).ys;
      const Vec pred = fold.x_test * explicit_coef(fold.x_train, ys, k);
      EXPECT_NEAR(*got[j], pearson(pred, rows_of(y, j, fold.split.rest)), 1e-10);
    }
  }
}

TEST_F(HoldoutCorrelations, AColumnDoesNotDependOnItsNeighbours) {
  // All six columns are fitted together with k = 2.
  const Corrs all = multi_k_holdout_correlations(fold.state, fold.split, m, response(), 2);
  for (std::size_t j = 0; j < m; ++j) {
    // This one-column callback ignores its column index and always reads column j; its result must
    // match column j of the joint run in presence and in bits.
    const MultiKResponse alone = [&](std::uint64_t, std::uint64_t i) {
      return y(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    };
    const Corrs one = multi_k_holdout_correlations(fold.state, fold.split, 1, alone, 2);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].has_value(), all[j].has_value());
    if (one[0]) {
      EXPECT_TRUE(testing::same_bits(*one[0], *all[j])) << "column " << j;
    }
  }
}

TEST_F(HoldoutCorrelations, ConstantPredictionsAreLeftToTheCaller) {
  // Every held-out row the same: the predictions cannot vary.
  Mat same = x;
  // Held-out rows are overwritten with row 0 of x, so after standardising with the training
  // moments they are identical, every prediction is the same, and column 0's correlation is
  // absent.
  for (std::uint64_t i : fold.split.rest) same.row(static_cast<Eigen::Index>(i)) = x.row(0);
  const Fold flat = fold_of(same, fold.split);
  const Corrs got = multi_k_holdout_correlations(flat.state, flat.split, m, response(), 1);
  EXPECT_FALSE(got[0].has_value());
  EXPECT_EQ(got[3], std::optional<double>(0.0));  // zero training response: nothing to predict
  EXPECT_EQ(got[4], std::optional<double>(0.0));  // constant held-out response decides first
}

TEST_F(HoldoutCorrelations, BatchesCoverTheColumnsInChunks) {
  // 37 columns in chunks of 16 give chunks 0, 1 and 2 of 16, 16 and 5 columns; chunk 3 lies past
  // the end and is empty.
  const std::size_t C = 37;
  Mat wide(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(C));
  for (std::size_t c = 0; c < C; ++c) wide.col(static_cast<Eigen::Index>(c)) = random_response(x, 200 + c);
  // build_column returns the whole length-n response column c for the chunk being fitted.
  MultiKHoldoutBatch batch{.chunk_size = 16,
                           .columns = C,
                           .build_column = [&](std::uint64_t c) { return Vec(wide.col(static_cast<Eigen::Index>(c))); },
                           .fold = &fold.state,
                           .split = &fold.split,
                           .k = 1};
  const MultiKResponse whole = [&](std::uint64_t j, std::uint64_t i) {
    return wide(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  };
  const Corrs all = multi_k_holdout_correlations(fold.state, fold.split, C, whole, 1);
  Corrs joined;
  for (std::uint64_t c : {0, 1, 2}) {
    const Corrs part = multi_k_holdout_batch(c, batch);
    EXPECT_EQ(part.size(), c < 2 ? 16u : 5u);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // The joined chunks must equal the single call over all 37 columns, in values and in presence.
  EXPECT_EQ(joined, all);
  EXPECT_TRUE(multi_k_holdout_batch(3, batch).empty());

  // A built column of n / 2 = 15 values instead of n = 30 raises Panic.
  batch.build_column = [&](std::uint64_t) { return Vec(Vec::Ones(static_cast<Eigen::Index>(n / 2))); };
  EXPECT_THROW(multi_k_holdout_batch(0, batch), Panic);
}

}  // namespace
}  // namespace vexlor::core
