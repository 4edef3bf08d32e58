// The two k searches at the core: where the diagnostic's seed comes from in the
// master stream, and the refusals that callers other than the binding driver
// meet.

#include "vexlor/core/find_k.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "confirmatory_design.hpp"
#include "test_util.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/sequential.hpp"

namespace vexlor::core {
namespace {

using testing::error_text;
using testing::same_bits;

using testing::Design;

// Wraps the shared design builder with its fourth argument fixed at 1.5.
Design design(std::uint64_t n, std::uint64_t p, unsigned seed) {
  return testing::design(n, p, seed, 1.5);
}

// The diagnostic's seed is the next draw after the cross-validation's shuffle,
// and the stream's first draw under bic, which draws nothing.
TEST(FindKOptimal, TheDiagnosticIsSeededByTheDrawAfterTheSelectorsDraws) {
  const Design d = design(60, 5, 4);
  // For each selector the expected k_star is recomputed from a stream seeded like the driver's.
  // The next draw of that stream then seeds the sequential tests, so equal p-values show where the
  // driver took its diagnostic seed.
  for (KSelector selector : {KSelector::R2Se, KSelector::R2Max, KSelector::Bic}) {
    SCOPED_TRACE(std::string(k_selector_name(selector)));
    FindKOptimalOpts opts;
    opts.selector = selector;
    opts.diagnostic = TestMethod::SplitExact;
    opts.n_perm = 19;
    opts.n_splits = 4;
    opts.seed = 31;
    const auto out = find_k_optimal(d.xv(), d.yv(), 4, std::nullopt, std::nullopt, opts);
    ASSERT_TRUE(out) << error_text(out.error());
    ASSERT_GE(out->k_star, 1u);

    // Under bic nothing is drawn before the seed, so the seed is this stream's first draw.
    ChaCha8Stream master = stream_from_u64(31);
    std::uint64_t k_star = 0;
    if (selector == KSelector::Bic) {
      // 60.0 matches the 60 rows of the design.
      k_star = score_bic(d.xv(), d.yv(), 4, std::nullopt, 60.0, std::nullopt)->k_star;
    } else {
      // Five folds here. R2Se selects the one-standard-error rule and R2Max the maximum.
      k_star =
          find_k_cv(
              d.xv(), d.yv(), 4, 5, selector == KSelector::R2Se, std::nullopt, std::nullopt, master)
              ->k_star;
    }
    ASSERT_EQ(out->k_star, k_star);
    SequentialTestSpec spec;
    // Drawn only after find_k_cv has consumed its shuffle draws from master.
    spec.seed = master.next_u64();
    spec.method = SequentialMethod::SplitExact;
    spec.n_perm = 19;
    spec.n_splits = 4;
    spec.test_all = true;
    const auto tests = run_sequential_tests(d.xv(), d.yv(), k_star, std::nullopt, 60.0, spec);
    ASSERT_TRUE(tests);
    ASSERT_TRUE(out->pvalues);
    EXPECT_TRUE(same_bits(*out->pvalues, tests->pvalues));
    EXPECT_EQ(out->diagnostic, "split_exact");
  }
}

TEST(FindKSequence, MethodRefusalsOfTheCore) {
  const Design d = design(30, 4, 1);
  struct Case {
    const char* what;
    TestMethod method;
    std::uint64_t n_perm, n_splits;
    bool force;
    std::string error;
  };
  // Score is refused on the method alone. For auto, each case fixes one more option than the one
  // before it, which shows the order of checks: n_splits, then n_perm, then force.
  const std::vector<Case> cases = {
      {"score",
       TestMethod::Score,
       10,
       5,
       false,
       "invalid_argument: invalid argument: test_method='score' has no sequential variant"},
      {"auto: n_splits before n_perm and force",
       TestMethod::Auto,
       0,
       1,
       true,
       "invalid_argument: invalid argument: n_splits must be \u2265 2, got 1"},
      {"auto: n_perm before force",
       TestMethod::Auto,
       0,
       2,
       true,
       "invalid_argument: invalid argument: n_perm must be \u2265 1, got 0"},
      {"auto: force",
       TestMethod::Auto,
       1,
       2,
       true,
       "invalid_argument: invalid argument: force applies to test_method='split_nb' only, not "
       "'auto'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FindKSequenceOpts opts;
    opts.seed = 1;
    opts.test_method = c.method;
    opts.n_perm = c.n_perm;
    opts.n_splits = c.n_splits;
    opts.force = c.force;
    const auto out = find_k_sequence(d.xv(), d.yv(), 2, std::nullopt, std::nullopt, opts);
    ASSERT_FALSE(out);
    EXPECT_EQ(error_text(out.error()), c.error);
  }
}

}  // namespace
}  // namespace vexlor::core
