// resolve_k_mode until the k searches exist: the argument checks that come
// before any search are in place, and the search itself reports that the mode
// is not available yet (kind internal). Model selection replaces this file.

#include "fns/k_mode.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind::fns {

BindResult<KModeResolution> resolve_k_mode(const core::MatView& /*x*/,
                                           const core::VecView& /*y*/,
                                           const std::optional<core::VecView>& /*weights*/,
                                           std::string_view mode,
                                           std::optional<std::uint64_t> k_max,
                                           std::optional<Record> find_k_args,
                                           bool /*pre_standardized*/,
                                           std::optional<std::uint64_t> /*seed*/) {
  if (!k_max) {
    return bind_fail(
        BindError::invalid_argument(core::fill_template("k='{}' requires k_max", {mode})));
  }
  if (mode != "sequence" && mode != "optimal") {
    return bind_fail(BindError::invalid_argument(
        core::fill_template("unknown k mode '{}'; use int, 'optimal', or 'sequence'", {mode})));
  }
  const BindStatus keys =
      mode == "sequence"
          ? check_allowed_args(
                "find_k_args", args_ptr(find_k_args), {"test_method", "alpha", "args"})
          : check_allowed_args(
                "find_k_args", args_ptr(find_k_args), {"selector", "diagnostic", "args"});
  if (!keys) return bind_fail(keys.error());
  return bind_fail(
      BindError::internal(core::fill_template("k='{}' is not available in this version", {mode})));
}

}  // namespace vexlor::bind::fns
