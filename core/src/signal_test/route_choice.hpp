#pragma once
// The cost rule that split_exact's refit route, the raw_perm route and the permutation null
// share once their kernel paths are ruled out.

#include <cstdint>
#include <optional>

namespace vexlor::core::detail {

// Whether refitting `columns` response columns of k components (with the optional keep) on
// a training block of m rows and p predictors pays on the Gram form; otherwise the columns
// are refitted explicitly. Every comparison is in 64-bit floating point on the integers
// converted exactly.
bool gram_refits_pay(std::uint64_t m,
                     std::uint64_t p,
                     std::uint64_t columns,
                     std::uint64_t k,
                     std::optional<std::uint64_t> keep);

}  // namespace vexlor::core::detail
