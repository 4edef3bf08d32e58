/*
 * Runs a registered function by name in three steps. It looks the name up in the registry, checks
 * argument names and fills in defaults, then runs the wrapper inside a guard. The guard turns any
 * thrown exception into a panic error naming the function, but rethrows ThreadExit so that ending
 * a thread is not turned into an ordinary result.
 */
#include <exception>
#include <string>

#include "registry/guarded_call.hpp"
#include "vexlor/bind/precheck.hpp"
#include "vexlor/bind/thread_exit.hpp"

namespace vexlor::bind {

namespace {

VEXLOR_CATCHES_THREAD_EXIT
BindResult<CallOutput> run_guarded(const FunctionSpec& fn, CallArgs& args) {
  std::string payload;
  try {
    return fn.wrapper(args);
  } catch (const std::exception& e) {
    payload = e.what();
  } catch (const ThreadExit&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    payload = "non-string panic payload";
  }
  return bind_fail(BindError::panic(fn.name, payload));
}

}  // namespace

namespace detail {

BindResult<CallOutput> call_function(const FunctionSpec& spec, Record arguments) {
  VEXLOR_RETURN_IF_ERROR(check_argument_names(spec, arguments));

  CallArgs args;
  args.entries = std::move(arguments.fields);
  // One flag per entry, all false. take_raw sets them and finish_args reads them.
  args.consumed.assign(args.entries.size(), false);
  args.function_name = spec.name;
  return run_guarded(spec, args);
}

}  // namespace detail

BindResult<CallOutput> call(std::string_view name, Record arguments) {
  const FunctionSpec* fn = find_function(name);
  if (fn == nullptr) {
    return bind_fail(BindError::unknown_function(name));
  }
  return detail::call_function(*fn, std::move(arguments));
}

}  // namespace vexlor::bind
