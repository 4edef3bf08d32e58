#pragma once
// The warning emitted when a requested test method with an auto-gate ran as
// another method.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vexlor/bind/value.hpp"

namespace vexlor::bind {

// An untyped record {kind "rerouted", requested, actual, n_perm, stable_rank,
// n_eff, message}, or none when nothing was rerouted: requested and actual
// equal, requested "auto", or both absent. An absent name is written "None";
// n_perm is an Int capped at 2^63 - 1 (the message shows the full count) or
// Null; stable_rank a Float or Null. Numbers in the message go through
// format_float. Pure; never fails.
std::optional<Record> reroute_warning(std::optional<std::string_view> requested,
                                      std::optional<std::string_view> actual,
                                      std::optional<std::uint64_t> n_perm,
                                      std::optional<double> stable_rank,
                                      double n_eff);

}  // namespace vexlor::bind
