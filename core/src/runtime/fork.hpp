#pragma once
// What a child made by fork keeps of the parent's pools: nothing.

#include <cstdint>

namespace vexlor::core::detail {

// Counts the forks this process descends from since the core was loaded: a
// pool made under another count was copied from a parent, and its workers are
// not in this process.
std::uint64_t fork_generation() noexcept;

// Drops this process's pools without touching them (defined with the pools):
// the next parallel call starts new ones. Called in a child made by fork.
void forget_pools() noexcept;

}  // namespace vexlor::core::detail
