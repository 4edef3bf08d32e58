// The string modes of pls1_fit's k: the checks of k_max, the mode and the
// find_k_args record, then the k search the mode names.

#include "fns/k_mode.hpp"

#include <string>
#include <utility>

#include "fns/find_k.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind::fns {
namespace {

// The label under which find_k_args keys outside the mode's allowed set are refused.
constexpr std::string_view kFindKArgs = "find_k_args";

// find_k_args[key] as a string; absent or Null gives none.
BindResult<std::optional<std::string>> read_find_k_args_str(const Record* entries,
                                                            std::string_view key) {
  // Only a missing key gives none. A present value that is not a string fails and is described in
  // the error, e.g. "find_k_args['selector'] must be a string, got …".
  const Value* v = find_arg(entries, key);
  if (v == nullptr) return std::nullopt;
  if (const Text* t = v->if_str()) return std::string(t->view());
  return bind_fail(BindError::invalid_args(core::fill_template(
      "find_k_args['{}'] must be a string, got {}", {key, describe_value(*v)})));
}

BindResult<std::optional<double>> read_find_k_args_float(const Record* entries) {
  const Value* v = find_arg(entries, "alpha");
  if (v == nullptr) return std::nullopt;
  // alpha accepts whatever value_to_number converts. Its error text is appended after
  // "find_k_args['alpha']".
  auto number = value_to_number(*v);
  if (!number) {
    return bind_fail(BindError::invalid_args(
        core::fill_template("find_k_args['{}'] {}", {"alpha", number.error()})));
  }
  return *number;
}

// The nested args record, copied out of find_k_args (its few options; the
// search takes its own).
BindResult<std::optional<Record>> read_find_k_args_record(const Record* entries) {
  const Value* v = find_arg(entries, "args");
  if (v == nullptr) return std::nullopt;
  // The nested record is copied, so the search gets its own args and find_k_args itself is left
  // unchanged.
  if (const Record* r = v->if_record()) return std::optional<Record>(*r);
  return bind_fail(BindError::invalid_args(core::fill_template(
      "find_k_args['args'] must be a record of named values, got {}", {describe_value(*v)})));
}

// The chosen k, the search's record and its warning, if any.
template <class Run>
KModeResolution resolution(Run& run, Record record) {
  // k is the search's k_star. At most one warning, the rerouting one, is moved out of the run.
  KModeResolution out{Value(std::move(record)), run.output.k_star, {}};
  if (run.warning) out.warnings.push_back(std::move(*run.warning));
  return out;
}

}  // namespace

// Runs the same checks and parses as resolve_k_mode without running a search, and returns the
// parsed options of whichever search the mode names.
BindResult<KSearchOpts> check_k_mode_args(std::string_view mode,
                                          bool has_k_max,
                                          const Record* find_k_args) {
  // k_max is checked first, for any mode string, so an unknown mode given without k_max reports
  // the missing k_max.
  if (!has_k_max) {
    return bind_fail(
        BindError::invalid_argument(core::fill_template("k='{}' requires k_max", {mode})));
  }
  // The mode must be exactly 'sequence' or 'optimal'; other spellings fail here.
  const bool sequence = mode == "sequence";
  if (!sequence && mode != "optimal") {
    return bind_fail(BindError::invalid_argument(
        core::fill_template("unknown k mode '{}'; use int, 'optimal', or 'sequence'", {mode})));
  }
  // Keys are checked against the mode's allowed set before any value is read.
  VEXLOR_RETURN_IF_ERROR(
      sequence ? check_allowed_args(kFindKArgs, find_k_args, {"test_method", "alpha", "args"})
               : check_allowed_args(kFindKArgs, find_k_args, {"selector", "diagnostic", "args"}));
  if (sequence) {
    VEXLOR_ASSIGN_OR_RETURN(const auto test_method,
                            read_find_k_args_str(find_k_args, "test_method"));
    VEXLOR_ASSIGN_OR_RETURN(const auto alpha, read_find_k_args_float(find_k_args));
    VEXLOR_ASSIGN_OR_RETURN(const auto args, read_find_k_args_record(find_k_args));
    // An absent name falls back to the default before parsing, so the parser always receives a
    // method name.
    return parse_find_k_sequence_opts(test_method.value_or(default_test_method()), alpha, args);
  }
  VEXLOR_ASSIGN_OR_RETURN(const auto selector, read_find_k_args_str(find_k_args, "selector"));
  VEXLOR_ASSIGN_OR_RETURN(const auto diagnostic, read_find_k_args_str(find_k_args, "diagnostic"));
  VEXLOR_ASSIGN_OR_RETURN(const auto args, read_find_k_args_record(find_k_args));
  return parse_find_k_optimal_opts(selector.value_or(default_selector()), diagnostic, args);
}

BindResult<KModeResolution> resolve_k_mode(const core::MatView& x,
                                           const core::VecView& y,
                                           const std::optional<core::VecView>& weights,
                                           std::string_view mode,
                                           std::optional<std::uint64_t> k_max,
                                           std::optional<Record> find_k_args,
                                           bool pre_standardized,
                                           std::optional<std::uint64_t> seed) {
  // find_k_args is taken by value, so entries points into this function's own copy and stays valid
  // for the whole call.
  const Record* entries = find_k_args ? &*find_k_args : nullptr;
  // Every check, including the option parse, is done before the search starts. The parsed options
  // are discarded, and the driver below parses them again.
  VEXLOR_RETURN_IF_ERROR(check_k_mode_args(mode, k_max.has_value(), entries));
  const bool sequence = mode == "sequence";
  // The selection never prints.
  const FindKFlags flags{.seed = seed, .pre_standardized = pre_standardized, .verbose = false};

  if (sequence) {
    VEXLOR_ASSIGN_OR_RETURN(const auto test_method, read_find_k_args_str(entries, "test_method"));
    VEXLOR_ASSIGN_OR_RETURN(const auto alpha, read_find_k_args_float(entries));
    VEXLOR_ASSIGN_OR_RETURN(const auto args, read_find_k_args_record(entries));
    // The k modes always run the dense search (no keep), and the final true turns k_star 0 into a
    // failure.
    VEXLOR_ASSIGN_OR_RETURN(FindKSequenceRun run,
                            run_find_k_sequence(x,
                                                y,
                                                weights,
                                                *k_max,
                                                std::nullopt,
                                                test_method.value_or(default_test_method()),
                                                alpha,
                                                args,
                                                flags,
                                                true));
    // The record is built from run.output before resolution moves the warning out of run.
    return resolution(run, build_find_k_sequence_result(run.output));
  }
  VEXLOR_ASSIGN_OR_RETURN(const auto selector, read_find_k_args_str(entries, "selector"));
  VEXLOR_ASSIGN_OR_RETURN(const auto diagnostic, read_find_k_args_str(entries, "diagnostic"));
  VEXLOR_ASSIGN_OR_RETURN(const auto args, read_find_k_args_record(entries));
  VEXLOR_ASSIGN_OR_RETURN(FindKOptimalRun run,
                          run_find_k_optimal(x,
                                             y,
                                             weights,
                                             *k_max,
                                             std::nullopt,
                                             selector.value_or(default_selector()),
                                             diagnostic,
                                             args,
                                             flags,
                                             true));
  return resolution(run, build_find_k_optimal_result(run.output));
}

}  // namespace vexlor::bind::fns
