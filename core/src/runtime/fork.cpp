// Children made by fork: which of them may use the thread library, and how
// those that may not end.

#include "runtime/fork.hpp"

#include <atomic>
#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "runtime/os.hpp"
#endif
#if !defined(_WIN32) && !defined(VEXLOR_SERIAL_POOL)
#include <oneapi/tbb/scalable_allocator.h>
#endif

namespace vexlor::core::detail {

namespace {

std::atomic<bool> busy_parent_fork{false};

#if !defined(_WIN32)
// Counted by the forking thread just before the fork. Any thread besides it
// may be a worker of the thread library, or a caller inside it, holding its
// locks or counted as busy: a child copies that state but not the thread. With
// no other thread the copy is at rest, and the child may start workers of its
// own. Threads that fork at once share the count, which is safe: only a
// thread alone writes 1, so a child never reads 1 when its parent had other
// threads (at worst a child of a parent whose other forking thread had just
// ended runs inline needlessly). Neither handler calls the library, takes a
// lock or allocates, so a fork never waits on another thread.
std::atomic<std::uint64_t> threads_at_fork{0};

void count_threads_before_fork() {
  threads_at_fork.store(thread_count(), std::memory_order_relaxed);
}

void after_fork_in_child() {
  if (threads_at_fork.load(std::memory_order_relaxed) != 1) {
    busy_parent_fork.store(true, std::memory_order_relaxed);
  }
}

// The thread library's exit-time teardown joins or detaches its workers and
// waits for them to acknowledge: in a child of a busy parent those are
// handles and counts copied from threads that stayed in the parent, so it
// crashes or waits for ever. Such a child flushes what exit would still
// flush (the standard C++ streams, then C stdio; an interpreter has finalised
// before it calls exit) and ends with the status exit was given, before the
// teardown starts. What runs before that still runs; what would run after
// it is skipped, as _exit skips it all.
[[noreturn]] void end_now(int status) {
  std::cout.flush();
  std::clog.flush();
  std::wcout.flush();
  std::wclog.flush();
  std::fflush(nullptr);
  _exit(status);
}

// The teardown runs in exit handlers, which run in the reverse order of
// their registration, and in the library's destructor. The library and its
// allocator (linked, so loaded and initialised before this unit) register
// theirs first, so this handler, registered when the core loads, runs before
// any of them: it serves a core loaded by dlopen, or linked into the program.
void end_before_the_teardown(int status, void*) {
  if (busy_parent_fork.load(std::memory_order_relaxed)) end_now(status);
}

// A core in a shared library the program loads at start-up registers that
// handler before the C library registers the one that runs every library's
// destructor, which thus comes first and tears the thread library down. The
// core's own destructor runs before the thread library's (a library is
// finalised before those it depends on): there the child ends, with the
// status recorded by a handler registered at the first use of the library,
// which runs before every destructor and skips nothing.
std::atomic<bool> status_recorder_registered{false};
std::atomic<bool> exit_status_known{false};
std::atomic<int> exit_status{0};

void record_exit_status(int status, void*) {
  exit_status.store(status, std::memory_order_relaxed);
  exit_status_known.store(true, std::memory_order_relaxed);
}

[[gnu::destructor]] void end_before_the_library_destructor() {
  if (busy_parent_fork.load(std::memory_order_relaxed) &&
      exit_status_known.load(std::memory_order_relaxed)) {
    end_now(exit_status.load(std::memory_order_relaxed));
  }
}

#if !defined(VEXLOR_SERIAL_POOL)
// The thread library loads its allocator on first use, which would register
// the allocator's teardown after the first handler. A reference keeps the
// allocator linked (the linker drops a library nothing refers to), so it
// loads, and registers, before the core.
[[gnu::used]] void* const allocator_loaded_first = reinterpret_cast<void*>(&scalable_msize);
#endif

// Registered when the core loads, before this process can have started any
// worker, and ahead of the ordinary static objects of a program the core is
// linked into: their destructors are registered after the exit handler, so
// they still run in such a child.
[[gnu::constructor(101)]] void register_fork_handlers() {
  pthread_atfork(count_threads_before_fork, nullptr, after_fork_in_child);
  on_exit(end_before_the_teardown, nullptr);
}
#endif

}  // namespace

bool in_fork_of_busy_parent() noexcept { return busy_parent_fork.load(std::memory_order_relaxed); }

void before_library_use() noexcept {
#if !defined(_WIN32)
  if (status_recorder_registered.load(std::memory_order_relaxed)) return;
  if (!status_recorder_registered.exchange(true)) on_exit(record_exit_status, nullptr);
#endif
}

}  // namespace vexlor::core::detail
