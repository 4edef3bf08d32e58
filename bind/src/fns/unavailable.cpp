// Wrappers of the families that are not built yet. Each family replaces its
// definitions here with a file of its own.

#include "fns/fns.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind::fns {

BindResult<CallOutput> not_available(const CallArgs& args) {
  return bind_fail(BindError::internal(
      core::fill_template("{}() is not available in this version", {args.function_name})));
}

}  // namespace vexlor::bind::fns
