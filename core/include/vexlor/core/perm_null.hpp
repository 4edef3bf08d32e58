#pragma once
// The permutation null of the PLS1 coefficients: a reference fit with k
// components, then the same fit on n_perm random permutations of the
// response, summarised per coefficient.
//
// Contract:
// - Reads X (any layout), y and the weights; writes nothing of the caller's.
// - Coefficients are on the standardised scale (the caller's scale with
//   pre_standardized); nothing is transformed back.
// - Permutation b takes its order from a stream of its own, started from the
//   b-th 64-bit draw of the master stream, and writes only row b of the
//   table; the summary walks the table in row order afterwards. The outcome
//   depends on the data and the seed alone, never on the thread count, the
//   route or the memory budget (the table is not batched under the budget).
// - The route (explicit, dual or Gram) only changes the cost: a fast route
//   hands every permutation its rounding gates cannot settle to the explicit
//   fit, so all three give the explicit fit's coefficients to rounding.
// - A permutation whose fit gives non-finite coefficients keeps them in its
//   row; they drop out of the mean and the standard deviation.
// - A table of n_perm x p values that cannot be allocated (its size
//   saturates first) throws; the guarded call reports it as kind internal.

#include <cstdint>
#include <optional>
#include <span>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/rng.hpp"

namespace vexlor::core {

inline constexpr std::uint64_t kMinPermNullPerms = 100;

struct PermNullOpts {
  std::uint64_t n_perm = 1000;  // at least kMinPermNullPerms
  bool return_perm_matrix = false;
  bool pre_standardized = false;  // X and y are used as given
  bool verbose = false;  // taken and passed on; nothing reads it
};

struct PermNullOutcome {
  Vec beta_ref;  // p, the reference fit's coefficients
  Vec beta_perm_mean;  // p, mean over the finite permuted values (0 when none)
  Vec beta_perm_sd;  // p, sample sd over them (0 for fewer than two)
  Vec beta_perm_z;  // p, beta_ref / sd, NaN when sd <= 2^-26 or NaN
  // With return_perm_matrix: p x n_perm, column b holding permutation b's
  // coefficients, i.e. the n_perm x p table row after row.
  std::optional<Mat> perm_table;
  std::uint64_t n_perm = 0;
  std::uint64_t k = 0;  // as requested
  std::uint64_t seed = 0;  // the seed used
  double n_eff = 0.0;  // n without weights
};

enum class PermNullRoute : std::uint8_t { Explicit = 1, Dual = 2, Gram = 3 };

// The checks of run_pls1_perm_null that read only its counts, first in its
// order: invalid_argument "n_perm must be ≥ 100, got {}"; invalid_argument "k
// must be >= 1". A front end may make them before it copies the data.
Status check_perm_null_counts(std::uint64_t n_perm, std::uint64_t k);

// n_perm's tables (count_tables.hpp): a sub-seed and a row of p coefficients per
// permutation. A front end may check them before it copies the data.
Status check_perm_null_tables(std::uint64_t n_perm, std::uint64_t p);

// Errors, first failing check first: check_perm_null_counts; dimension_mismatch; k_exceeds_max
// (k > p); non_finite_input (X in its layout's order, then y); the weight
// checks of check_weights_for_k; check_perm_null_tables (before any fit or draw); the
// reference fit's errors; internal when no seed is given and the OS has no entropy.
Result<PermNullOutcome> run_pls1_perm_null(const MatView& x, const VecView& y, std::uint64_t k,
                                           const std::optional<VecView>& weights,
                                           const PermNullOpts& opts,
                                           std::optional<std::uint64_t> seed);

// The cost model. Dual when unweighted, n <= 4000, k <= 2, k < n and
// h p > (p + h) n with h = n_perm k saturating in 64 bits, compared as
// doubles; else explicit when k = 0, k > p, p > 4000, k > 3 or (k = 3 and
// n > 3000 p); else Gram when 2 h n > (1.3 h + 0.33 n) p and
// (2k + 1) n_perm n p >= 1e8 (as doubles), explicit otherwise.
PermNullRoute choose_perm_null_route(std::uint64_t n, std::uint64_t p, std::uint64_t n_perm,
                                     std::uint64_t k, bool weighted);

// The permutations and their summary. x is the working X (standardised, and
// row-scaled by row_scale when weighted), y the working response (never
// row-scaled: each permuted response is). Draws the n_perm sub-seeds from
// `stream` first. Never fails.
PermNullOutcome perm_null_statistics(PermNullRoute route, const MatView& x, const VecView& y,
                                     std::uint64_t k, const std::optional<VecView>& row_scale,
                                     Vec beta_ref, double n_eff, std::uint64_t n_perm,
                                     bool return_perm_matrix, std::uint64_t seed,
                                     ChaCha8Stream& stream);

}  // namespace vexlor::core
