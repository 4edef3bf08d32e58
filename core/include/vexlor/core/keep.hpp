#pragma once
// Sparse keep selection: keep only the `keep` entries of largest magnitude.
// The keep order: larger |w| first (magnitudes compared by bit pattern with
// the sign cleared, so NaN > inf > finite and +0 == -0), then smaller index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

// Zeroes all but the first `keep` entries of w in the keep order, then
// normalises w to unit Euclidean norm. Returns false (w zeroed but not
// rescaled) when floor > norm; a NaN norm goes on.
bool select_keep_and_normalize(Vec& w, std::uint64_t keep, double floor);

// (norm of the kept entries, smallest kept magnitude - largest left out).
// Without a selection to make: (overflow-safe norm of v, +inf).
std::pair<double, double> kept_norm(std::span<const double> v, std::optional<std::uint64_t> keep);

}  // namespace vexlor::core
