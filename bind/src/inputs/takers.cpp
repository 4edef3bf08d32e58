/*
 * Pulls named arguments out of a CallArgs one at a time and converts each to the type a wrapper
 * needs. Conversion failures become invalid_argument errors that start with the argument's name.
 * take_raw marks the matching entry as consumed and moves its value out, and finish_args
 * afterwards reports any non-null argument that no taker touched, so a wrapper must take
 * everything it uses before calling finish_args. Optional takers turn null into an empty optional,
 * while required ones pass null on to the converter, which then reports it.
 */
#include "vexlor/bind/takers.hpp"

#include <cmath>

#include "vexlor/bind/method_args.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {

namespace {

// One template for every taker failure: the argument's name, then the detail.
BindError arg_error(std::string_view name, std::string_view detail) {
  return BindError::invalid_argument(core::fill_template("{} {}", {name, detail}));
}

// Wraps the error in std::unexpected so takers can return it directly as a failed BindResult.
std::unexpected<BindError> arg_fail(std::string_view name, std::string_view detail) {
  return bind_fail(arg_error(name, detail));
}

// detail_tmpl carries one placeholder, which is filled with describe_value(v), e.g. "must be a
// bool, got {}".
std::unexpected<BindError> got_fail(std::string_view name, std::string_view detail_tmpl, const Value& v) {
  return arg_fail(name, core::fill_template(detail_tmpl, {describe_value(v)}));
}

}  // namespace

// Linear search in which the first entry with a matching name wins. When no entry has the name,
// nothing is marked and null is returned, so the caller's null handling applies.
Value take_raw(CallArgs& args, std::string_view name) {
  for (std::size_t i = 0; i < args.entries.size(); ++i) {
    if (args.entries[i].name == name) {
      // A flag list shorter than the entries is a broken invariant: at() throws.
      args.consumed.at(i) = true;
      // The value is moved out of the entry with take(), so the entry no longer owns it.
      return args.entries[i].value.take();
    }
  }
  return Value::null();
}

// A missing argument reaches value_to_matrix as null, and that failure is reported under the
// argument's name.
BindResult<Matrix> take_matrix(CallArgs& args, std::string_view name) {
  auto m = value_to_matrix(take_raw(args, name));
  if (!m) return arg_fail(name, m.error());
  return std::move(*m);
}

// Here null means absent, which gives an empty optional rather than an error.
BindResult<std::optional<Matrix>> take_optional_matrix(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  if (v.is_null()) return std::optional<Matrix>();
  auto m = value_to_matrix(std::move(v));
  if (!m) return arg_fail(name, m.error());
  return std::optional<Matrix>(std::move(*m));
}

// Handles the lower-case vector outcome "y"; the 2-D "Y" goes through take_block_y.
BindResult<Floats> take_y(CallArgs& args) {
  auto f = value_to_vector(take_raw(args, "y"));
  if (!f) return arg_fail("y", f.error());
  return std::move(*f);
}

BindResult<std::optional<Floats>> take_weights(CallArgs& args) {
  Value v = take_raw(args, "weights");
  if (v.is_null()) return std::optional<Floats>();
  auto f = value_to_vector(std::move(v));
  if (!f) return arg_fail("weights", f.error());
  return std::optional<Floats>(std::move(*f));
}

// Float and integer vectors are rejected before conversion, so the user gets the hint pointing at
// pls1_fit instead of value_to_matrix's own message.
BindResult<Matrix> take_block_y(CallArgs& args) {
  Value v = take_raw(args, "Y");
  if (v.kind() == ValueKind::Vector || v.kind() == ValueKind::IntVec) {
    return bind_fail(BindError::invalid_argument(
        "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \u2014 use pls1_fit."));
  }
  auto m = value_to_matrix(std::move(v));
  if (!m) return arg_fail("Y", m.error());
  return std::move(*m);
}

// Required count, so null fails inside value_to_count and is reported under the name.
BindResult<std::uint64_t> take_count(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  auto n = value_to_count(v);
  if (!n) return arg_fail(name, n.error());
  return *n;
}

BindResult<std::optional<std::uint64_t>> take_optional_count(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto n = value_to_count(v);
  if (!n) return arg_fail(name, n.error());
  return std::optional<std::uint64_t>(*n);
}

BindResult<std::optional<double>> take_optional_number(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  if (v.is_null()) return std::optional<double>();
  auto d = value_to_number(v);
  if (!d) return arg_fail(name, d.error());
  return std::optional<double>(*d);
}

// check_argument_names has already put the default in place for parameters with a boolean default,
// so null here fails like any other non-bool.
BindResult<bool> take_bool(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  if (const bool* b = v.if_bool()) return *b;
  return got_fail(name, "must be a bool, got {}", v);
}

// Despite the name, a missing or null value is an error here: only a string passes.
BindResult<std::string> take_optional_string(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  if (const Text* t = v.if_str()) return std::string(t->view());
  return got_fail(name, "must be a string, got {}", v);
}

// Null gives no diagnostic. Any other value must be a string.
BindResult<std::optional<std::string>> take_diagnostic(CallArgs& args) {
  Value v = take_raw(args, "diagnostic");
  if (v.is_null()) return std::optional<std::string>();
  if (const Text* t = v.if_str()) return std::optional<std::string>(std::string(t->view()));
  return got_fail("diagnostic", "must be a string, got {}", v);
}

// The record is moved out of the taken value, not copied.
BindResult<std::optional<Record>> take_optional_record(CallArgs& args, std::string_view name) {
  Value v = take_raw(args, name);
  if (v.is_null()) return std::optional<Record>();
  if (Record* r = v.if_record()) return std::optional<Record>(std::move(*r));
  return got_fail(name, "must be a record of named values (a dict / named list), got {}", v);
}

namespace {

// Decimal ASCII digits below 2^64; leading zeros allowed.
std::optional<std::uint64_t> parse_seed_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  // Longer strings are checked digit by digit. Leading zeros keep n at zero, so a zero-padded seed
  // of any length passes. E.g. "18446744073709551615" (2^64-1) fits, while "18446744073709551616"
  // overflows on the last add.
  if (s.size() <= 16) {
    // Sixteen digits cannot overflow 64 bits.
    for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
  }
  for (char c : s) {
    // The GCC/Clang builtins store the wrapped result in n and return true on overflow, which
    // turns into nullopt.
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n)) return std::nullopt;
    if (__builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) return std::nullopt;
  }
  return n;
}

}  // namespace

// Accepts null (no seed), non-negative integers, whole floats up to 2^53, and decimal digit
// strings. Negative, fractional and non-finite numbers, and every other kind, fall through to the
// error.
BindResult<std::optional<std::uint64_t>> take_seed(CallArgs& args) {
  // 2^53. Up to this bound every whole number is exactly representable as a double, so larger
  // seeds must arrive as strings.
  constexpr double kTwo53 = 9007199254740992.0;
  Value v = take_raw(args, "seed");
  switch (v.kind()) {
    case ValueKind::Null:
      return std::optional<std::uint64_t>();
    case ValueKind::Int:
      // A negative Int breaks out of the switch to the shared error.
      if (*v.if_int() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v.if_int()));
      break;
    case ValueKind::UInt:
      return std::optional<std::uint64_t>(*v.if_uint());
    case ValueKind::Float: {
      double d = *v.if_float();
      // E.g. 42.0 gives 42. 42.5 fails the trunc test, -1.0 fails the sign test, and 1e300 exceeds
      // kTwo53.
      if (std::isfinite(d) && d == std::trunc(d) && d >= 0.0 && d <= kTwo53) {
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(d));
      }
      break;
    }
    case ValueKind::Str:
      if (auto n = parse_seed_digits(v.if_str()->view())) return std::optional<std::uint64_t>(*n);
      break;
    default:
      break;
  }
  return got_fail("seed", "must be a whole number in [0, 2^64) (a decimal string above 2^53), got {}", v);
}

// Only the common prefix of entries and consumed is compared. check_argument_names fills every
// defaulted parameter into the entries, so a wrapper must take each parameter whose default is
// non-null (e.g. boolean false), or the filled default is reported here as unused. Untaken nulls
// pass.
BindStatus finish_args(const CallArgs& args) {
  std::size_t n = std::min(args.entries.size(), args.consumed.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!args.consumed[i] && !args.entries[i].value.is_null()) {
      return bind_fail(BindError::invalid_argument(core::fill_template(
          "{}() does not use argument '{}' in this call", {args.function_name, args.entries[i].name})));
    }
  }
  return {};
}

BindStatus check_diagnostic_only_arg(const std::optional<Record>& args, std::optional<TestMethod> diagnostic,
                                     std::string_view key, std::initializer_list<TestMethod> allowed,
                                     std::string_view label) {
  // An absent or null key passes. Otherwise diagnostic must be set and equal one of allowed, and
  // label is the text naming those methods in the error.
  if (find_arg(args_ptr(args), key) == nullptr) return {};
  if (!diagnostic) {
    return bind_fail(BindError::invalid_args(core::fill_template("args['{}'] requires diagnostic to be set", {key})));
  }
  for (TestMethod m : allowed) {
    if (*diagnostic == m) return {};
  }
  return bind_fail(BindError::invalid_args(core::fill_template("args['{}'] only valid for {}", {key, label})));
}

// Same string as the selector default in the registry's parameter tables.
std::string default_selector() { return "r2_se"; }

// Same string as the test_method default in the registry's parameter tables.
std::string default_test_method() { return "auto"; }

BindError k_args_need_mode_error() {
  return BindError::invalid_argument("k_max and find_k_args apply only when k is 'optimal' or 'sequence'");
}

// Goes through the shared template, so the message begins with "k ".
BindError k_arg_error(std::string detail) { return arg_error("k", detail); }

}  // namespace vexlor::bind
