// The sequential component tests: the stop rule, the draw order and the
// deflation (replayed with the confirmatory test itself), the resolution of the
// method by the gates, layouts of pre-standardised data, and the errors.

#include "vexlor/core/sequential.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "confirmatory_design.hpp"
#include "sequential/stop_rule.hpp"
#include "test_util.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::error_text;
using testing::same_bits;

// A quiet NaN stands for a p-value that can neither reject nor stop the rule, and it also fills
// every slot that was never tested.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::Design;

// The routes' design with a strong first column; every fifth weight is 0 when
// zero_weights is set.
Design design(std::uint64_t n, std::uint64_t p, unsigned seed, bool zero_weights = false) {
  Design d = testing::design(n, p, seed, 1.5);
  if (zero_weights) {
    // Rows 0, 5, 10 and so on get weight 0, so a 48-row design has 10 zero-weight rows.
    for (std::size_t i = 0; i < n; i += 5) d.w[i] = 0.0;
  }
  return d;
}

TEST(SequentialStopRule, RejectsBelowAlphaAndStopsAtOrAboveIt) {
  struct Case {
    const char* what;
    std::vector<double> p;  // p-values offered in order until the rule stops
    double alpha;
    bool test_all;
    std::size_t tested;
    bool rejected;
    std::uint64_t k_star;
  };
  // Worked case: with alpha 0.05, the p-value 0.01 rejects and sets k_star to 1. Then 0.30 is at
  // or above alpha, so the rule stops after 2 tests. In the NaN row, the NaN is skipped, 0.02
  // moves k_star to 3 and 0.40 stops at the fourth. k_star is the 1-based index of the last
  // rejection.
  const std::vector<Case> cases = {
      {"stops after the first p >= alpha", {0.01, 0.30, 0.01}, 0.05, false, 2, true, 1},
      {"test-all goes on past a non-rejection", {0.30, 0.01, 0.50}, 0.05, true, 3, true, 2},
      {"NaN neither rejects nor stops", {0.01, kNaN, 0.02, 0.40, 0.01}, 0.05, false, 4, true, 3},
      {"p equal to alpha is no rejection", {0.05, 0.01}, 0.05, false, 1, false, 0},
      {"only NaN: every component tested", {kNaN, kNaN, kNaN}, 0.05, false, 3, false, 0},
      {"alpha 1 rejects every p below 1", {0.999, 1.0, 0.2}, 1.0, false, 2, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequentialTestOutcome out;
    // Every slot is pre-filled with NaN, so slots the loop never reaches can be checked against
    // NaN bits below.
    out.pvalues = Vec::Constant(Eigen::Index(c.p.size()), kNaN);
    std::size_t tested = 0;
    bool go_on = true;
    while (go_on && tested < c.p.size()) {
      // Components are numbered from 1. The loop continues only while record_component returns
      // true and offered p-values remain.
      go_on = detail::record_component(out, tested + 1, c.p[tested], c.alpha, c.test_all);
      ++tested;
    }
    EXPECT_EQ(tested, c.tested);
    EXPECT_EQ(out.rejected, c.rejected);
    EXPECT_EQ(out.k_star, c.k_star);
    for (std::size_t j = 0; j < c.p.size(); ++j) {
      // same_bits compares bit patterns, so a NaN slot matches a NaN expectation where == would
      // fail.
      EXPECT_TRUE(same_bits(out.pvalues[Eigen::Index(j)], j < tested ? c.p[j] : kNaN)) << j;
    }
  }
}

// The p-values run_sequential_tests must give, computed step by step: the
// master stream's draws 2j - 1 (discarded) and 2j (component j's seed), and
// component j's data X_std - f T P', y_std - f T Q of a fit with j - 1
// components, f = 1/sqrt(w) (0 for a weight of 0).
std::vector<double> replay(const MatView& x,
                           const VecView& y,
                           std::uint64_t k_max,
                           const std::optional<VecView>& w,
                           const SequentialTestSpec& spec,
                           const TestMethodArgs& args) {
  // spec.seed must be set, since it is dereferenced. One master stream feeds every component in
  // order.
  ChaCha8Stream master = stream_from_u64(*spec.seed);
  // X and y are standardized once. Every later fit and test reads them as pre-standardized data.
  const Mat xs = standardize_weighted(x, w).xs;
  const Vec ys = standardize1_weighted(y, w).ys;
  std::vector<double> p;
  for (std::uint64_t j = 1; j <= k_max; ++j) {
    Mat xj = xs;
    Vec yj = ys;
    // Component 1 is tested on the standardized data as is. From component 2 on, the data is
    // deflated first.
    if (j > 1) {
      const FitOpts fo{
          .keep = spec.keep, .pre_standardized = true, .strict = false, .sequential = false};
      // Each step refits j - 1 components from scratch on the full standardized data rather than
      // deflating step by step. strict is off so that the fit does not fail here.
      const Pls1Model fit = *pls1_fit_model(MatView::of(xs), VecView::of(ys), j - 1, w, fo);
      const Mat tp = matmul(MatView::of(fit.T), transposed(MatView::of(fit.P)), Par::Sequential);
      const Vec tq = matvec(MatView::of(fit.T), VecView::of(fit.Q), Par::Sequential);
      for (Eigen::Index i = 0; i < xj.rows(); ++i) {
        // A weight of 4 gives f = 0.5. A weight of 0 gives f = 0, which leaves that row
        // undeflated. Without weights, f is 1.
        const double f = !fit.weights            ? 1.0
                         : (*fit.weights)[i] > 0 ? 1.0 / std::sqrt((*fit.weights)[i])
                                                 : 0.0;
        xj.row(i) -= f * tp.row(i);
        yj[i] -= f * tq[i];
      }
    }
    // The first draw of each pair is thrown away but must still be drawn, or every later seed
    // would shift.
    master.next_u64();
    ConfirmatoryTestOpts opts;
    opts.seed = master.next_u64();
    opts.keep = spec.keep;
    opts.args = args;
    opts.pre_standardized = true;
    // Each confirmatory test covers a single component on the deflated data, with the original
    // weights passed along.
    const ConfirmatoryData data{MatView::of(xj), VecView::of(yj), 1, w};
    p.push_back(run_pls1_confirmatory_test(data, opts, true)->pvalue);
  }
  return p;
}

TEST(SequentialTests, EachComponentIsTestedOnItsDeflatedDataWithTheSecondOfTwoDraws) {
  struct Case {
    const char* what;
    bool weighted;
    std::optional<std::uint64_t> keep;
  };
  for (const Case& c : {Case{"unweighted", false, std::nullopt},
                        Case{"weights with zeros", true, std::nullopt},
                        Case{"sparse and weighted", true, 3}}) {
    SCOPED_TRACE(c.what);
    // Zero weights are always built into the design. c.weighted only decides whether they are
    // passed on.
    const Design d = design(48, 6, 11, true);
    // prepare_weights supplies both the weight vector and the n_eff that run_sequential_tests
    // expects.
    const PreparedWeights pw = *prepare_weights(d.wv(c.weighted), d.n);
    const std::optional<Vec>& w = pw.weights;
    SequentialTestSpec spec;
    spec.seed = 2024;
    spec.keep = c.keep;
    spec.method = SequentialMethod::SplitExact;
    spec.n_perm = 19;
    spec.n_splits = 4;
    // test_all keeps the sequence going past non-rejections, so all three p-values exist to
    // compare.
    spec.test_all = true;
    const auto out = run_sequential_tests(d.xv(), d.yv(), 3, view_of(w), pw.n_eff, spec);
    ASSERT_TRUE(out) << error_text(out.error());

    // These arguments mirror the spec's method, n_perm and n_splits for the replay.
    const TestMethodArgs args{.method = TestMethod::SplitExact, .n_perm = 19, .n_splits = 4};
    const std::vector<double> want = replay(d.xv(), d.yv(), 3, view_of(w), spec, args);
    ASSERT_EQ(out->pvalues.size(), 3);
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_TRUE(same_bits(out->pvalues[Eigen::Index(j)], want[j])) << j;
    EXPECT_EQ(out->seed, 2024u);
    EXPECT_EQ(out->test_method, "split_exact");
    EXPECT_FALSE(out->stable_rank);
  }
}

TEST(SequentialTests, PreStandardizedDataInAnyLayoutGiveTheSameBits) {
  const Design d = design(40, 5, 3);
  const Mat xs = standardize_weighted(d.xv(), std::nullopt).xs;
  const Vec ys = standardize1_weighted(d.yv(), std::nullopt).ys;
  SequentialTestSpec spec;
  spec.seed = 5;
  spec.method = SequentialMethod::SplitExact;
  spec.n_perm = 19;
  spec.n_splits = 3;
  spec.test_all = true;
  const auto raw = run_sequential_tests(d.xv(), d.yv(), 2, std::nullopt, 40.0, spec);
  ASSERT_TRUE(raw) << error_text(raw.error());

  spec.pre_standardized = true;
  // The buffer holds 2 · 40 · 5 = 400 doubles. Each layout from layouts_in views the same
  // standardized values through this storage.
  std::vector<double> buf(2 * 40 * 5);
  for (const testing::NamedView& l : testing::layouts_in(buf, 40, 5)) {
    SCOPED_TRACE(l.name);
    for (std::size_t i = 0; i < 40; ++i)
      for (std::size_t j = 0; j < 5; ++j)
        testing::element_of(buf, l.v, i, j) = xs(Eigen::Index(i), Eigen::Index(j));
    const auto pre = run_sequential_tests(l.v, VecView::of(ys), 2, std::nullopt, 40.0, spec);
    ASSERT_TRUE(pre) << error_text(pre.error());
    // Matching the raw run bit for bit means internal standardization and pre-standardized input
    // lead to identical tests.
    EXPECT_TRUE(same_bits(pre->pvalues, raw->pvalues));
  }
}

TEST(SequentialTests, TheGatesResolveTheMethodOnceBeforeTheFirstComponent) {
  struct Case {
    const char* what;
    std::uint64_t n, p;
    SequentialMethod method;
    bool force;
    const char* runs;
    bool stable_rank;
    TestMethodArgs replayed;  // what each component's test must have been
  };
  // A blocked split_nb falls back to split_exact with 1000 permutations, ignoring the spec's 9.
  // The auto fallbacks keep n_perm 9. stable_rank is expected only where split_nb was requested or
  // chosen, never for the auto fallbacks or e.
  const std::vector<Case> cases = {
      {"split_nb blocked by p < 5 runs split_exact with 1000 permutations",
       40,
       4,
       SequentialMethod::SplitNb,
       false,
       "split_exact",
       true,
       {.method = TestMethod::SplitExact, .n_perm = 1000, .n_splits = 7}},
      {"forced split_nb",
       40,
       4,
       SequentialMethod::SplitNb,
       true,
       "split_nb",
       true,
       {.method = TestMethod::SplitNb, .force = true, .n_splits = 7}},
      {"auto with p < 5",
       300,
       4,
       SequentialMethod::Auto,
       false,
       "split_exact",
       false,
       {.method = TestMethod::SplitExact, .n_perm = 9, .n_splits = 7}},
      {"auto with n_eff < 250",
       100,
       6,
       SequentialMethod::Auto,
       false,
       "split_exact",
       false,
       {.method = TestMethod::SplitExact, .n_perm = 9, .n_splits = 7}},
      {"auto on a well-spread design",
       300,
       6,
       SequentialMethod::Auto,
       false,
       "split_nb",
       true,
       {.method = TestMethod::SplitNb, .n_splits = 7}},
      {"e, with no gate", 40, 4, SequentialMethod::E, false, "e", false, {.method = TestMethod::E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Design d = design(c.n, c.p, 7);
    SequentialTestSpec spec;
    spec.seed = 99;
    spec.method = c.method;
    spec.force = c.force;
    spec.n_perm = 9;
    spec.n_splits = 7;
    spec.test_all = true;
    // n_eff is passed as n, so the n = 100 case sits under the 250 threshold.
    const auto out = run_sequential_tests(d.xv(), d.yv(), 2, std::nullopt, double(c.n), spec);
    ASSERT_TRUE(out) << error_text(out.error());
    EXPECT_EQ(out->test_method, c.runs);
    EXPECT_EQ(out->stable_rank.has_value(), c.stable_rank);
    // Replaying both components with the resolved arguments checks that the method was fixed once
    // and reused for component 2.
    const std::vector<double> want = replay(d.xv(), d.yv(), 2, std::nullopt, spec, c.replayed);
    for (std::size_t j = 0; j < 2; ++j)
      EXPECT_TRUE(same_bits(out->pvalues[Eigen::Index(j)], want[j])) << j;
  }
}

TEST(SequentialTests, ErrorsEndTheSequence) {
  const Design d6 = design(6, 3, 1);
  const Design d5 = design(5, 3, 1);
  Design bad = design(30, 3, 1);
  // A single infinite entry in X is enough for the first test to report non-finite input.
  bad.x[4] = std::numeric_limits<double>::infinity();
  const Design ok = design(30, 3, 1);
  // This is the exact text expected when raw_perm is refused for n = 5.
  const std::string raw_perm_n5 =
      "invalid_argument: invalid argument: test_method='raw_perm' uses 5-fold CV and needs n > 5 "
      "(got n=5): with n_folds >= n every validation fold is a single row, so the pooled CV "
      "R\u00b2 "
      "is undefined";
  struct Case {
    const char* what;
    const Design* d;
    std::uint64_t k_max;
    SequentialMethod method;
    std::uint64_t n_splits;
    std::string error;
  };
  // Each case must fail, and its full error text must match. k_max 4 exceeds the 3 columns, so
  // that case is rejected before any test runs.
  const std::vector<Case> cases = {
      {"k_max above p",
       &ok,
       4,
       SequentialMethod::RawPerm,
       5,
       "k_exceeds_max: k=4 exceeds maximum 3"},
      {"raw_perm with n = 5", &d5, 1, SequentialMethod::RawPerm, 5, raw_perm_n5},
      {"a count error of the first test",
       &ok,
       2,
       SequentialMethod::SplitExact,
       1,
       "invalid_argument: invalid argument: n_splits must be \u2265 2, got 1"},
      {"non-finite X, found by the first test",
       &bad,
       2,
       SequentialMethod::SplitNb,
       5,
       "non_finite_input: non-finite values in input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequentialTestSpec spec;
    spec.seed = 1;
    spec.method = c.method;
    spec.n_perm = 9;
    spec.n_splits = c.n_splits;
    const auto out =
        run_sequential_tests(c.d->xv(), c.d->yv(), c.k_max, std::nullopt, double(c.d->n), spec);
    ASSERT_FALSE(out);
    EXPECT_EQ(error_text(out.error()), c.error);
  }
  // n = 6 passes raw_perm's own check; what follows is the test's affair.
  SequentialTestSpec spec;
  spec.seed = 1;
  spec.method = SequentialMethod::RawPerm;
  spec.n_perm = 9;
  // With n = 6 the call may succeed or fail. If it fails, the error must come from the test
  // itself, not from raw_perm's n > 5 check.
  const auto six = run_sequential_tests(d6.xv(), d6.yv(), 1, std::nullopt, 6.0, spec);
  if (!six) {
    EXPECT_EQ(six.error().message().find("uses 5-fold CV"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexlor::core
