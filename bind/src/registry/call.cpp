#include <exception>
#include <string>

#include "registry/guarded_call.hpp"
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
  const FunctionSpec* fn = &spec;

  // Unexpected names are reported before anything about the parameters.
  for (const Record::Field& f : arguments.fields) {
    if (fn->find_param(f.name) == nullptr) {
      return bind_fail(BindError::unexpected_argument(fn->name, f.name));
    }
  }

  for (const ParamSpec& p : fn->params) {
    Value* v = arguments.find(p.name);
    if (v != nullptr && !v->is_null()) continue;
    if (p.def.is_required()) {
      return bind_fail(BindError::missing_argument(fn->name, p.name));
    }
    if (v != nullptr) {
      *v = p.def.make();
    } else {
      arguments.fields.push_back(Record::Field{std::string(p.name), p.def.make()});
    }
  }

  CallArgs args;
  args.entries = std::move(arguments.fields);
  args.consumed.assign(args.entries.size(), false);
  args.function_name = fn->name;
  return run_guarded(*fn, args);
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
