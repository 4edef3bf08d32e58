#pragma once
// Typed argument takers. Each finds its argument's entry by name (first match),
// marks it consumed, moves its value out (leaving Null; borrowed buffers stay
// borrowed) and converts it. A failure is kind "invalid_argument" with the
// message "{name} {detail}"; the argument is consumed even then. Optional
// takers treat an absent and a Null argument alike and return none.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/test_method.hpp"

namespace vexlor::bind {

// Test-method and diagnostic codes; 0..4 also index the route tables.
using TestMethod = core::TestMethod;

// Moves the entry's value out unconverted (Null when absent); marks it consumed.
Value take_raw(CallArgs& args, std::string_view name);

BindResult<Matrix> take_matrix(CallArgs& args, std::string_view name);
BindResult<std::optional<Matrix>> take_optional_matrix(CallArgs& args, std::string_view name);
// "y": anything value_to_vector accepts.
BindResult<Floats> take_y(CallArgs& args);
// "weights": as take_y, optional.
BindResult<std::optional<Floats>> take_weights(CallArgs& args);
// "Y" of the two-block functions: a Vector or IntVec fails with the fixed
// message pointing at PLS1; anything else goes through value_to_matrix.
BindResult<Matrix> take_block_y(CallArgs& args);
BindResult<std::uint64_t> take_count(CallArgs& args, std::string_view name);
BindResult<std::optional<std::uint64_t>> take_optional_count(CallArgs& args, std::string_view name);
BindResult<std::optional<double>> take_optional_number(CallArgs& args, std::string_view name);
// A Bool only.
BindResult<bool> take_bool(CallArgs& args, std::string_view name);
// A Str only (absent or Null fails too); a fresh owned copy.
BindResult<std::string> take_optional_string(CallArgs& args, std::string_view name);
// "diagnostic": a Str or nothing.
BindResult<std::optional<std::string>> take_diagnostic(CallArgs& args);
// A Record, typed or not, moved out whole.
BindResult<std::optional<Record>> take_optional_record(CallArgs& args, std::string_view name);
// "seed": Int >= 0, any UInt, a whole Float in [0, 2^53], or a decimal string
// of ASCII digits below 2^64.
BindResult<std::optional<std::uint64_t>> take_seed(CallArgs& args);

// Fails with "{fn}() does not use argument '{}' in this call" for the first
// entry that was not consumed and is not Null.
BindStatus finish_args(const CallArgs& args);

// Reads args[key] only. Absent/Null passes; otherwise `diagnostic` must be set
// ("args['{}'] requires diagnostic to be set") and be one of `allowed` (one or
// two codes; "args['{}'] only valid for {label}"). Kind "invalid_args".
BindStatus check_diagnostic_only_arg(const std::optional<Record>& args, std::optional<TestMethod> diagnostic,
                                     std::string_view key, std::initializer_list<TestMethod> allowed,
                                     std::string_view label);

std::string default_selector();     // "r2_se"
std::string default_test_method();  // "auto"

// "k_max and find_k_args apply only when k is 'optimal' or 'sequence'".
BindError k_args_need_mode_error();
// "k {detail}".
BindError k_arg_error(std::string detail);

}  // namespace vexlor::bind
