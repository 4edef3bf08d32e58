#pragma once
// The checks both k searches start with, and the keep of their sparse entries.

#include <cstdint>
#include <optional>

#include "vexlor/core/error.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core::detail {

// In order: dimension_mismatch (y length != rows); invalid_argument "k_max
// must be >= 1"; k_exceeds_max (k_max > columns).
inline Status check_search_sizes(const MatView& x, const VecView& y, std::uint64_t k_max) {
  if (y.len != x.rows) return fail(CoreError::DimensionMismatch{x.rows, x.cols, y.len});
  return check_k_max(k_max, x.cols);
}

// check_keep, then the keep the dense search runs with: none for keep = p,
// since a sparse fit that keeps every column is the dense fit.
inline Result<std::optional<std::uint64_t>> effective_keep(std::uint64_t keep,
                                                           std::uint64_t n_features) {
  if (auto st = check_keep(keep, n_features); !st) return std::unexpected(std::move(st.error()));
  if (keep == n_features) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{keep};
}

}  // namespace vexlor::core::detail
