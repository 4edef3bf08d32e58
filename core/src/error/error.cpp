/*
 * Turns each core error kind into a stable code string and a readable message, and provides the
 * panic that throws Panic. code() looks up the fixed code table by the index of the payload's
 * active alternative. message() dispatches on the payload through the MessageOf visitor. Each
 * overload formats its fields, counts as plain decimals and rates with three decimals, and splices
 * them into a template in order. core_error_code gives the same table checked by index, for
 * callers that only hold a number.
 */
#include "vexlor/core/error.hpp"

#include <array>

#include "vexlor/core/text.hpp"

namespace vexlor::core {
namespace {

// Entry i is the code of the payload variant's i-th alternative, because code() indexes this table
// by payload.index(). The order of the entries must therefore follow the order of the variant's
// alternatives exactly, or a kind would report another kind's code.
constexpr std::array<std::string_view, kCoreErrorKinds> kCodes = {
    "dimension_mismatch",
    "k_exceeds_max",
    "non_finite_input",
    "convergence_failure",
    "invalid_argument",
    "internal",
    "rotation_method_not_implemented",
    "invalid_args",
    "invalid_input",
    "shape_mismatch",
    "already_rotated",
    "invalid_weights",
    "resampling_degenerate",
    "resample_failure_rate_exceeded",
    "perm_null_degenerate",
    "optimal_no_component",
    "sequence_no_rejection",
};

// Counts are printed as plain decimals with no separators, and rates get exactly three decimals,
// so 0.25 prints as "0.250".
std::string cnt(std::uint64_t n) { return format_count(n); }
std::string f3(double x) { return format_fixed(x, 3); }

// Has one overload per payload alternative. std::visit needs a callable match for every
// alternative, so adding a kind without an overload here stops compiling.
struct MessageOf {
  std::string operator()(const CoreError::DimensionMismatch& e) const {
    // The shape is shown as a tuple, so rows 10 and cols 3 give "(10, 3)".
    std::string shape = "(" + cnt(e.rows) + ", " + cnt(e.cols) + ")";
    return fill_template("dimension mismatch: X has shape {}, y has length {}",
                         {shape, cnt(e.y_len)});
  }
  std::string operator()(const CoreError::KExceedsMax& e) const {
    return fill_template("k={} exceeds maximum {}", {cnt(e.k), cnt(e.max)});
  }
  std::string operator()(const CoreError::NonFiniteInput&) const {
    return "non-finite values in input";
  }
  std::string operator()(const CoreError::ConvergenceFailure& e) const {
    // The tolerance goes through format_shortest so that it has no exponent: 1e-6 prints as
    // "0.000001".
    return fill_template("NIPALS did not converge after {} iterations (tol={})",
                         {cnt(e.iterations), format_shortest(e.tol)});
  }
  std::string operator()(const CoreError::InvalidArgument& e) const {
    return fill_template("invalid argument: {}", {e.message});
  }
  std::string operator()(const CoreError::Internal& e) const {
    return fill_template("internal error: {}", {e.message});
  }
  std::string operator()(const CoreError::RotationMethodNotImplemented& e) const {
    return fill_template("rotation method '{}' is not implemented in this version", {e.method});
  }
  std::string operator()(const CoreError::InvalidArgs& e) const {
    return fill_template("invalid args for method '{}': {}", {e.method, e.message});
  }
  std::string operator()(const CoreError::InvalidInput& e) const {
    return fill_template("invalid input: {}", {e.message});
  }
  std::string operator()(const CoreError::ShapeMismatch& e) const {
    return fill_template("shape mismatch: {}", {e.message});
  }
  std::string operator()(const CoreError::AlreadyRotated&) const {
    return "model already has a rotation_spec; re-rotation is not supported";
  }
  std::string operator()(const CoreError::InvalidWeights& e) const {
    return fill_template("invalid weights: {}", {e.reason});
  }
  std::string operator()(const CoreError::ResamplingDegenerate& e) const {
    return fill_template(
        "Resampling degenerate: {}/{} draws (skip_rate={}) failed per-subsample validation, "
        "exceeding `max_skip_rate` (threshold={}). The resampling loop cannot produce an "
        "unbiased CI under these conditions \u2014 surviving draws over-represent rows with high "
        "positive weight. Likely causes: requested `k` is too large for the effective sample "
        "size, the weight vector is concentrated on too few rows, or `m_rate` is too low. "
        "Remediation: lower `k`, soften the weight distribution, raise `m_rate`, or raise "
        "`max_skip_rate` to accept the truncation knowingly.",
        {cnt(e.skipped), cnt(e.total), f3(e.skip_rate), f3(e.threshold)});
  }
  std::string operator()(const CoreError::ResampleFailureRateExceeded& e) const {
    // total is passed twice, because each observed rate is shown beside its own failures/total
    // fraction.
    return fill_template(
        "resample failure rate exceeded: observed_holdout_corr={} (= {}/{}), "
        "observed_worker={} (= {}/{}), max_failure_rate={}",
        {f3(e.observed_holdout_corr), cnt(e.holdout_failures), cnt(e.total),
         f3(e.observed_worker), cnt(e.worker_failures), cnt(e.total), f3(e.max_failure_rate)});
  }
  std::string operator()(const CoreError::PermNullDegenerate& e) const {
    return fill_template(
        "permutation null degenerate: {}/{} null fits failed (NaN). The p-value would be "
        "dominated by the conservative NaN-as-exceedance rule rather than the data. Likely "
        "causes: `k` too large for `n`, or a pathological weight vector. Lower `k` or check "
        "the inputs.",
        {cnt(e.failed), cnt(e.total)});
  }
  std::string operator()(const CoreError::OptimalNoComponent&) const {
    return "no component to fit: pls1_find_k_optimal returned k_star = 0 because the full-data "
           "fit cannot extract a first component (y is constant, or orthogonal to X up to "
           "rounding). Pass an explicit integer k to get the k_used = 0 zero model anyway.";
  }
  std::string operator()(const CoreError::SequenceNoRejection& e) const {
    return fill_template(
        "no component to fit: pls1_find_k_sequence rejected no component at alpha {} (all "
        "p-values >= alpha). Call pls1_find_k_sequence directly and pass an explicit integer k "
        "to fit anyway.",
        {format_shortest(e.alpha)});
  }
};

}  // namespace

std::string_view core_error_code(std::size_t index) {
  // An index past the table throws Panic instead of reading outside the array.
  if (index >= kCodes.size()) panic("core_error_code: index out of range");
  return kCodes[index];
}

// The code comes straight from the active alternative, with no search and no allocation.
std::string_view CoreError::code() const { return kCodes[payload.index()]; }

std::string CoreError::message() const { return std::visit(MessageOf{}, payload); }

// This always throws, so control never returns to the caller after a panic.
void panic(const std::string& message) { throw Panic(message); }

}  // namespace vexlor::core
