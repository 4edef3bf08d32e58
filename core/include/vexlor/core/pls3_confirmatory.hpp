#pragma once
// The confirmatory test of the first two-block direction (k = 1 only): is the leading
// pair of directions of X and Y real? Over random splits, the direction fitted on the
// training rows is scored on the held-out rows by the correlation of the two blocks'
// scores. split_nb runs the corrected split t-test over those correlations; split_exact
// compares their mean Fisher z with the same statistic for row permutations of Y; auto
// chooses between them with the auto gate, and a blocked split_nb runs split_exact with
// 1000 permutations.
//
// Draw order of the master stream, which fixes every seeded result: the n_splits split
// sub-seeds, then (split_exact) the n_perm permutation sub-seeds; nothing else. Splits,
// columns and permutations run in ordered parallel collects, so the outcome depends on
// the seed alone, never on the thread count or the memory budget.
//
// The permutation table (n_perm orders of n rows) is held whole, outside the memory
// budget, in 32-bit indices where n allows; a count whose tables no memory can hold is
// refused before anything is drawn (check_pls3_confirmatory_tables).
//
// X and Y are read, never written, and must outlive the call.

#include <cstdint>
#include <optional>
#include <span>

#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/permutation_table.hpp"

namespace vexlor::core {

struct Pls3ConfirmatoryOpts {
  // Keeps of the component step (absent: every column of that side). The registry
  // function never sets them.
  std::optional<std::uint64_t> keep_x;
  std::optional<std::uint64_t> keep_y;
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  TestMethodArgs args;                // split_nb, split_exact or auto, with their counts
  std::uint64_t max_iter = 100;       // sparse component steps of the splits
  double tol = 1e-8;
  // Carried, never read: every split standardises both blocks from its training rows.
  bool pre_standardized_x = false;
  bool pre_standardized_y = false;
  bool verbose = false;
};

// The checks of run_pls3_confirmatory_test that read only k, the p and q columns and the
// options, in this order: invalid_argument "k must be >= 1" and the k = 1 only refusal,
// k_exceeds_max (1, 0) for an empty side; the keep, max_iter and tol checks; the refusal
// of any method but split_nb, split_exact and auto; the count checks. A front end may make
// them before it copies the data.
Status check_pls3_confirmatory_counts(std::uint64_t k,
                                      std::uint64_t p,
                                      std::uint64_t q,
                                      const Pls3ConfirmatoryOpts& opts);

// The counts' tables (count_tables.hpp) on n rows, as split_test_count_tables lists them
// with split_exact's permutation table and statistics; where they cannot be had, too few rows
// to split (check_split_rows) is named instead. A front end may check them before it copies
// the data.
Status check_pls3_confirmatory_tables(const TestMethodArgs& args, std::uint64_t n);

// Errors in check order: dimension_mismatch (rows of Y); non_finite_input (X, then Y);
// check_pls3_confirmatory_counts; check_pls3_confirmatory_tables (before any draw or fit);
// the entropy error; the "too small"
// refusal of n < 6. The outcome: test_method the route that ran, k = 1, n_eff = n, no
// intervals; rho_hat for split_nb only.
Result<ConfirmatoryTestOutcome> run_pls3_confirmatory_test(const MatView& x,
                                                           const MatView& y,
                                                           std::uint64_t k,
                                                           const Pls3ConfirmatoryOpts& opts);

// The permutation table: row j is random_permutation(n) on a fresh stream from seeds[j].
PermutationTable pls3_seed_generators(std::span<const std::uint64_t> seeds, std::uint64_t n);

}  // namespace vexlor::core
