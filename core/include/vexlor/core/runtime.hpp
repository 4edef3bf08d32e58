#pragma once
// Execution environment of the pool-run core entries.
//
// Every pool-run entry goes through run_in_pool, which on each call reads
// VEXLOR_NUM_THREADS and VEXLOR_MEMORY_BUDGET afresh and fails at once with
// kind invalid_argument when either holds a bad value (the thread variable is
// checked first). A thread limit of 1 runs the entry inline: on the calling
// thread, its parallel loops in index order, without any pool. Another limit
// n below the available thread count runs it inside the process-wide cached
// pool of exactly n threads while the caller waits; otherwise it runs on the
// calling thread and its parallel parts use the pool it works in, else the
// default pool (sized by the processors of the thread that first needed it),
// else, for a thread whose processors are not that pool's size, a cached pool
// of as many threads as it has processors. Neither variable ever changes a
// result.
//
// The pools are the project's own threads. A pool starts its workers when a
// parallel loop first needs them; idle, they sleep, and once no thread of the
// process but workers is left they end, so no worker keeps a process alive
// once its other threads have ended. At a limit n the core holds at most
// n - 1 threads of its own: placing a call starts no thread, and before it
// runs, the pools it does not use end the workers that would put the core over
// n - 1 beside its own pool at full strength; without a limit no worker is
// ended. A thread the system refuses makes the call run on fewer threads, with
// the same bits, never fail.
//
// A child made by fork has none of its parent's threads: an at-fork handler
// in the child drops the copied pools without touching them, and the child's
// next parallel call starts a new pool sized by its own affinity and limits.
// Nothing of the pools runs at exit, so a child ends as it would without the
// core. The handler takes no lock, and nothing runs in the parent at a fork.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core {

inline constexpr const char* kNumThreadsVar = "VEXLOR_NUM_THREADS";
inline constexpr const char* kMemoryBudgetVar = "VEXLOR_MEMORY_BUDGET";

// What one call reads from the environment.
struct RuntimeLimits {
  std::optional<std::uint64_t> num_threads;  // none: unset or "0"; else >= 1
  std::uint64_t memory_budget = kDefaultMemoryBudget;
};

// "0" gives none; otherwise an optional "+" and one or more ASCII digits whose
// value is 1 .. 2^64 - 1. Anything else: InvalidArgument
// "VEXLOR_NUM_THREADS must be a positive integer or 0, got \"...\"".
Result<std::optional<std::uint64_t>> parse_num_threads(std::string_view value);

// Digits, then an optional K/M/G/T (powers of 1024), then an optional B or iB
// (iB only after a unit letter); letters in either case. The product must stay
// below 2^64. Anything else: InvalidArgument "VEXLOR_MEMORY_BUDGET must be a
// whole number of bytes with an optional K, M, G or T and an optional B or iB
// (for example 2G), got \"...\"".
Result<std::uint64_t> parse_memory_budget(std::string_view value);

// Both variables as they are now. A set value that is not valid UTF-8 fails
// with its variable's message. A bad thread value is reported before the budget
// is looked at.
Result<RuntimeLimits> read_runtime_limits();

// The thread count a limit is compared with: 1 in a call that runs inline;
// the concurrency of the pool the calling thread works in; outside any pool
// the processors this process may run on, read afresh; at least 1.
std::uint64_t available_threads();

// A worker pool of a fixed concurrency: the thread that runs a job and up to
// threads - 1 workers, started when its loops need them.
// Move-only; the workers end when the last handle is released (in a child
// made by fork, a pool copied from the parent is left alone instead).
class WorkerPool {
 public:
  explicit WorkerPool(std::uint64_t threads);
  ~WorkerPool();
  WorkerPool(WorkerPool&&) noexcept;
  WorkerPool& operator=(WorkerPool&&) noexcept;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::uint64_t threads() const { return threads_; }

  // Runs job on the calling thread, its parallel loops on this pool.
  // Exceptions thrown by the job reach the caller.
  template <class F>
  void execute(F& job) {
    execute_erased([](void* ctx) { (*static_cast<F*>(ctx))(); }, &job);
  }

  // Its workers alive now (those asked to end included, until they have).
  std::uint64_t workers() const;
  // Ends workers until at most `keep` remain: idle ones at once, returning
  // once their threads have ended; then, if still too many, busy ones, each
  // once the loop it works in lets it go.
  void retire(std::uint64_t keep);

 private:
  void execute_erased(void (*fn)(void*), void* ctx);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t threads_;
};

// The process-wide cache of one pool, keyed by its thread count. The lock is
// held only while looking up or building, never while an entry runs; a caller
// keeps its own handle, so a pool replaced in the cache lives until the last
// run on it returns.
class PoolCache {
 public:
  PoolCache();
  ~PoolCache();
  PoolCache(const PoolCache&) = delete;
  PoolCache& operator=(const PoolCache&) = delete;

  // The one instance run_in_pool uses; never destroyed.
  static PoolCache& global();

  // The cached pool of n threads, building it (and dropping the cache's handle
  // to a pool of another size) when needed; building starts no thread. A size
  // no pool can have (0, or above the largest int) leaves the cache as it was
  // and gives Internal "could not start a {n}-thread pool for
  // VEXLOR_NUM_THREADS: {reason}"; run_in_pool never asks for one.
  Result<std::shared_ptr<WorkerPool>> acquire(std::uint64_t n);

  // The cached pool's retire(keep), if there is one.
  void retire(std::uint64_t keep);

  // Thread count of the cached pool, none before the first build.
  std::optional<std::uint64_t> cached_size() const;
  // Pools built so far (a reused pool does not count).
  std::uint64_t builds() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
// Where an entry runs. No pool and not alone: on the calling thread, its
// parallel parts on the pool it works in or the default pool. Alone: inline on the calling thread. A
// pool: inside it.
struct Placement {
  std::shared_ptr<WorkerPool> pool;
  bool alone = false;
};

// Reads the environment and picks where an entry runs; the global cache is
// not touched by a call that runs inline.
Result<Placement> select_pool();
[[noreturn]] void pool_job_not_run();

// Marks the calling thread as running inline while the scope lives.
class InlineScope {
 public:
  InlineScope() noexcept;
  ~InlineScope();
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;

 private:
  bool saved_;
};
}  // namespace detail

// Runs entry(args...) under the current limits and returns its result
// unchanged, or the runner's own error (a bad variable). entry must return Result<T>; the arguments are passed on as the
// caller's references and must outlive the call.
template <class F, class... Args>
auto run_in_pool(F&& entry, Args&&... args) -> std::invoke_result_t<F&, Args&...> {
  using R = std::invoke_result_t<F&, Args&...>;
  static_assert(std::is_same_v<typename R::error_type, CoreError>,
                "a pool-run entry returns Result<T>");
  auto place = detail::select_pool();
  if (!place) return R(std::unexpect, std::move(place.error()));
  if (place->alone) {
    detail::InlineScope scope;
    return std::invoke(entry, args...);
  }
  if (!place->pool) return std::invoke(entry, args...);
  std::optional<R> out;
  auto job = [&] { out.emplace(std::invoke(entry, args...)); };
  place->pool->execute(job);
  if (!out) detail::pool_job_not_run();
  return std::move(*out);
}

}  // namespace vexlor::core
