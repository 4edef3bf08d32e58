// The worker pools behind run_in_pool: one cached task arena per thread limit.

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>
#include <mutex>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "runtime/os.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

struct WorkerPool::Impl {
  // No slot is set aside for outside callers: a caller takes one of the n
  // slots, so the pool never runs more than n threads, even when several
  // callers enter at once (with a reserved slot, the thread library lends a
  // queued job an extra worker).
  explicit Impl(int threads) : arena(threads, 0) {}
  tbb::task_arena arena;
};

namespace {
int checked_thread_count(std::uint64_t threads) {
  if (threads == 0 || threads > std::uint64_t(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("thread count out of range");
  }
  return static_cast<int>(threads);
}
}  // namespace

WorkerPool::WorkerPool(std::uint64_t threads)
    : impl_(std::make_unique<Impl>(checked_thread_count(threads))), threads_(threads) {}
WorkerPool::~WorkerPool() = default;
WorkerPool::WorkerPool(WorkerPool&&) noexcept = default;
WorkerPool& WorkerPool::operator=(WorkerPool&&) noexcept = default;

void WorkerPool::start() { impl_->arena.initialize(); }

void WorkerPool::execute_erased(void (*fn)(void*), void* ctx) {
  // The calling thread joins the arena for the job when a slot is free (the
  // other workers help it), else hands the job over and waits;
  // a thread already in this arena runs the job in place, and a worker of
  // another arena keeps serving that arena while it waits.
  impl_->arena.execute([&] { fn(ctx); });
}

std::uint64_t available_threads() {
  // A thread that works in a pool sees that pool's size; any other thread the
  // processors this process may run on.
  if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) {
    const int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<std::uint64_t>(n);
  }
  const std::uint64_t n = detail::processor_count();
  return n < 1 ? 1 : n;
}

struct PoolCache::State {
  mutable std::mutex mutex;
  std::shared_ptr<WorkerPool> pool;
  std::uint64_t size = 0;
  std::uint64_t builds = 0;
  // Set in a child made by fork: see forget_after_fork.
  bool forked = false;
};

PoolCache::PoolCache() : state_(std::make_unique<State>()) {}
PoolCache::~PoolCache() = default;

bool PoolCache::quiesce_before_fork() {
  // Called in the forking thread. Only an idle cache is dropped: a pool that a
  // running call still holds, or a lock that another thread holds, is left be.
  std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (state_->pool && state_->pool.use_count() > 1) return false;
  state_->pool.reset();
  state_->size = 0;
  lock.unlock();
  // Ends the thread library's workers and waits for them; false (and nothing
  // ended) while any other arena or handle is alive.
  tbb::task_scheduler_handle handle{tbb::attach{}};
  return tbb::finalize(handle, std::nothrow);
}

void PoolCache::forget_after_fork(bool quiet) {
  // The child has none of the parent's threads: the parent's pool (and its
  // lock, which a parent thread may have held at the fork) are left behind
  // untouched, never torn down here but kept reachable, and the next call
  // that needs a pool builds one of the child's own.
  static auto* left_behind = new std::vector<std::unique_ptr<State>>();
  const std::uint64_t builds = state_->builds;
  left_behind->push_back(std::move(state_));
  state_ = std::make_unique<State>();
  state_->builds = builds;
  // With the workers ended before the fork the thread library starts afresh
  // in the child; otherwise its copied state still counts workers that are not
  // there.
  state_->forked = !quiet;
}

bool PoolCache::forked() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->forked;
}

PoolCache& PoolCache::global() {
  // Leaked on purpose: the cached pool must outlive every caller, and tearing
  // an arena down during static destruction races the thread library's own.
  static PoolCache* cache = [] {
    auto* c = new PoolCache();
#if !defined(_WIN32)
    // Registered with the cache's creation: a fork before it leaves nothing
    // to forget. The thread library's state is not safe to copy while its
    // workers run (one may hold a lock the child would wait on forever), so
    // an idle process ends them before the fork; the next call starts them
    // again.
    static bool quiet = false;
    pthread_atfork([] { quiet = PoolCache::global().quiesce_before_fork(); },
                   [] { quiet = false; },
                   [] {
                     PoolCache::global().forget_after_fork(quiet);
                     quiet = false;
                   });
#endif
    return c;
  }();
  return *cache;
}

Result<std::shared_ptr<WorkerPool>> PoolCache::acquire(std::uint64_t n) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->pool || state_->size != n) {
    std::shared_ptr<WorkerPool> fresh;
    try {
      fresh = std::make_shared<WorkerPool>(n);
      fresh->start();
    } catch (const std::exception& e) {
      return fail(CoreError::Internal{fill_template("could not start a {}-thread pool for {}: {}",
                                                    {format_count(n), kNumThreadsVar, e.what()})});
    }
    state_->pool = std::move(fresh);
    state_->size = n;
    ++state_->builds;
  }
  return state_->pool;
}

std::optional<std::uint64_t> PoolCache::cached_size() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->pool) return std::nullopt;
  return state_->size;
}

std::uint64_t PoolCache::builds() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->builds;
}

namespace detail {

Result<Placement> select_pool(PoolCache& cache) {
  auto limits = read_runtime_limits();
  if (!limits) return fail(std::move(limits.error()));
  // The thread library's state in a child made by fork still counts the
  // parent's workers, which the child does not have: waking them, or waiting
  // for a slot they hold, would never end. Such a child runs every call alone,
  // as a limit of 1 does; the bits are those of any other thread count.
  const auto n = limits->num_threads;
  if (n == 1u || cache.forked()) return Placement{nullptr, true};
  if (!n || *n >= available_threads()) return Placement{};
  auto pool = cache.acquire(*n);
  if (!pool) return fail(std::move(pool.error()));
  return Placement{std::move(*pool), false};
}

void run_alone_erased(void (*fn)(void*), void* ctx) {
  // The one slot is the caller's: the arena asks for no worker, so none of
  // the default pool's threads is ever started for it.
  tbb::task_arena arena(1, 1);
  arena.execute([&] { fn(ctx); });
}

void pool_job_not_run() { panic("the pool returned without running its job"); }

}  // namespace detail
}  // namespace vexlor::core
