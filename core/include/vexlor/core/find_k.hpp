#pragma once
// The two searches for the number of PLS1 components, k_star in 1..k_max.
//
// find_k_optimal scores k by cross-validated R² (selectors r2_se, the
// one-standard-error rule, and r2_max, the best mean) or by the BIC of the
// full-data fit (selector bic). With a diagnostic it also tests components
// 1..k_star with the sequential tests, every one whatever the p-values before
// it, at alpha 0.05, and reports their p-values. Draw order of the master
// stream: the cross-validation's row shuffle (nothing for bic, nothing when no
// first component exists), then one next_u64 that seeds the diagnostic.
//
// find_k_sequence tests the components one after another and stops at the
// first that is not significant; k_star is the last rejected component, 0 when
// none.
//
// Both return the same output for a seed whatever VEXLOR_NUM_THREADS and
// VEXLOR_MEMORY_BUDGET say. The sparse entries check the keep and run the dense
// ones with it (a keep of p is the dense search). X, y and the weights are
// read, never written.

#include <cstdint>
#include <optional>
#include <string>

#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/test_method.hpp"

namespace vexlor::core {

enum class KSelector : std::uint8_t { R2Se = 0, R2Max = 1, Bic = 2 };

// "r2_se", "r2_max", "bic".
std::string_view k_selector_name(KSelector selector);

struct FindKOptimalOpts {
  KSelector selector = KSelector::R2Se;
  // Every method parses; auto and score are refused by find_k_optimal.
  std::optional<TestMethod> diagnostic;
  std::uint64_t n_folds = 5;  // the cross-validation only
  // The diagnostic only: raw_perm and split_exact read n_perm, split_nb and
  // split_exact n_splits, split_nb force.
  std::uint64_t n_perm = 1000;
  std::uint64_t n_splits = 50;
  bool force = false;
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  bool pre_standardized = false;      // the diagnostic's tests only
  bool verbose = false;               // the diagnostic's tests only
};

struct FindKOptimalOutput {
  std::uint64_t k_star = 0;
  std::string selector;
  std::optional<ScoreMap> cv_scores;      // r2_se and r2_max
  std::optional<ScoreMap> cv_scores_se;   // r2_se
  std::optional<ScoreMap> bic_scores;     // bic
  std::optional<Vec> pvalues;             // k_star entries, whenever a diagnostic was named
  std::optional<std::string> diagnostic;  // the method the diagnostic ran (or would run)
  std::uint64_t seed = 0;                 // the seed of the master stream actually used
  double n_eff = 0.0;
  std::optional<double> stable_rank;  // when a split_nb gate ran
};

// The checks of k_max against the p columns that both searches make after
// y's length: invalid_argument "k_max must be >= 1"; k_exceeds_max.
Status check_k_max(std::uint64_t k_max, std::uint64_t p);

// The diagnostic refusals of find_k_optimal (auto, score, raw_perm with n <=
// 5), from the options and the n rows alone. A front end may make them (and
// the fold count of cv_fold_count and check_cv_fold_count, for the selectors
// that cross-validate) before it copies the data.
Status check_find_k_optimal_opts(const FindKOptimalOpts& opts, std::uint64_t n);

// The tables of the diagnostic's tests (check_search_test_tables; nothing without a
// diagnostic), on n rows and p columns with the search's keep (none when it keeps every
// column) and weights (kept after the flatness rule); where they cannot be had, a count the
// tests would refuse (check_confirmatory_counts) is named instead. A front end may check them
// before it copies the data.
Status check_find_k_optimal_tables(const FindKOptimalOpts& opts,
                                   std::uint64_t n,
                                   std::uint64_t p,
                                   std::optional<std::uint64_t> keep,
                                   bool weighted);

// Errors, in order: dimension_mismatch (y length); invalid_argument "k_max
// must be >= 1"; k_exceeds_max (check_k_max); check_find_k_optimal_opts; the weight checks
// for k_max; check_find_k_optimal_tables (before any draw or fit, but named after the fold
// count and non_finite_input of X and y when those fail too); no OS
// entropy; then the errors of the cross-validation (its fold count first) or the BIC fit,
// and of the diagnostic's tests.
Result<FindKOptimalOutput> find_k_optimal(const MatView& x,
                                          const VecView& y,
                                          std::uint64_t k_max,
                                          std::optional<std::uint64_t> keep,
                                          const std::optional<VecView>& weights,
                                          const FindKOptimalOpts& opts);

// The keep checks (keep >= 1, keep <= p), before any other, then find_k_optimal.
Result<FindKOptimalOutput> sparse_find_k_optimal(const MatView& x,
                                                 const VecView& y,
                                                 std::uint64_t k_max,
                                                 std::uint64_t keep,
                                                 const std::optional<VecView>& weights,
                                                 const FindKOptimalOpts& opts);

struct FindKSequenceOpts {
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  double alpha = 0.05;                // NaN and values outside (0, 1) refused
  std::uint64_t n_perm = 1000;
  std::uint64_t n_splits = 50;
  bool force = false;
  bool pre_standardized = false;
  bool verbose = false;
  TestMethod test_method = TestMethod::Auto;
};

struct FindKSequenceOutput {
  std::optional<double> stable_rank;  // when a split_nb gate ran
  std::string test_method;            // the method run on the components
  Vec pvalues;                        // k_max entries; NaN where not tested
  std::uint64_t k_star = 0;           // the last component with p < alpha; 0 when none
  double alpha = 0.0;                 // as given
  std::uint64_t seed = 0;             // the seed of the master stream actually used
  double n_eff = 0.0;
};

// The checks of find_k_sequence that read only the options and the n rows
// (and p columns), each in its place below; a front end may make them before
// it copies the data. check_search_level: invalid_argument "alpha must be a
// number, got NaN", then "alpha must satisfy 0 < alpha < 1, got {}".
// check_find_k_sequence_opts: the method's refusals
// (score; for auto the split counts, then force; raw_perm with n <= 5).
// check_find_k_sequence_test_counts: the counts the first component's test
// judges after the data's values (those of check_confirmatory_counts, then
// check_confirmatory_split_rows).
Status check_search_level(double alpha);
Status check_find_k_sequence_opts(const FindKSequenceOpts& opts, std::uint64_t n);
Status check_find_k_sequence_test_counts(const FindKSequenceOpts& opts,
                                         std::uint64_t n,
                                         std::uint64_t p,
                                         std::uint64_t observed);

// The same for the sequential tests of test_method, with check_find_k_sequence_test_counts
// named first.
Status check_find_k_sequence_tables(const FindKSequenceOpts& opts,
                                    std::uint64_t n,
                                    std::uint64_t p,
                                    std::optional<std::uint64_t> keep,
                                    bool weighted);

// Errors, in order: dimension_mismatch (y length); invalid_argument "k_max
// must be >= 1"; k_exceeds_max; check_search_level; the weight checks for
// k_max; check_find_k_sequence_opts; check_find_k_sequence_tables (before any draw or
// fit, but named after non_finite_input of X and y when those fail too); then the errors of
// the sequential tests,
// among them every non-finite error of the first component's test, then
// check_find_k_sequence_test_counts.
Result<FindKSequenceOutput> find_k_sequence(const MatView& x,
                                            const VecView& y,
                                            std::uint64_t k_max,
                                            std::optional<std::uint64_t> keep,
                                            const std::optional<VecView>& weights,
                                            const FindKSequenceOpts& opts);

// The keep checks (keep >= 1, keep <= p), before any other, then find_k_sequence.
Result<FindKSequenceOutput> sparse_find_k_sequence(const MatView& x,
                                                   const VecView& y,
                                                   std::uint64_t k_max,
                                                   std::uint64_t keep,
                                                   const std::optional<VecView>& weights,
                                                   const FindKSequenceOpts& opts);

}  // namespace vexlor::core
