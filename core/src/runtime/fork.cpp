// Children made by fork: they forget the pools they copied.

#include "runtime/fork.hpp"

#include <atomic>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace vexlor::core::detail {

namespace {

std::atomic<std::uint64_t> generation{0};

#if !defined(_WIN32)
// The child has only the thread that forked: the pools' workers stayed in the
// parent, and any lock of theirs may have been copied held. The child leaks
// those pools (it never joins, detaches, destroys or unlocks anything of
// theirs) and makes new ones on its next parallel call, sized by its own
// affinity and limits. Nothing runs in the parent, so a fork never waits on
// another thread; nothing here takes a lock.
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  forget_pools();
}

// Registered when the core loads, before it can have made a pool.
[[gnu::constructor]] void register_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }
#endif

}  // namespace

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace vexlor::core::detail
