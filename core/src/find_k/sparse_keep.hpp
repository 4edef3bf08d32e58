#pragma once
// The keep of the sparse k searches.

#include <cstdint>
#include <optional>

#include "vexlor/core/error.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core::detail {

// check_keep, then the keep the dense search runs with: none for keep = p,
// since a sparse fit that keeps every column is the dense fit.
inline Result<std::optional<std::uint64_t>> effective_keep(std::uint64_t keep,
                                                           std::uint64_t n_features) {
  if (auto st = check_keep(keep, n_features); !st) return std::unexpected(std::move(st.error()));
  if (keep == n_features) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{keep};
}

}  // namespace vexlor::core::detail
