#pragma once
// Sequential tests of PLS1 components: component 1 is tested on the
// standardised data, component j > 1 on what is left after a fit of j - 1
// components has been taken out, each with a one-component confirmatory test.
//
// The test method is resolved once, on the caller's X, before anything is
// drawn (the split_nb gate, the automatic choice), and the same method then
// tests every component. Draw order of the master stream, which fixes every
// seeded result: two next_u64 per component, the first discarded and the
// second seeding that component's test, all on the calling thread. Each test
// runs its replicates in ordered parallel batches, so the outcome depends on
// the seed alone, never on the thread count or the memory budget.
//
// Stop rule: a component is rejected when p < alpha (strictly); without the
// test-all flag the sequence ends at the first p >= alpha. A NaN p-value is
// neither below nor at or above alpha: it neither rejects nor stops.
//
// X, y and the weights are read, never written; every component refits from
// the standardised data, nothing is carried from one component to the next.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/test_method.hpp"

namespace vexlor::core {

// The methods that have a sequential form (score has none). Auto resolves to
// split_nb or split_exact before the first component.
enum class SequentialMethod : std::uint8_t {
  RawPerm = 0,
  SplitNb = 1,
  SplitExact = 2,
  E = 3,
  Auto = 4,
};

// The sequential form of a test method; none for score.
std::optional<SequentialMethod> sequential_form(TestMethod method);

// The fold count of raw_perm's cross-validation inside a sequential test.
inline constexpr std::uint64_t kSequentialRawPermFolds = 5;

// raw_perm's cross-validation needs more rows than folds: invalid_argument
// "{subject}='raw_perm' uses 5-fold CV and needs n > 5 (got n={n}): ..." for
// n <= 5. subject names the argument that asked for raw_perm.
Status check_raw_perm_rows(std::string_view subject, std::uint64_t n);

struct SequentialTestSpec {
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  std::optional<std::uint64_t> keep;  // sparse keep of every fit and test
  SequentialMethod method = SequentialMethod::Auto;
  // Read by raw_perm, split_exact and auto.
  std::uint64_t n_perm = 1000;
  // Read by split_nb, split_exact and auto.
  std::uint64_t n_splits = 50;
  // Read by split_nb: run it even when its gate fires.
  bool force = false;
  double alpha = 0.05;
  bool test_all = false;  // test every component up to k_max whatever the p-values
  bool pre_standardized = false;
  bool verbose = false;  // passed on to the tests, which print nothing
};

struct SequentialTestOutcome {
  bool rejected = false;              // some component had p < alpha
  std::uint64_t k_star = 0;           // the last such component; 0 when none
  std::optional<double> stable_rank;  // from the split_nb gate, when one ran
  std::string test_method;            // the method after resolution, never "auto"
  Vec pvalues;                        // k_max entries; NaN for a component not tested
  std::uint64_t seed = 0;             // the seed of the master stream actually used
};

// Tests components 1..k_max of the model of x (n x p, any layout) and y.
// weights: unit-mean (from check_weights_for_k) or none; n_eff their
// effective sample size. Errors, in order: k_exceeds_max (k_max > p);
// invalid_argument for raw_perm with n <= 5; no OS entropy; then the first
// failing refit or component test (the p-values found so far are dropped).
Result<SequentialTestOutcome> run_sequential_tests(const MatView& x,
                                                   const VecView& y,
                                                   std::uint64_t k_max,
                                                   const std::optional<VecView>& weights,
                                                   double n_eff,
                                                   const SequentialTestSpec& spec);

}  // namespace vexlor::core
