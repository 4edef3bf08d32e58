#pragma once
// The records every registry wrapper deals in, and the single entry of the
// binding layer.
//
// Wrapper contract: a wrapper receives a CallArgs holding every parameter of
// its function exactly once (defaults filled, null defaults as explicit Null
// entries, all consumed flags false) and returns a CallOutput or a BindError.
// It keeps nothing after it returns; call() releases the CallArgs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexlor/bind/value.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::bind {

// Every error that leaves the binding layer.
struct BindError {
  // One of the 17 kind codes of the core (static text); the binding layer
  // itself uses "invalid_argument", "invalid_args" and "internal".
  std::string_view kind;
  std::string message;
  // Untyped; non-empty only for the core's invalid_weights and
  // resampling_degenerate errors.
  Record details;

  static BindError invalid_argument(std::string message) { return {"invalid_argument", std::move(message), {}}; }
  static BindError invalid_args(std::string message) { return {"invalid_args", std::move(message), {}}; }
  static BindError internal(std::string message) { return {"internal", std::move(message), {}}; }
  // Kind "internal", "panic in {function}: {payload}": the one wording of a
  // panic or an allocation failure while running a function, whichever guard
  // catches it.
  static BindError panic(std::string_view function, std::string_view payload);
  // Kind "invalid_argument": the errors that a call's names alone decide, one
  // wording each, whichever layer finds them first.
  static BindError duplicate_key(std::string_view name);
  static BindError unknown_function(std::string_view name);
  static BindError unexpected_argument(std::string_view function, std::string_view name);
  static BindError missing_argument(std::string_view function, std::string_view param);

  // The core error's kind code and text, with details for invalid_weights
  // (reason) and resampling_degenerate (skipped, total, skip_rate,
  // threshold). Every core failure goes through here unchanged in meaning.
  static BindError from_core(core::CoreError&& error);
};

template <class T>
using BindResult = std::expected<T, BindError>;
using BindStatus = std::expected<void, BindError>;

inline std::unexpected<BindError> bind_fail(BindError e) { return std::unexpected<BindError>(std::move(e)); }

// `VEXLOR_ASSIGN_OR_RETURN(auto x, take_matrix(args, "X"));` evaluates a BindResult and
// either returns its error from the enclosing function or moves its value into the
// declaration, so that a wrapper reads one line per argument.
#define VEXLOR_ASSIGN_OR_RETURN(lhs, expr) \
  VEXLOR_ASSIGN_OR_RETURN_IMPL(VEXLOR_ASSIGN_OR_RETURN_NAME(vexlor_result_, __LINE__), lhs, expr)
#define VEXLOR_ASSIGN_OR_RETURN_NAME(a, b) VEXLOR_ASSIGN_OR_RETURN_JOIN(a, b)
#define VEXLOR_ASSIGN_OR_RETURN_JOIN(a, b) a##b
#define VEXLOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp) return ::vexlor::bind::bind_fail(std::move(tmp.error())); \
  lhs = std::move(*tmp)

// `VEXLOR_RETURN_IF_ERROR(finish_args(args));` evaluates a BindStatus (or a BindResult whose
// value is not wanted) and returns its error from the enclosing function.
#define VEXLOR_RETURN_IF_ERROR(expr)                                      \
  do {                                                                    \
    if (auto vexlor_status = (expr); !vexlor_status)                      \
      return ::vexlor::bind::bind_fail(std::move(vexlor_status.error())); \
  } while (false)

// What a wrapper receives.
struct CallArgs {
  // The argument record's fields in order, defaults filled.
  std::vector<Record::Field> entries;
  // One flag per entry; takers set the flag of the entry they read.
  std::vector<bool> consumed;
  // Registry name of the function being run (static text).
  std::string_view function_name;
};

// What a wrapper returns on success.
struct CallOutput {
  // Untyped records, each with at least `kind` and `message`.
  std::vector<Record> warnings;
  // A typed result Record, or a Vector for pls1_predict.
  Value value;

  // The result as the value, with the warning when present.
  static CallOutput with_warning(Record result, std::optional<Record> warning);
};

using Wrapper = BindResult<CallOutput> (*)(CallArgs& args);

// Looks `name` up in the registry, rejects unexpected and missing arguments,
// fills defaults and runs the wrapper under a guard: any exception escaping it
// (a core panic, std::bad_alloc, anything) becomes kind "internal",
// "panic in {name}: {what}". `arguments` is taken over.
BindResult<CallOutput> call(std::string_view name, Record arguments);

}  // namespace vexlor::bind
