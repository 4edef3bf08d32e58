// The multi-k dual fit: agreement with the explicit NIPALS fit, independence
// of the columns fitted together, its edge outcomes, and the states.

#include "vexlor/core/multi_k.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dual_route/multi_k/column_product.hpp"
#include "fit_test_util.hpp"
#include "test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {
namespace {

using testing::random_matrix;
using testing::random_response;
using testing::rel_diff;
using testing::same_bits;
using Kind = MultiKFit::Kind;

// Unweighted standardisation of X or of a single response, the form of input every fit here
// receives.
Mat standardized(const Mat& x) { return standardize_weighted(MatView::of(x), std::nullopt).xs; }
Vec standardized(const Vec& y) { return standardize1_weighted(VecView::of(y), std::nullopt).ys; }

// A standardised X paired with the multi-k state built from it sequentially.
struct Problem {
  Mat xs;
  MultiKState state;
};
Problem problem_of(std::size_t n, std::size_t p, std::uint64_t seed) {
  // The responses below repeat this random_matrix call with the same seed, so they are drawn from
  // this X.
  Problem pr{standardized(random_matrix(n, p, seed, 1.5)), {}};
  pr.state = multi_k_state_from_x(MatView::of(pr.xs), Par::Sequential);
  return pr;
}

TEST(MultiKFit, MatchesTheExplicitFitInPrimalAndDualShapes) {
  struct Case {
    std::size_t n, p;
    std::uint64_t k;
  };
  // 12 x 40 has more columns than rows and 30 x 6 more rows than columns, each fitted with 1 to 3
  // components.
  for (const Case c : {Case{12, 40, 1}, Case{12, 40, 2}, Case{12, 40, 3}, Case{30, 6, 1},
                       Case{30, 6, 2}, Case{30, 6, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " x " << c.p << ", k = " << c.k);
    const Problem pr = problem_of(c.n, c.p, 7 + c.n);
    const Vec ys = standardized(random_response(random_matrix(c.n, c.p, 7 + c.n, 1.5), 3));
    const MultiKFit fit = multi_k_fit_one(MultiKProblem::of(pr.state), VecView::of(ys), c.k);
    ASSERT_EQ(fit.kind, Kind::Ok);
    EXPECT_EQ(fit.k, c.k);
    // The fit returns one alpha per row; X' alpha gives per-feature coefficients that are
    // comparable with the explicit NIPALS fit.
    const Vec beta = pr.xs.transpose() * fit.alpha;
    const NipalsFit ref = pls1_nipals_x(MatView::of(pr.xs), VecView::of(ys), c.k, std::nullopt,
                                        true, stable_norm(MatView::of(pr.xs)));
    ASSERT_EQ(ref.k_used, c.k);
    EXPECT_LT(rel_diff(beta, ref.coef), 1e-9);
    // Fitted values K alpha = X beta.
    EXPECT_LT(rel_diff(pr.state.K * fit.alpha, pr.xs * ref.coef), 1e-9);
  }
}

TEST(MultiKFit, AColumnHasTheSameBitsAloneAndInAnyBatch) {
  const std::size_t n = 25, m = 64;
  const Problem pr = problem_of(n, 60, 11);
  Mat y(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  for (std::size_t j = 0; j < m; ++j) {
    Vec col = standardized(random_response(random_matrix(n, 60, 11, 1.5), 100 + j));
    // Columns 4, 13, 22 and so on are zeroed, and columns 6, 19, 32, 45 and 58 are shrunk by
    // 1e-300; column 58 falls in both groups and stays zero.
    if (j % 9 == 4) col.setZero();
    if (j % 13 == 6) col *= 1e-300;  // fails the gates: unresolved beside resolved columns
    y.col(static_cast<Eigen::Index>(j)) = col;
  }
  // Each column fitted alone is the reference for every batch.
  for (std::uint64_t k : {1, 2}) {
    std::vector<MultiKFit> alone;
    for (std::size_t j = 0; j < m; ++j)
      alone.push_back(multi_k_fit_one(MultiKProblem::of(pr.state),
                                      VecView::of(Vec(y.col(static_cast<Eigen::Index>(j)))), k));
    EXPECT_EQ(alone[4].kind, Kind::Zero);
    EXPECT_EQ(alone[6].kind, Kind::Unresolved);
    EXPECT_EQ(alone[0].kind, Kind::Ok);
    // Batch widths are 1, 2, 17 and 64; a width of 17 leaves a last batch of 64 - 51 = 13 columns.
    for (std::size_t batch : {1, 2, 17, 64}) {
      for (std::size_t j0 = 0; j0 < m; j0 += batch) {
        const std::size_t w = std::min(batch, m - j0);
        const Mat part = y.middleCols(static_cast<Eigen::Index>(j0), static_cast<Eigen::Index>(w));
        const auto fits = multi_k_fit(MultiKProblem::of(pr.state), MatView::of(part), k);
        ASSERT_EQ(fits.size(), w);
        for (std::size_t c = 0; c < w; ++c) {
          SCOPED_TRACE(::testing::Message() << "k " << k << ", batch " << batch << ", column " << j0 + c);
          EXPECT_EQ(fits[c].kind, alone[j0 + c].kind);
          EXPECT_EQ(fits[c].k, alone[j0 + c].k);
          EXPECT_TRUE(same_bits(fits[c].alpha, alone[j0 + c].alpha));
        }
      }
    }
  }
}

TEST(MultiKFit, EdgeOutcomes) {
  const Problem wide = problem_of(5, 20, 5);  // its fourth component passes the gates
  const Problem one_row = problem_of(1, 4, 3);
  // One standardised column of 8 rows gives a Gram matrix of rank one.
  Problem rank_one{standardized(random_matrix(8, 1, 5)), {}};
  rank_one.state = multi_k_state_from_x(MatView::of(rank_one.xs), Par::Sequential);
  const Vec zeros5 = Vec::Zero(5);
  // The responses are the squares of 1 to 5 and the square roots of 1 to 8, each standardised.
  const Vec y5 = standardized(Vec(Vec::LinSpaced(5, 1.0, 5.0).array().square()));
  Vec nan5 = y5;
  nan5[3] = std::numeric_limits<double>::quiet_NaN();
  const Vec y8 = standardized(Vec(Vec::LinSpaced(8, 1.0, 8.0).array().sqrt()));
  struct Case {
    const char* what;
    const Problem* pr;
    Vec y;
    std::uint64_t k;
    Kind expected;
  };
  // A zero response is Zero for any k, even 0 or above n. Otherwise k = 0 and k = n stay
  // Unresolved while k = n - 1 = 4 fits. A single row, a NaN, or asking a rank-one block for a
  // second component are all Unresolved.
  const std::vector<Case> cases = {
      {"zero column, k = 0", &wide, zeros5, 0, Kind::Zero},
      {"zero column, k = n", &wide, zeros5, 5, Kind::Zero},
      {"zero column, k > n", &wide, zeros5, 9, Kind::Zero},
      {"k = 0", &wide, y5, 0, Kind::Unresolved},
      {"k = n", &wide, y5, 5, Kind::Unresolved},
      {"k = n - 1", &wide, y5, 4, Kind::Ok},
      {"n = 1", &one_row, Vec::Constant(1, 2.0), 1, Kind::Unresolved},
      {"NaN response", &wide, nan5, 1, Kind::Unresolved},
      {"residual exhausted after one component", &rank_one, y8, 2, Kind::Unresolved},
      {"one component of a rank-one block", &rank_one, y8, 1, Kind::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MultiKFit fit = multi_k_fit_one(MultiKProblem::of(c.pr->state), VecView::of(c.y), c.k);
    EXPECT_EQ(fit.kind, c.expected);
    // alpha has one entry per row only when the fit is Ok, and is empty otherwise.
    EXPECT_EQ(fit.alpha.size(), c.expected == Kind::Ok ? c.y.size() : 0);
  }
}

TEST(MultiKFit, AResponseOfAnotherLengthLeavesEveryColumnUnresolved) {
  const Problem pr = problem_of(6, 10, 2);
  // Seven response rows against a six-row state cause no throw; every column is Unresolved.
  const Mat y = Mat::Ones(7, 3);
  const auto fits = multi_k_fit(MultiKProblem::of(pr.state), MatView::of(y), 1);
  ASSERT_EQ(fits.size(), 3u);
  for (const auto& f : fits) EXPECT_EQ(f.kind, Kind::Unresolved);
}

TEST(MultiKState, LambdaBoundsTheLargestEigenvalueAndStaysBelowTheSquaredNorm) {
  // With a zero matrix the bound is the squared norm, 3^2 = 9, and an empty matrix gives 2^2 = 4.
  EXPECT_EQ(multi_k_lambda_bound(MatView::of(Mat(Mat::Zero(4, 4))), 3.0), 9.0);
  EXPECT_EQ(multi_k_lambda_bound(MatView::of(Mat(0, 0)), 2.0), 4.0);
  for (std::uint64_t seed : {1, 2, 3}) {
    const Problem pr = problem_of(15, 9, seed);
    // lambda must reach the largest eigenvalue of K, up to a relative 1e-12, and must not exceed
    // x_norm^2.
    const double top = eigenvalues_or_zero(MatView::of(pr.state.K)).maxCoeff();
    EXPECT_GE(pr.state.lambda, top * (1 - 1e-12));
    EXPECT_LE(pr.state.lambda, pr.state.x_norm * pr.state.x_norm);
  }
}

TEST(MultiKState, FromAGramMatrixMatchesFromX) {
  const Problem pr = problem_of(9, 14, 4);
  // The state is built from K alone with feature count 14. K is copied bit for bit, x_norm and
  // lambda agree to rounding, and an empty Gram matrix gives x_norm 0.
  const MultiKState g = multi_k_state_from_gram(MatView::of(pr.state.K), 14);
  EXPECT_TRUE(same_bits(g.K, pr.state.K));
  EXPECT_NEAR(g.x_norm, pr.state.x_norm, 1e-13 * pr.state.x_norm);
  EXPECT_NEAR(g.lambda, pr.state.lambda, 1e-12 * pr.state.lambda);
  EXPECT_EQ(g.n_features, 14u);
  EXPECT_EQ(multi_k_state_from_gram(MatView::of(Mat(0, 0)), 3).x_norm, 0.0);
}

TEST(MultiKState, ProductsReadEveryLayoutInTheSameOrder) {
  const Problem pr = problem_of(11, 5, 8);
  const Vec v = Vec::LinSpaced(11, -1.0, 2.0);
  const Vec kv = gram_times_vector(MatView::of(pr.state.K), VecView::of(v));
  EXPECT_LT(rel_diff(kv, pr.state.K * v), 1e-14);
  const testing::RowMajorMat rm = pr.state.K;
  // A row-major copy of K must give the same bits, and a vector of 10 against 11 rows raises
  // Panic.
  EXPECT_TRUE(same_bits(gram_times_vector(testing::row_major_view(rm), VecView::of(v)), kv));
  EXPECT_THROW(gram_times_vector(MatView::of(pr.state.K), VecView::of(Vec(Vec::Zero(10)))), Panic);

  // X'B: every column alone has the bits it has beside others, in any layout.
  const Mat x = random_matrix(23, 6, 3), bm = random_matrix(23, 5, 4);
  // X'B is computed for a 23 x 6 X and a 23 x 5 B. It must be close to Eigen's product and give
  // identical bits from a row-major X, and each column of B alone must give the same bits as
  // within B.
  const Mat xtb = detail::transposed_column_product(MatView::of(x), MatView::of(bm));
  EXPECT_LT((xtb - x.transpose() * bm).cwiseAbs().maxCoeff(), 1e-13);
  const testing::RowMajorMat x_rows = x;
  EXPECT_TRUE(same_bits(detail::transposed_column_product(testing::row_major_view(x_rows), MatView::of(bm)), xtb));
  for (Eigen::Index c = 0; c < bm.cols(); ++c) {
    const Mat col = bm.col(c);
    EXPECT_TRUE(same_bits(detail::transposed_column_product(MatView::of(x), MatView::of(col)), xtb.col(c)));
  }

  const Mat a = random_matrix(4, 5, 1), b = random_matrix(6, 5, 2);
  // cross_gram(a, b) is a b' and needs equal column counts; 5 against 4 raises Panic.
  EXPECT_LT((cross_gram(MatView::of(a), MatView::of(b), Par::Parallel) - a * b.transpose())
                .cwiseAbs()
                .maxCoeff(),
            1e-13);
  EXPECT_THROW(cross_gram(MatView::of(a), MatView::of(Mat(random_matrix(6, 4, 2))), Par::Sequential),
               Panic);
  // multi_k_fold_state takes the training block first. cross has a row per held-out row (4) and a
  // column per training row (6), and the training state's K has 6 rows.
  const MultiKFoldState fold = multi_k_fold_state(MatView::of(b), MatView::of(a), Par::Sequential);
  EXPECT_EQ(fold.cross.rows(), 4);
  EXPECT_EQ(fold.cross.cols(), 6);
  EXPECT_EQ(fold.train.K.rows(), 6);
}

}  // namespace
}  // namespace vexlor::core
