// The worker pools behind run_in_pool: one cached task arena per thread limit,
// and calls that run inline.

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#if !defined(VEXLOR_SERIAL_POOL)
#include <oneapi/tbb/task.h>
#endif

#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "runtime/fork.hpp"
#include "runtime/os.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

namespace {

// The calling thread runs its call inline.
thread_local bool thread_runs_inline = false;
// Threads of a WorkerPool's arena, on the thread that entered it.
thread_local std::uint64_t entered_pool_threads = 0;

// True on a thread that runs a task of the thread library, whichever thread
// it is; the library is not asked on a thread that never used it.
bool in_library_task() {
#if defined(VEXLOR_SERIAL_POOL)
  return false;  // the stand-in's tasks run on the thread that entered the arena
#else
  return tbb::task::current_context() != nullptr;
#endif
}

int checked_thread_count(std::uint64_t threads) {
  if (threads == 0 || threads > std::uint64_t(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("thread count out of range");
  }
  return static_cast<int>(threads);
}

}  // namespace

namespace detail {

bool running_inline() noexcept {
  if (thread_runs_inline || in_fork_of_busy_parent()) return true;
  before_library_use();  // every caller uses the library when this is false
  return false;
}

InlineScope::InlineScope() noexcept : saved_(thread_runs_inline) { thread_runs_inline = true; }
InlineScope::~InlineScope() { thread_runs_inline = saved_; }

}  // namespace detail

struct WorkerPool::Impl {
  // No slot is set aside for outside callers: a caller takes one of the n
  // slots, so the pool never runs more than n threads, even when several
  // callers enter at once (with a reserved slot, the thread library lends a
  // queued job an extra worker).
  explicit Impl(int threads) : arena(threads, 0) {}
  tbb::task_arena arena;
};

WorkerPool::WorkerPool(std::uint64_t threads)
    : impl_(std::make_unique<Impl>(checked_thread_count(threads))), threads_(threads) {}
WorkerPool::~WorkerPool() = default;
WorkerPool::WorkerPool(WorkerPool&&) noexcept = default;
WorkerPool& WorkerPool::operator=(WorkerPool&&) noexcept = default;

void WorkerPool::start() {
  detail::before_library_use();
  impl_->arena.initialize();
}

void WorkerPool::execute_erased(void (*fn)(void*), void* ctx) {
  // The calling thread joins the arena for the job when a slot is free (the
  // other workers help it), else hands the job over and waits;
  // a thread already in this arena runs the job in place, and a worker of
  // another arena keeps serving that arena while it waits.
  struct Entered {
    std::uint64_t saved = entered_pool_threads;
    ~Entered() { entered_pool_threads = saved; }
  } entered;
  entered_pool_threads = threads_;
  impl_->arena.execute([&] { fn(ctx); });
}

namespace {

// The concurrency of the pool the calling thread works in; 0 outside every pool.
std::uint64_t pool_concurrency() {
  if (entered_pool_threads > 0) return entered_pool_threads;
  if (!in_library_task()) return 0;
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::uint64_t>(n);
}

std::uint64_t processors() {
  const std::uint64_t n = detail::processor_count();
  return n < 1 ? 1 : n;
}

}  // namespace

std::uint64_t available_threads() {
  if (detail::running_inline()) return 1;
  const std::uint64_t in_pool = pool_concurrency();
  return in_pool > 0 ? in_pool : processors();
}

struct PoolCache::State {
  mutable std::mutex mutex;
  std::shared_ptr<WorkerPool> pool;
  std::uint64_t size = 0;
  std::uint64_t builds = 0;
};

PoolCache::PoolCache() : state_(std::make_unique<State>()) {}
PoolCache::~PoolCache() = default;

PoolCache& PoolCache::global() {
  // Leaked on purpose: the cached pool must outlive every caller, and tearing
  // an arena down during static destruction races the thread library's own.
  static PoolCache* cache = new PoolCache();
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

Result<Placement> select_pool() {
  auto limits = read_runtime_limits();
  if (!limits) return fail(std::move(limits.error()));
  std::optional<std::uint64_t> n = limits->num_threads;
  if (n == 1u || running_inline()) return Placement{nullptr, true};
  const std::uint64_t in_pool = pool_concurrency();
  const std::uint64_t available = in_pool > 0 ? in_pool : processors();
  if (!n || *n >= available) {
    // Inside a pool the call stays where it is.
    if (in_pool > 0) return Placement{};
    if (available == 1) return Placement{nullptr, true};
    n = available;
  }
  // An arena of n threads asks the library for n workers, and a request
  // above its limit prints a warning on standard error. That limit is at
  // least the allowed parallelism less one (the default pool's concurrency,
  // fixed by the processors the process had when the library started, unless
  // the program set another): from there on, the default pool serves, with
  // no more threads than asked for. So does it for a caller with exactly its
  // processors, and for one whose affinity has widened since.
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (*n >= allowed) return Placement{};
  auto pool = PoolCache::global().acquire(*n);
  if (!pool) return fail(std::move(pool.error()));
  return Placement{std::move(*pool), false};
}

void pool_job_not_run() { panic("the pool returned without running its job"); }

}  // namespace detail
}  // namespace vexlor::core
