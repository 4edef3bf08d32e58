#pragma once
// One-component PLS1 fits of many response columns from the Gram matrix of
// the predictors alone. The caller passes gram = X X' of n rows of
// n_features centred, standardised columns and a response matrix Y (n x m);
// column j's dual coefficients alpha_j give the coefficients X' alpha_j and
// the fitted values gram alpha_j.
//
// Contract:
// - Since X never enters, gram is first checked to be such a Gram matrix up
//   to rounding (diagonal, symmetry, Cauchy-Schwarz, trace, centred rows), in
//   O(n^2) before anything is allocated for the fits; the first failing check
//   ends the call.
// - The columns run in parallel, each writing only its own column and slots;
//   a column is fitted alone (the multi-k fit with k = 1), so the result does
//   not depend on the thread count or on the other columns.
// - Numerical trouble in one column never fails the call: it is unresolved
//   (NaN alpha, k_used 0, resolved false).

#include <cstdint>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

inline constexpr std::uint64_t kMaxPermAlphaFeatures = std::uint64_t{1} << 53;

struct PermAlphaOutcome {
  std::vector<std::uint64_t> k_used;  // m: 1 when fitted with a component, else 0
  std::vector<std::uint8_t> resolved;  // m, 1 or 0 (a byte each: columns write their own slots concurrently)
  Mat alpha;  // n x m
  std::uint64_t k = 1;
  std::uint64_t n_features = 0;
};

// The checks of run_pls1_perm_alpha that read only counts, each in its place
// below; a front end may make them before it copies the data.
// check_perm_alpha_counts: invalid_argument for k (k = 0, k > 1) and
// n_features (0, above 2^53). check_perm_alpha_rows: k_exceeds_max (1, 0) for
// n <= 1 rows.
Status check_perm_alpha_counts(std::uint64_t k, std::uint64_t n_features);
Status check_perm_alpha_rows(std::uint64_t n);

// Errors in check order: check_perm_alpha_counts; shape_mismatch for a gram
// that is not square or a Y with another row count; check_perm_alpha_rows;
// non_finite_input (gram, then Y); invalid_input for the Gram checks.
Result<PermAlphaOutcome> run_pls1_perm_alpha(const MatView& gram, const MatView& y,
                                             std::uint64_t k, std::uint64_t n_features);

}  // namespace vexlor::core
