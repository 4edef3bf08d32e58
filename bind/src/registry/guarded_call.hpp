#pragma once
// The body of call() for a known function, so tests can run it with a spec of
// their own (a wrapper that records what it was given, or one that throws).

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/registry.hpp"

namespace vexlor::bind::detail {

// Steps after the lookup: unexpected names, missing required arguments,
// defaults, then the wrapper under the guard.
BindResult<CallOutput> call_function(const FunctionSpec& fn, Record arguments);

}  // namespace vexlor::bind::detail
