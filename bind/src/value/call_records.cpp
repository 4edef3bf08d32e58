/*
 * Builds the binding layer's BindError values, each formatting its message with
 * core::fill_template and classing it through internal or invalid_argument. Also wraps a result
 * record and an optional warning into a CallOutput.
 */
#include "vexlor/bind/call.hpp"

#include "vexlor/core/text.hpp"

namespace vexlor::bind {

BindError BindError::panic(std::string_view function, std::string_view payload) {
  return internal(core::fill_template("panic in {}: {}", {function, payload}));
}

BindError BindError::duplicate_key(std::string_view name) {
  return invalid_argument(core::fill_template("duplicate key '{}'", {name}));
}

BindError BindError::unknown_function(std::string_view name) {
  return invalid_argument(core::fill_template("unknown function '{}'", {name}));
}

BindError BindError::unexpected_argument(std::string_view function, std::string_view name) {
  return invalid_argument(core::fill_template("{}() got an unexpected argument '{}'", {function, name}));
}

BindError BindError::missing_argument(std::string_view function, std::string_view param) {
  return invalid_argument(core::fill_template("{}() missing required argument '{}'", {function, param}));
}

// Keeps the core error's code and message. For two core error kinds it also copies their payload
// into details. Resampling counts pass through saturating_int, so any count above the int64
// maximum is clamped to it.
BindError BindError::from_core(core::CoreError&& error) {
  BindError out{error.code(), error.message(), {}};
  if (auto* d = error.get_if<core::CoreError::ResamplingDegenerate>()) {
    out.details.with("skipped", saturating_int(d->skipped))
        .with("total", saturating_int(d->total))
        .with("skip_rate", Value::number(d->skip_rate))
        .with("threshold", Value::number(d->threshold));
  } else if (auto* w = error.get_if<core::CoreError::InvalidWeights>()) {
    // The reason is one of the core's static texts, so a view is safe.
    out.details.with("reason", Value::str_view(w->reason));
  }
  return out;
}

CallOutput CallOutput::with_warning(Record result, std::optional<Record> warning) {
  CallOutput out;
  out.value = Value(std::move(result));
  // An absent warning leaves warnings empty.
  if (warning) out.warnings.push_back(std::move(*warning));
  return out;
}

}  // namespace vexlor::bind
