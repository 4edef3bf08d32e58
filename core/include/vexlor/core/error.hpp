#pragma once
// The one error type of the numerical core, and the panic type for broken invariants.

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vexlor::core {

struct CoreError {
  struct DimensionMismatch { std::uint64_t rows, cols, y_len; };
  struct KExceedsMax { std::uint64_t k, max; };
  struct NonFiniteInput {};
  struct ConvergenceFailure { std::uint64_t iterations; double tol; };
  struct InvalidArgument { std::string message; };
  struct Internal { std::string message; };
  struct RotationMethodNotImplemented { std::string method; };
  struct InvalidArgs { std::string method; std::string message; };
  struct InvalidInput { std::string message; };
  struct ShapeMismatch { std::string message; };
  struct AlreadyRotated {};
  // reason is one of the static texts "length_mismatch", "negative", "all_zero",
  // "insufficient_effective_n".
  struct InvalidWeights { std::string_view reason; };
  struct ResamplingDegenerate { std::uint64_t skipped, total; double skip_rate, threshold; };
  struct ResampleFailureRateExceeded {
    double observed_holdout_corr;
    std::uint64_t holdout_failures, total;
    double observed_worker;
    std::uint64_t worker_failures;
    double max_failure_rate;
  };
  struct PermNullDegenerate { std::uint64_t failed, total; };
  struct OptimalNoComponent {};
  struct SequenceNoRejection { double alpha; };

  // Alternative order is the variant index of the kind-code table; never reorder.
  using Payload = std::variant<DimensionMismatch, KExceedsMax, NonFiniteInput, ConvergenceFailure,
                               InvalidArgument, Internal, RotationMethodNotImplemented, InvalidArgs,
                               InvalidInput, ShapeMismatch, AlreadyRotated, InvalidWeights,
                               ResamplingDegenerate, ResampleFailureRateExceeded,
                               PermNullDegenerate, OptimalNoComponent, SequenceNoRejection>;
  Payload payload;

  template <class P>
    requires std::is_constructible_v<Payload, P&&>
  CoreError(P&& p) : payload(std::forward<P>(p)) {}

  std::size_t index() const { return payload.index(); }
  // The snake_case kind code, e.g. "dimension_mismatch".
  std::string_view code() const;
  // The filled message template.
  std::string message() const;

  template <class P>
  const P* get_if() const { return std::get_if<P>(&payload); }
};

inline constexpr std::size_t kCoreErrorKinds = std::variant_size_v<CoreError::Payload>;
// Kind codes in variant order.
std::string_view core_error_code(std::size_t index);

template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

// An internal invariant failure. Thrown, never caught inside the core; the
// guarded call reports it as kind internal.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void panic(const std::string& message);

}  // namespace vexlor::core
