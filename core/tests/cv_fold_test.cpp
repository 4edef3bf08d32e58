// Fold preparation, predictions and held-out R² of the cross-validations.

#include "find_k/cv_fold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "fit_test_util.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core::detail {
namespace {

using testing::random_matrix;
using testing::random_response;

std::vector<std::vector<std::uint64_t>> folds_of(std::size_t n, std::size_t v) {
  // A fixed non-identity order, so row order and fold order both matter.
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = (7 * i + 3) % n;
  return split_into_folds(order, v);
}

Vec weights_of(std::size_t n) {
  Vec w(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) w[static_cast<Eigen::Index>(i)] = 0.5 + 0.1 * double(i % 7);
  return w * (double(n) / w.sum());
}

TEST(PrepareCvFold, PartsOfAWeightedFold) {
  const std::size_t n = 13, p = 3;
  const Mat x = random_matrix(n, p, 5, 2.0);
  const Vec y = random_response(x, 6);
  const Vec w = weights_of(n);
  const auto folds = folds_of(n, 3);
  auto fold = prepare_cv_fold(MatView::of(x), VecView::of(y), VecView::of(w), folds, 1);
  ASSERT_TRUE(fold);

  std::vector<std::uint64_t> train = folds[0];
  train.insert(train.end(), folds[2].begin(), folds[2].end());
  EXPECT_EQ(fold->train_rows, train);
  EXPECT_EQ(fold->held_out_rows, folds[1]);

  // Weighted population moments of the training rows, with the weights
  // rescaled to unit mean over those rows.
  const auto nt = static_cast<Eigen::Index>(train.size());
  Vec wt(nt);
  for (Eigen::Index i = 0; i < nt; ++i) wt[i] = w[static_cast<Eigen::Index>(train[i])];
  wt *= double(nt) / wt.sum();
  ASSERT_TRUE(fold->train_weights);
  EXPECT_LT((*fold->train_weights - wt).cwiseAbs().maxCoeff(), 1e-14);
  for (Eigen::Index j = 0; j < Eigen::Index(p); ++j) {
    double m = 0, s = 0;
    for (Eigen::Index i = 0; i < nt; ++i) m += wt[i] * x(Eigen::Index(train[i]), j);
    m /= double(nt);
    for (Eigen::Index i = 0; i < nt; ++i)
      s += wt[i] * std::pow(x(Eigen::Index(train[i]), j) - m, 2);
    s = std::sqrt(s / double(nt));
    EXPECT_NEAR(fold->mean[j], m, 1e-13);
    EXPECT_NEAR(fold->scale[j], s, 1e-13);
  }
  EXPECT_NEAR(fold->ratio, (fold->mean.cwiseAbs().array() / fold->scale.array()).maxCoeff(), 1e-15);

  // y on the training scale, both parts; the row factor and target live on
  // the training rows only.
  for (Eigen::Index i = 0; i < nt; ++i) {
    const auto r = static_cast<Eigen::Index>(train[i]);
    EXPECT_NEAR(fold->ys_train[i] * fold->y_scale + fold->y_mean, y[r], 1e-12);
    EXPECT_NEAR(fold->row_factor[r], std::sqrt(wt[i]), 1e-15);
    EXPECT_EQ(fold->target[r], fold->row_factor[r] * fold->ys_train[i]);
  }
  for (std::size_t i = 0; i < folds[1].size(); ++i) {
    const auto r = static_cast<Eigen::Index>(folds[1][i]);
    EXPECT_EQ(fold->ys_held_out[Eigen::Index(i)], (y[r] - fold->y_mean) / fold->y_scale);
    EXPECT_EQ(fold->row_factor[r], 0.0);
    EXPECT_EQ(fold->target[r], 0.0);
  }
  ASSERT_TRUE(fold->held_out_weights);
  EXPECT_NEAR(fold->held_out_weights->mean(), 1.0, 1e-15);
}

TEST(PrepareCvFold, AWeightlessPartCannotBeScored) {
  const std::size_t n = 12, p = 2;
  const Mat x = random_matrix(n, p, 8);
  const Vec y = random_response(x, 9);
  const auto folds = folds_of(n, 3);
  // All the weight on the rows of fold 0.
  Vec w = Vec::Zero(Eigen::Index(n));
  for (std::uint64_t r : folds[0]) w[Eigen::Index(r)] = 1.0 + double(r);
  w *= double(n) / w.sum();

  // Fold 0's training rows weigh nothing, and so do fold 1's held-out rows: neither fold
  // has both rows to fit and rows to score, whatever the rows of weight 0 hold.
  for (std::size_t f : {0, 1}) {
    auto fold = prepare_cv_fold(MatView::of(x), VecView::of(y), VecView::of(w), folds, f);
    ASSERT_TRUE(fold);
    EXPECT_FALSE(fold->scorable) << f;
  }
  // One row of weight in fold 1 is enough for it; fold 2's rows stay out of its fit.
  w[Eigen::Index(folds[1][0])] = 0.5;
  auto fold = prepare_cv_fold(MatView::of(x), VecView::of(y), VecView::of(w), folds, 1);
  ASSERT_TRUE(fold);
  EXPECT_TRUE(fold->scorable);
  for (std::uint64_t r : folds[2]) EXPECT_EQ(fold->row_factor[Eigen::Index(r)], 0.0);
}

TEST(HeldOutPredictions, AgreeWithMaterializedRowsInEveryLayoutAndBlock) {
  // 30000 columns make row blocks of 8, so 20 held-out rows take three blocks.
  const std::size_t n = 40, p = 30000;
  const Mat x = random_matrix(n, p, 21, 3.0);
  const testing::RowMajorMat x_rm = x;
  const Vec y = random_response(x.leftCols(20), 22);
  const auto folds = folds_of(n, 2);
  std::vector<Vec> coefs;
  for (int b = 0; b < 3; ++b) coefs.push_back(random_matrix(p, 1, 30 + b).col(0));

  for (const MatView& view : {MatView::of(x), testing::row_major_view(x_rm)}) {
    auto fold = prepare_cv_fold(view, VecView::of(y), std::nullopt, folds, 0);
    ASSERT_TRUE(fold);
    ASSERT_EQ(fold->held_out_rows.size(), 20u);
    const auto preds = held_out_predictions(*fold, view, coefs, Par::Parallel);
    const MaterializedFold m = materialize_cv_fold(view, *fold);
    ASSERT_EQ(preds.size(), coefs.size());
    for (std::size_t b = 0; b < coefs.size(); ++b) {
      const Vec direct = predict_materialized(m.xh, coefs[b]);
      EXPECT_LT(testing::rel_diff(preds[b], direct), 1e-12) << "vector " << b;
    }
    EXPECT_TRUE(held_out_predictions(*fold, view, {}, Par::Sequential).empty());
  }
}

TEST(CoefficientsByK, PrefixesOfOneFit) {
  const Mat x = random_matrix(30, 5, 41);
  const Vec y = random_response(x, 42);
  const FitOpts opts{.keep = std::nullopt, .pre_standardized = false, .strict = false};
  auto model = pls1_fit_model(MatView::of(x), VecView::of(y), 3, std::nullopt, opts);
  ASSERT_TRUE(model);
  const auto coefs = coefficients_by_k(model->W, model->P, model->Q, model->k_used);
  ASSERT_EQ(coefs.size(), 3u);
  EXPECT_LT(testing::rel_diff(coefs[2], model->coef), 1e-12);
  // One component: W q / (p'w).
  const Vec one = model->W.col(0) * (model->Q[0] / model->P.col(0).dot(model->W.col(0)));
  EXPECT_LT(testing::rel_diff(coefs[0], one), 1e-12);
  EXPECT_TRUE(coefficients_by_k(model->W, model->P, model->Q, 0).empty());
}

TEST(HeldOutR2, SumsOfSquaresAndEdgeCases) {
  CvFold fold;
  fold.ys_held_out = Vec::LinSpaced(4, -1.0, 2.0);  // -1, 0, 1, 2
  const double sst = held_out_sst(fold);
  EXPECT_DOUBLE_EQ(sst, 5.0);
  EXPECT_DOUBLE_EQ(held_out_r2(fold, fold.ys_held_out, sst), 1.0);
  // Worse than the held-out mean: negative, not clipped.
  EXPECT_DOUBLE_EQ(held_out_r2(fold, -fold.ys_held_out, sst), 1.0 - 24.0 / 5.0);

  // Weighted: the mean and both sums carry the unit-mean weights.
  fold.held_out_weights = Vec::Constant(4, 1.0);
  (*fold.held_out_weights) << 2.0, 1.0, 0.5, 0.5;
  const double wmean = (2.0 * -1 + 0 + 0.5 * 1 + 0.5 * 2) / 4.0;
  const double wsst = 2.0 * std::pow(-1 - wmean, 2) + std::pow(wmean, 2) +
                      0.5 * std::pow(1 - wmean, 2) + 0.5 * std::pow(2 - wmean, 2);
  EXPECT_DOUBLE_EQ(held_out_sst(fold), wsst);
  const Vec zero = Vec::Zero(4);
  EXPECT_DOUBLE_EQ(held_out_r2(fold, zero, wsst), 1.0 - (2.0 + 0.0 + 0.5 + 2.0) / wsst);

  // One held-out row has no spread: R² 0 whatever the prediction.
  CvFold one;
  one.ys_held_out = Vec::Constant(1, 0.7);
  EXPECT_EQ(held_out_sst(one), 0.0);
  EXPECT_EQ(held_out_r2(one, Vec::Constant(1, 5.0), held_out_sst(one)), 0.0);
  EXPECT_EQ(held_out_r2(one, Vec::Constant(1, 5.0), std::nan("")), 0.0);
}

}  // namespace
}  // namespace vexlor::core::detail
