#pragma once
// Validation operations of the PLS1 fit, shared with the procedures that
// refit: argument checks, the non-finite scan, and observation weights
// rescaled to mean 1 with their effective sample size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// What prepare_weights judges of weights of the right length, from the weights
// alone, so that a front end can judge them where its caller holds them, before
// anything else is read or copied. Same errors, in the same order, after the
// length; then the effective sample size it gives (n when the mean-1 weights all
// lie within 1e-12 of 1: `uniform`) and the rows of positive weight.
struct WeightsSummary {
  double n_eff = 0.0;
  bool uniform = false;
  std::uint64_t positive = 0;
  // The sums of f w_i and (f w_i)^2 it took (f the power-of-two prescale).
  double sum = 0.0;
  double sum_sq = 0.0;
};
// The weights in row order, a run at a time: read(first, out) fills out with the
// weights of rows first, first + 1, ... (read two or three times).
using WeightRuns = std::function<void(std::uint64_t first, std::span<double> out)>;
Result<WeightsSummary> summarize_weights(std::uint64_t n, const WeightRuns& read);
// n weights that all hold w (a broadcast vector): the same answer, the sums of
// the n equal terms found a binade at a time rather than term by term.
Result<WeightsSummary> summarize_constant_weights(std::uint64_t n, double w);
// check_weights_for_k's last check on a summary: n_eff >= k + 1, invalid_weights
// "insufficient_effective_n" unless uniform, else invalid_argument "insufficient n
// for k=...".
Status check_effective_n(const WeightsSummary& s, std::uint64_t k);

// prepare_weights, then n_eff >= k + 1: invalid_weights
// "insufficient_effective_n" with weights, invalid_argument "insufficient n for
// k=..." without. A NaN n_eff fails as well.
Result<PreparedWeights> check_weights_for_k(const std::optional<VecView>& weights, std::size_t n,
                                            std::uint64_t k);

// sqrt((w_i * n) / sum w). Panics "fit_row_scale: positive weight sum" for an
// empty vector or a zero sum.
Vec fit_row_scale(const VecView& weights);

}  // namespace vexlor::core
