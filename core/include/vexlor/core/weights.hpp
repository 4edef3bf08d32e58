#pragma once
// Validation operations of the PLS1 fit, shared with the procedures that
// refit: argument checks, the non-finite scan, and observation weights
// rescaled to mean 1 with their effective sample size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

struct PreparedWeights {
  // Mean-1 weights (w_i*n)/sum; nullopt when none were given or all lie
  // within 1e-12 of 1.
  std::optional<Vec> weights;
  // n without weights, else (sum w)^2 / sum w^2 of the weights as given.
  double n_eff = 0.0;
};

// In order: y finite (non_finite_input); k >= 1 (invalid_argument "k must be
// >= 1"); k <= n_features (k_exceeds_max); then check_keep when keep is given.
Status check_fit_args(std::uint64_t n_features, const VecView& y, std::uint64_t k,
                      std::optional<std::uint64_t> keep);

// keep >= 1 and keep <= n_features, else invalid_argument.
Status check_keep(std::uint64_t keep, std::uint64_t n_features);
// The same checks and messages for any count: "{name} must be >= 1
// ({name}=0 would produce an empty component)", "{name}={keep} exceeds
// {limit_name}={limit}".
Status check_keep_named(std::uint64_t keep, std::uint64_t limit, std::string_view name,
                        std::string_view limit_name);

// non_finite_input when any element is NaN or infinite.
Status find_non_finite(const MatView& x);
Status find_non_finite(const VecView& v);
// The same scan as a test: every element finite.
inline bool all_finite(const MatView& x) { return find_non_finite(x).has_value(); }
inline bool all_finite(const Mat& m) { return all_finite(MatView::of(m)); }

// Errors: invalid_weights "length_mismatch" (length != n), non_finite_input /
// invalid_weights "negative" (first offending weight decides),
// invalid_weights "all_zero" (zero sum).
Result<PreparedWeights> prepare_weights(const std::optional<VecView>& weights, std::size_t n);

// prepare_weights, then n_eff >= k + 1: invalid_weights
// "insufficient_effective_n" with weights, invalid_argument "insufficient n for
// k=..." without. A NaN n_eff fails as well.
Result<PreparedWeights> check_weights_for_k(const std::optional<VecView>& weights, std::size_t n,
                                            std::uint64_t k);

// sqrt((w_i * n) / sum w). Panics "fit_row_scale: positive weight sum" for an
// empty vector or a zero sum.
Vec fit_row_scale(const VecView& weights);

}  // namespace vexlor::core
