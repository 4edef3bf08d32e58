#pragma once
// The string modes of pls1_fit's `k` ('optimal', 'sequence'): a k search run
// on the fit's own data before the final fit. Model selection provides it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::bind::fns {

struct KModeResolution {
  // A FindKOptimalResult ('optimal') or FindKSequenceResult ('sequence') record.
  Value selection;
  // The number of components the wrapper then fits (the search's k_star).
  std::uint64_t k = 0;
  // Zero or one rerouting warning.
  std::vector<Record> warnings;
};

// The options of the search a k mode runs.
using KSearchOpts = std::variant<core::FindKOptimalOpts, core::FindKSequenceOpts>;

// The checks of resolve_k_mode below, before the search: the options of the
// mode and of its search from find_k_args, read where they lie. The search's
// options as parsed.
BindResult<KSearchOpts> check_k_mode_args(std::string_view mode,
                                          bool has_k_max,
                                          const Record* find_k_args);

// Checks, in order: k_max present (invalid_argument "k='{mode}' requires
// k_max", for any string); mode exactly "sequence" or "optimal"
// (invalid_argument "unknown k mode '{}'; use int, 'optimal', or
// 'sequence'"); find_k_args keys from ['test_method', 'alpha', 'args']
// ('sequence') or ['selector', 'diagnostic', 'args'] ('optimal')
// (invalid_args). Then runs the search with k_max, no keep,
// pre_standardized and seed; a search that selects no component fails with
// sequence_no_rejection / optimal_no_component. The data are borrowed for the
// call; find_k_args is handed over. Keeps no state.
BindResult<KModeResolution> resolve_k_mode(const core::MatView& x,
                                           const core::VecView& y,
                                           const std::optional<core::VecView>& weights,
                                           std::string_view mode,
                                           std::optional<std::uint64_t> k_max,
                                           std::optional<Record> find_k_args,
                                           bool pre_standardized,
                                           std::optional<std::uint64_t> seed);

}  // namespace vexlor::bind::fns
