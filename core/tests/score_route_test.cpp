// The score route: its degenerate cases, the one-predictor case where the p-value is the
// closed Beta tail of a squared correlation, every route against the tail of the n x n
// form (unweighted, and weighted on both sides of the switch to the determinant lemma), weights
// of 1, its independence of seed and k, and its two failures.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "confirmatory_design.hpp"
#include "linalg/special_functions.hpp"
#include "signal_test/form_inversion.hpp"
#include "signal_test/quadratic_form.hpp"
#include "signal_test/score_tail.hpp"
#include "signal_test/weight_groups.hpp"
#include "signal_test/wide_weights.hpp"
#include "test_util.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

using testing::design;
using testing::error_text;
using testing::same_bits;

TEST(ScoreRoute, DegenerateStatisticOrSpectrumGivesOne) {
  struct Case {
    std::vector<double> x, y;  // x row-major, n x 2
    double statistic;
    const char* why;
  };
  const std::vector<Case> cases{
      // Both columns standardise to +-1 patterns orthogonal to the response's.
      {{1, 1, -1, 1, 1, -1, -1, -1}, {1, -1, -1, 1}, 0.0, "y orthogonal to every column"},
      // Constant columns standardise to zeros: G = 0.
      {{3, -2, 3, -2, 3, -2, 3, -2}, {1, 5, 2, 7}, 0.0, "constant columns"},
  };
  for (const Case& c : cases) {
    const auto out = run_score_test(MatView::row_major(c.x.data(), 4, 2),
                                    VecView::contiguous(c.y.data(), 4),
                                    std::nullopt,
                                    false);
    ASSERT_TRUE(out.has_value()) << c.why;
    EXPECT_EQ(out->pvalue, 1.0) << c.why;
    EXPECT_EQ(out->statistic, c.statistic) << c.why;
    EXPECT_FALSE(out->rho_hat.has_value());
  }
}

TEST(ScoreRoute, AColumnConstantToExactlyTheBoundTakesNoPart) {
  // Entries spanning exactly 16 units in the last place of 1 (1 and 1 - 2^-48): constant to
  // rounding, so the design has no predictor left and p = 1, standardised or not; a span
  // one unit wider is a predictor.
  const std::vector<double> y{0.3, -1.2, 0.8, 2.1, -0.4, 1.7};
  for (const bool pre : {false, true}) {
    for (const double span : {0x1p-48, 0x1p-48 + 0x1p-53}) {
      std::vector<double> x(6);
      for (std::size_t i = 0; i < 6; ++i) x[i] = i % 2 == 0 ? 1.0 : 1.0 - span;
      const auto out = run_score_test(MatView::col_major(x.data(), 6, 1),
                                      VecView::contiguous(y.data(), 6), std::nullopt, pre);
      ASSERT_TRUE(out.has_value());
      if (span == 0x1p-48) {
        EXPECT_EQ(out->pvalue, 1.0) << pre;
        EXPECT_EQ(out->statistic, 0.0) << pre;
      } else {
        EXPECT_LT(out->pvalue, 1.0) << pre;
      }
    }
  }
}

// The form of a call: weighted-standardised X times the unit-mean weights, and T / Σw.
struct NullForm {
  Mat g;
  Vec w;
  double tau;
  Vec eigenvalues;  // of C = G G' - τ (D - w w' / Σw), n x n
};

NullForm null_form(const testing::Design& d, const std::optional<Vec>& weights, double t) {
  const auto n = static_cast<Eigen::Index>(d.n), p = static_cast<Eigen::Index>(d.p);
  NullForm f{Mat(n, p), weights ? *weights : Vec(Vec::Ones(n)), 0.0, Vec()};
  for (Eigen::Index j = 0; j < p; ++j) {
    double mean = 0.0, var = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) mean += f.w[i] * d.x[i * p + j] / static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i)
      var += f.w[i] * (d.x[i * p + j] - mean) * (d.x[i * p + j] - mean) / static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i)
      f.g(i, j) = f.w[i] * (d.x[i * p + j] - mean) / std::sqrt(var);
  }
  f.tau = t / static_cast<double>(n);
  Mat c = f.g * f.g.transpose() + f.tau * (f.w * f.w.transpose()) / static_cast<double>(n);
  for (Eigen::Index i = 0; i < n; ++i) c(i, i) -= f.tau * f.w[i];
  f.eigenvalues = Eigen::SelfAdjointEigenSolver<Mat>(c, Eigen::EigenvaluesOnly).eigenvalues();
  return f;
}

TEST(ScoreRoute, OnePredictorIsTheExactBetaTail) {
  // Without weights, T = n² r² for the correlation r of x and y, and under the null r² is
  // Beta(1/2, (n - 2)/2): p = I_{1 - r²}((n - 2)/2, 1/2), from 0.999 down to 1e-200.
  for (const std::uint64_t n : {4, 9, 40, 300}) {
    for (double signal : {0.0, 0.05, 0.2, 0.5, 1.0, 2.0, 5.0}) {
      const testing::Design d = design(n, 1, 7 + static_cast<unsigned>(n), signal);
      const auto out = run_score_test(d.xv(), d.yv(), std::nullopt, false);
      ASSERT_TRUE(out.has_value());
      const double r2 = out->statistic / (static_cast<double>(n) * static_cast<double>(n));
      const double want = incomplete_beta((static_cast<double>(n) - 2.0) / 2.0, 0.5, 1.0 - r2);
      if (!(want > 1e-200)) continue;
      EXPECT_NEAR(out->pvalue, want, 1e-9 * want) << "n " << n << " signal " << signal;
    }
  }
}

TEST(ScoreRoute, EveryRouteGivesTheTailOfTheNByNForm) {
  // The n x n form's eigenvalues, inverted on their own, against the call: without weights
  // (the spectrum of the predictors' cross-product), and with weights on both sides of the
  // switch from the grouped spectrum to the determinant lemma (300 x 60 and 600 x 20),
  // with one row far heavier than the rest.
  struct Case {
    std::uint64_t n, p;
    double signal;
    bool weighted;
    double heavy;  // the weight of row 3, times
  } cases[] = {
      {40, 3, 0.3, false, 1.0},   {25, 40, 0.2, false, 1.0}, {60, 18, 0.15, true, 1.0},
      {60, 19, 0.15, true, 1.0},  {30, 1, 0.0, true, 50.0},  {30, 1, 0.8, true, 50.0},
      {50, 4, 0.2, true, 1e4},    {30, 29, 0.3, true, 1.0},  {25, 40, 0.2, true, 1.0},
      // p = n: the n x n side, less the constant's own eigenvalue.
      {30, 30, 0.3, false, 1.0},  {30, 30, 1.0, false, 1.0},
      // A cross-product of order 300, its eigenvalues from the reduction on the pool.
      {320, 300, 0.2, false, 1.0},
      // Distinct weights on either side of the switch: a spectrum of order 300, the lemma.
      {300, 60, 0.15, true, 1.0}, {600, 20, 0.15, true, 1.0},
  };
  for (const Case& k : cases) {
    testing::Design d = design(k.n, k.p, 21 + static_cast<unsigned>(k.n + k.p), k.signal);
    for (std::size_t i = 0; i < k.n; i += 9) d.w[i] = 0.5 * d.w[i];
    d.w[3] *= k.heavy;
    const std::optional<Vec> w = testing::unit_weights(d, k.weighted);
    const auto out =
        run_score_test(d.xv(), d.yv(), w ? std::optional<VecView>(VecView::of(*w)) : std::nullopt, false);
    ASSERT_TRUE(out.has_value());
    const NullForm f = null_form(d, w, out->statistic);
    const double want = detail::form_upper_tail(detail::SpectrumForm(f.eigenvalues)).p;
    EXPECT_NEAR(out->pvalue, want, 1e-9 * want) << "n " << k.n << " p " << k.p;
    EXPECT_GT(out->pvalue, 0.0);
  }
}

TEST(ScoreRoute, EveryRepresentationGivesTheTailOfTheNByNForm) {
  // The grouped spectrum and the determinant lemma against the n x n form's eigenvalues, on
  // a scan of τ from p near 1 to past the largest statistic: few distinct weights (groups
  // larger than p + 1, and a group of one row), lognormal weights, one weight 50. The
  // lemma's upper domain end was once found to a part in a thousand only, so that a strong
  // signal's saddle point lay outside it and p was 1; past the largest statistic a root
  // made of rounding stood for the end, with p = 1 again.
  struct Case {
    const char* name;
    Eigen::Index n, p;
    std::vector<double> weights;  // cycled over the rows; empty: lognormal
  } cases[] = {
      {"weights 0.5, 1, 5", 90, 2, {0.5, 1.0, 5.0}},
      {"one row apart", 60, 3, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0}},
      {"lognormal", 80, 3, {}},
      {"one weight 50", 70, 1, {}},
      // Orders above 256, whose eigenvalues come from the reduction on the pool.
      {"lognormal, order 320", 320, 3, {}},
      {"weights 0.5, 1, 5, order 273", 300, 90, {0.5, 1.0, 5.0}},
  };
  for (const Case& k : cases) {
    testing::Design d =
        design(static_cast<std::uint64_t>(k.n), static_cast<std::uint64_t>(k.p), 31);
    std::mt19937_64 gen(5);
    std::lognormal_distribution<double> lognormal(0.0, 1.0);
    for (Eigen::Index i = 0; i < k.n; ++i) {
      const auto at = static_cast<std::size_t>(i);
      d.w[at] = k.weights.empty() ? lognormal(gen) : k.weights[at % k.weights.size()];
      if (k.p == 1) d.w[at] = i == 4 ? 50.0 : 1.0;
    }
    const std::optional<Vec> w = testing::unit_weights(d, true);
    ASSERT_TRUE(w.has_value());
    const NullForm f0 = null_form(d, w, 1.0);
    // T runs from near 0 past its largest value, n λmax(A, B) <= n ||G||² / min w.
    const double top = static_cast<double>(k.n) * f0.g.squaredNorm() / f0.w.minCoeff();
    double previous = 1.0;
    // (Coarser on the large designs, whose every point takes a lemma of order p + 1.)
    for (double share = 1e-5; share < 2.0; share *= k.n > 256 ? 4.0 : 1.3) {
      const NullForm f = null_form(d, w, share * top);
      const double exact = detail::form_upper_tail(detail::SpectrumForm(f.eigenvalues)).p;
      const double sw = testing::row_order_sum(f.w);
      const std::optional<detail::SpectrumForm> grouped =
          detail::grouped_spectrum(f.g, f.w, sw, detail::weight_groups(f.w), f.tau);
      ASSERT_TRUE(grouped.has_value());
      const detail::FormTail by_groups = detail::form_upper_tail(*grouped);
      const detail::FormTail by_lemma =
          detail::form_upper_tail(detail::LowRankForm(f.g, f.w, sw, f.tau));
      const std::string where = std::string(k.name) + " share " + std::to_string(share);
      EXPECT_TRUE(by_groups.exact && by_lemma.exact) << where;
      if (exact > 1e-280) {
        EXPECT_NEAR(by_groups.p, exact, 1e-9 * exact) << where;
        EXPECT_NEAR(by_lemma.p, exact, 1e-9 * exact) << where;
      } else {
        EXPECT_LE(by_groups.p, 1e-270) << where;
        EXPECT_LE(by_lemma.p, 1e-270) << where;
      }
      EXPECT_LE(by_lemma.p, previous) << where;
      previous = by_lemma.p;
    }
    EXPECT_LE(previous, 1e-300) << k.name;
  }
}

// Which representation of the weighted form a call takes, seen through the test seam.
std::string route_of(const testing::Design& d, const Vec& w) {
  static std::string seen;
  struct Seam {
    Seam() {
      detail::score_tail_for_tests = [](const detail::QuadraticForm& form) {
        seen = dynamic_cast<const detail::LowRankForm*>(&form) ? "lemma" : "spectrum";
        return detail::FormTail{0.5, true};
      };
    }
    ~Seam() { detail::score_tail_for_tests = nullptr; }
  } seam;
  seen = "none";
  const auto out = run_score_test(d.xv(), d.yv(), VecView::of(w), false);
  EXPECT_TRUE(out.has_value());
  return seen;
}

TEST(ScoreRoute, EachDesignTakesTheCheaperRoute) {
  // The grouped spectrum of order N serves while N³ < 24 (2 n m² + m³), m = p + 1, and
  // always up to N = 256; else the determinant lemma. Designs a few percent either side of
  // the switch: distinct weights (N = n), a few distinct values cycled over the rows
  // (N = values · m), and one predictor at N = 256 and 258.
  struct Case {
    std::uint64_t n, p;
    int values;  // distinct weights cycled over the rows; 0: every weight distinct
    const char* route;
  } cases[] = {
      {420, 60, 0, "spectrum"},   {450, 60, 0, "lemma"},   {3000, 60, 13, "spectrum"},
      {3000, 60, 14, "lemma"},    {2000, 1, 128, "spectrum"}, {2000, 1, 129, "lemma"},
  };
  for (const Case& c : cases) {
    const testing::Design d = design(c.n, c.p, 41, 0.0);
    Vec w(static_cast<Eigen::Index>(c.n));
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::size_t values = static_cast<std::size_t>(c.values);
      w[static_cast<Eigen::Index>(i)] =
          values == 0 ? d.w[i] : 1.0 + 0.25 * static_cast<double>(i % values);
    }
    w *= static_cast<double>(c.n) / testing::row_order_sum(w);
    EXPECT_EQ(route_of(d, w), c.route) << c.n << " x " << c.p << ", " << c.values << " values";
  }
}

TEST(ScoreRoute, AGroupOfAtMostPPlusOneRowsEntersTheDenseFormAsItsRows) {
  // Groups of p + 1 rows (m) and fewer take no factorisation: the dense form is then
  // U U' - τ diag(w) on the rows in the groups' order, U = [G, sqrt(τ/Σw) w], and its
  // eigenvalues are the grouped spectrum's to the bit. Here 4 rows of weight 2 (exactly m),
  // 3 of weight 0.5 and 13 of distinct weights.
  const Eigen::Index n = 20, p = 3, m = p + 1;
  const Mat g = testing::normal_matrix(n, p, 43);
  Vec w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = i % 5 == 0 ? 2.0 : i % 7 == 1 ? 0.5 : 1.0 + 0.01 * i;
  const double sw = testing::row_order_sum(w), tau = 0.7, f = std::sqrt(tau / sw);
  const detail::WeightGroups groups = detail::weight_groups(w);
  ASSERT_EQ(detail::grouped_order(groups, m), n);
  Mat u(n, m);
  Vec row_weight(n);
  for (Eigen::Index a = 0; a < n; ++a) {
    const Eigen::Index i = groups.rows[static_cast<std::size_t>(a)];
    u.row(a).head(p) = g.row(i);
    u(a, p) = f * w[i];
    row_weight[a] = w[i];
  }
  Mat dense = gram_of_rows(MatView::of(u), Par::Parallel);
  for (Eigen::Index a = 0; a < n; ++a) dense(a, a) = dense(a, a) - tau * row_weight[a];
  const std::optional<Vec> values = symmetric_eigenvalues_by_order(std::move(dense));
  const std::optional<detail::SpectrumForm> grouped =
      detail::grouped_spectrum(g, w, sw, groups, tau);
  ASSERT_TRUE(values && grouped);
  const detail::SpectrumForm want(*values);
  const double s = 0.3 * want.domain_end(1);
  for (const double t : {0.0, 0.2, 3.0}) {
    const std::optional<detail::Cx> a = grouped->cgf(1, detail::Cx{s, t * s}),
                                    b = want.cgf(1, detail::Cx{s, t * s});
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same_bits(a->re, b->re) && same_bits(a->im, b->im)) << t;
  }
}

TEST(ScoreRoute, OnlyPositiveWeightsSpanningWidelyTakeTheDoubleDoubleSums) {
  // Rows of weight 0 lose nothing to a float sum: they leave ordinary weights on the
  // plain sums (their bits and cost).
  struct Case {
    std::vector<double> w;
    bool wide;
  } cases[] = {{{1.0, 0.0, 2.0}, false},         {{1.0, 1e-7, 0.0}, false},
               {{1.0, 1e-8, 0.0}, true},         {{0.0, 0.0}, false},
               {{3.0, 3.0 * 0x1p-24, 1.0}, false}, {{3.0, 0x1p-24, 1.0}, true}};
  for (const Case& c : cases)
    EXPECT_EQ(detail::weights_span_wide(VecView::contiguous(c.w.data(), c.w.size())), c.wide)
        << c.w[0] << " " << c.w[1];
}

TEST(ScoreRoute, ABoundInPlaceOfTheTailIsReported) {
  // No known input makes the inversion miss its error bound, so a stand-in answers for it.
  struct Seam {
    Seam() {
      detail::score_tail_for_tests = [](const detail::QuadraticForm&) {
        return detail::FormTail{3e-7, false};
      };
    }
    ~Seam() { detail::score_tail_for_tests = nullptr; }
  };
  const testing::Design d = design(40, 3, 8, 0.5);
  ConfirmatoryTestOpts o;
  o.args.method = TestMethod::Score;
  for (const bool weighted : {false, true}) {
    const ConfirmatoryData data{d.xv(), d.yv(), 1, d.wv(weighted)};
    const auto plain = run_pls1_confirmatory_test(data, o, false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->pvalue_is_bound);
    const Seam seam;
    const auto bound = run_pls1_confirmatory_test(data, o, false);
    ASSERT_TRUE(bound.has_value());
    EXPECT_TRUE(bound->pvalue_is_bound) << weighted;
    EXPECT_EQ(bound->pvalue, 3e-7) << weighted;
  }
}

TEST(ScoreRoute, WeightsOfOneGiveTheUnweightedTail) {
  // Weights within 1e-12 of each other count as none (the same bits); weights 1 ± 1e-9 take
  // the weighted form, whose tail is within rounding of the unweighted one.
  testing::Design d = design(60, 20, 5, 2.0);
  const auto plain = run_score_test(d.xv(), d.yv(), std::nullopt, false);
  Vec near(60);
  for (Eigen::Index i = 0; i < 60; ++i) near[i] = 1.0 + 1e-9 * ((i % 7) - 3.0);
  const auto weighted = run_score_test(d.xv(), d.yv(), VecView::of(near), false);
  ASSERT_TRUE(plain.has_value() && weighted.has_value());
  EXPECT_NEAR(weighted->pvalue, plain->pvalue, 1e-7 * plain->pvalue);
  EXPECT_LT(plain->pvalue, 1e-3);
}

TEST(ScoreRoute, SeedAndKDoNotMatter) {
  const testing::Design d = design(30, 6, 2);
  ConfirmatoryTestOpts o;
  o.args.method = TestMethod::Score;
  o.seed = 1;
  const auto a = run_pls1_confirmatory_test({d.xv(), d.yv(), 1, std::nullopt}, o, false);
  o.seed = 99;
  const auto b = run_pls1_confirmatory_test({d.xv(), d.yv(), 4, std::nullopt}, o, false);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(same_bits(a->pvalue, b->pvalue));
  EXPECT_TRUE(same_bits(a->statistic, b->statistic));
  EXPECT_EQ(a->test_method, "score");
  EXPECT_FALSE(a->n_perm.has_value() || a->n_splits.has_value());
}

TEST(ScoreRoute, Failures) {
  // Centring a column that spans -1e308 .. 1e308 overflows.
  testing::Design wild = design(12, 3, 4);
  for (std::size_t i = 0; i < 12; ++i) wild.x[i * 3 + 1] = i == 3 ? 1e308 : -1e308;
  const auto overflow = run_score_test(wild.xv(), wild.yv(), std::nullopt, false);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(error_text(overflow.error()), "non_finite_input: non-finite values in input");

  // Pre-standardised data are taken as given: a statistic that overflows a float64 is
  // refused with its cause (it once left the eigensolver with an overflowing form).
  testing::Design huge = design(12, 3, 4);
  for (double& v : huge.x) v *= 1e160;
  const auto big = run_score_test(huge.xv(), huge.yv(), std::nullopt, true);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(error_text(big.error()),
            "invalid_input: invalid input: score test: the statistic \u2016X'Dy\u2016\u00b2 of "
            "pre-standardised data overflows a float64 at the scale of X and y; rescale them, or "
            "pass pre_standardized=false");
}

TEST(ScoreRoute, TwoRowsOfPositiveWeightGiveOne) {
  // Every response gives the same T: P = 1, with equal or unequal weights, and a third row
  // of weight 0, whatever the rounding of a form at its largest statistic says.
  const testing::Design d = design(3, 4, 11, 1.0);
  const std::vector<std::vector<double>> cases{{1.0, 1.0, 0.0}, {0.5, 1.5, 0.0}, {1.9, 0.1, 0.0}};
  for (const std::vector<double>& w : cases) {
    for (const bool pre : {false, true}) {
      const auto two = run_score_test(MatView::row_major(d.x.data(), 2, 4),
                                      VecView::contiguous(d.y.data(), 2),
                                      VecView::contiguous(w.data(), 2), pre);
      const auto three = run_score_test(d.xv(), d.yv(), VecView::contiguous(w.data(), 3), pre);
      ASSERT_TRUE(two.has_value() && three.has_value());
      EXPECT_EQ(two->pvalue, 1.0) << w[1] << pre;
      EXPECT_EQ(three->pvalue, 1.0) << w[1] << pre;
    }
  }
}

}  // namespace
}  // namespace vexlor::core
