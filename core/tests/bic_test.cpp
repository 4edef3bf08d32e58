// The selector bic against scikit-learn (unweighted dense) and NumPy fits.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cv_reference.hpp"
#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::CvRefCase;

// Each reference case checks the weights for k components first; their effective count n_eff,
// alongside the prepared weights, is what score_bic receives, so both must match the reference
// before the scores are compared.
TEST(ScoreBic, MatchesReferenceFits) {
  for (const CvRefCase& c : testing::cv_reference_of("bic")) {
    SCOPED_TRACE(c.name);
    auto prepared = check_weights_for_k(c.w_view(), c.n, c.k);
    ASSERT_TRUE(prepared);
    EXPECT_NEAR(prepared->n_eff, c.n_eff, 1e-12 * c.n_eff);
    auto out = score_bic(
        c.x_view(), VecView::of(c.y), c.k, view_of(prepared->weights), prepared->n_eff, c.keep);
    ASSERT_TRUE(out) << out.error().message();
    // bic is keyed by component count from 1 up, read with at(k), and must hold as many entries as
    // the reference.
    ASSERT_EQ(out->bic.size(), static_cast<std::size_t>(c.bic.size()));
    for (std::uint64_t k = 1; k <= c.k; ++k) {
      const double want = c.bic[static_cast<Eigen::Index>(k - 1)];
      // The tolerance is relative, with a floor of 1 so that scores near zero are compared
      // absolutely.
      EXPECT_NEAR(out->bic.at(k), want, 1e-9 * std::max(1.0, std::abs(want))) << "k=" << k;
    }
    EXPECT_EQ(out->k_star, c.choice);
  }
}

TEST(ScoreBic, ExactFitGivesMinusInfinityAndAShortMap) {
  // Orthogonal columns with exact moments; y is column 0 plus 5, so one
  // component leaves a residual of exactly 0 and the second finds nothing.
  const double x[] = {-1, 1, -1, 1, 1, 1, -1, -1};  // column-major 4 x 2
  const double y[] = {4, 6, 4, 6};
  // Without weights, the effective count passed is simply the row count 4.
  auto out = score_bic(
      MatView::col_major(x, 4, 2), VecView::contiguous(y, 4), 2, std::nullopt, 4.0, std::nullopt);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->bic.size(), 1u);  // the fit stopped before k_max
  // A zero residual yields minus infinity, the smallest possible score, so component 1 is chosen.
  EXPECT_EQ(out->bic.at(1), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out->k_star, 1u);
}

TEST(ScoreBic, NoComponentAndErrors) {
  const double x[] = {1, 2, 3, 4, 5, 0, 1, 0, 1, 0};
  const double flat[] = {2, 2, 2, 2, 2};
  // A constant response leaves nothing to fit: not even one component enters bic.
  auto none = score_bic(MatView::col_major(x, 5, 2),
                        VecView::contiguous(flat, 5),
                        2,
                        std::nullopt,
                        5.0,
                        std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->k_star, 0u);
  EXPECT_TRUE(none->bic.empty());

  // Only y's length differs from the call above: 4 entries against 5 rows of x.
  auto short_y = score_bic(MatView::col_major(x, 5, 2),
                           VecView::contiguous(flat, 4),
                           2,
                           std::nullopt,
                           5.0,
                           std::nullopt);
  ASSERT_FALSE(short_y);
  EXPECT_EQ(short_y.error().code(), "dimension_mismatch");
}

}  // namespace
}  // namespace vexlor::core
