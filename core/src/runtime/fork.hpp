#pragma once
// What a child made by fork may do with the thread library it copied.

namespace vexlor::core::detail {

// True, for good, in a child made by fork whose parent had other threads at
// the fork (and in that child's own children): its copy of the thread
// library may be mid-work, so it never calls that library and ends without
// the library's exit-time teardown. False in every other process.
bool in_fork_of_busy_parent() noexcept;

// Called before the core uses the thread library: the first call, after the
// program has started, prepares what such a child needs to end early.
void before_library_use() noexcept;

}  // namespace vexlor::core::detail
