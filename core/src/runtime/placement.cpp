// Where a call runs: inline, on the default pool, or on the cached pool of its
// thread limit; and the pools of this process, which a child made by fork
// forgets. The pools' mechanism is in pool.cpp.

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "runtime/fork.hpp"
#include "runtime/os.hpp"
#include "runtime/pool.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

namespace {

using detail::Pool;

// The calling thread runs its call inline.
thread_local bool thread_runs_inline = false;

std::uint64_t processors() {
  const std::uint64_t n = detail::processor_count();
  return n < 1 ? 1 : n;
}

std::uint64_t checked_thread_count(std::uint64_t threads) {
  if (threads == 0 || threads > std::uint64_t(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("thread count out of range");
  }
  return threads;
}

// The pools of this process. A child made by fork drops the copy it got from
// its parent for good (forget_pools) and makes a new one on first use, so
// nothing here needs a lock to be found.
struct Registry {
  std::mutex mutex;  // guards the default pool's making
  std::atomic<Pool*> default_pool{nullptr};
  std::shared_ptr<Pool> default_owner;  // never released, like the registry
  PoolCache cache;
  Registry* older = nullptr;  // the next of the registries forgotten
};

std::atomic<Registry*> registry_now{nullptr};
// The registries copied from parents, kept reachable so that a leak checker
// does not report what a child leaves alone on purpose.
Registry* forgotten = nullptr;

Registry& registry() {
  Registry* r = registry_now.load(std::memory_order_acquire);
  if (r != nullptr) return *r;
  auto* fresh = new Registry();
  if (registry_now.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *r;
}

// The pool for calls without a limit, sized by the processors of the thread
// that first needs it. Making it starts no thread.
Pool& default_pool() {
  Registry& r = registry();
  Pool* p = r.default_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard<std::mutex> lock(r.mutex);
  p = r.default_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    r.default_owner = Pool::make(processors());
    p = r.default_owner.get();
    r.default_pool.store(p, std::memory_order_release);
  }
  return *p;
}

// The concurrency of the pool the calling thread works in; 0 outside every pool.
std::uint64_t pool_concurrency() {
  const Pool* p = Pool::of_this_thread();
  return p != nullptr ? p->threads() : 0;
}

// Pools copied from a parent and dropped in the child, kept reachable as the
// registries are.
struct ForgottenPool {
  std::shared_ptr<Pool> pool;
  ForgottenPool* older;
};
std::atomic<ForgottenPool*> forgotten_pools{nullptr};

}  // namespace

namespace detail {

void forget_pools() noexcept {
  forget_workers();
  Registry* old = registry_now.exchange(nullptr, std::memory_order_relaxed);
  if (old == nullptr) return;
  old->older = forgotten;
  forgotten = old;
}

bool running_inline() noexcept { return thread_runs_inline; }

InlineScope::InlineScope() noexcept : saved_(thread_runs_inline) { thread_runs_inline = true; }
InlineScope::~InlineScope() { thread_runs_inline = saved_; }

std::uint64_t blocks_for(std::uint64_t items) {
  const Pool* p = Pool::of_this_thread();
  const std::uint64_t threads = p != nullptr ? p->threads() : default_pool().threads();
  if (threads <= 1) return 1;
  // Four blocks a thread: a thread that drew slow items leaves the rest to
  // the others.
  const std::uint64_t blocks = threads * 4;
  return items < blocks ? items : blocks;
}

void run_blocks(std::uint64_t blocks, void (*block)(void*, std::uint64_t), void* ctx) {
  Pool* p = thread_runs_inline ? nullptr : Pool::of_this_thread();
  if (p == nullptr && !thread_runs_inline) p = &default_pool();
  if (p == nullptr || p->threads() <= 1 || blocks <= 1) {
    for (std::uint64_t b = 0; b < blocks; ++b) block(ctx, b);
    return;
  }
  p->run(blocks, block, ctx);
}

}  // namespace detail

struct WorkerPool::Impl {
  explicit Impl(std::uint64_t threads) : pool(Pool::make(threads)) {}
  ~Impl() {
    if (pool->current()) {
      pool->stop();
    } else {
      // A pool copied from the parent by fork is left as it is: its workers
      // are not in this process, and its lock and condition variables may
      // hold their state.
      auto* kept = new (std::nothrow) ForgottenPool{std::move(pool), forgotten_pools.load()};
      if (kept == nullptr) {
        // No memory to keep it reachable: the handle is dropped unreleased.
        union Unreleased {
          std::shared_ptr<Pool> handle;
          explicit Unreleased(std::shared_ptr<Pool>&& p) : handle(std::move(p)) {}
          ~Unreleased() {}
        } unreleased(std::move(pool));
        return;
      }
      while (!forgotten_pools.compare_exchange_weak(kept->older, kept)) {
      }
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  std::shared_ptr<Pool> pool;
};

WorkerPool::WorkerPool(std::uint64_t threads)
    : impl_(std::make_unique<Impl>(checked_thread_count(threads))), threads_(threads) {}
WorkerPool::~WorkerPool() = default;
WorkerPool::WorkerPool(WorkerPool&&) noexcept = default;
WorkerPool& WorkerPool::operator=(WorkerPool&&) noexcept = default;

void WorkerPool::execute_erased(void (*fn)(void*), void* ctx) {
  // The calling thread runs the job; the loops it starts use this pool.
  Pool::Enter enter(impl_->pool.get());
  fn(ctx);
}

std::uint64_t WorkerPool::workers() const { return impl_->pool->workers(); }
void WorkerPool::retire(std::uint64_t keep) { impl_->pool->retire(keep); }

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

PoolCache& PoolCache::global() { return registry().cache; }

Result<std::shared_ptr<WorkerPool>> PoolCache::acquire(std::uint64_t n) {
  // The pool replaced, released once the lock is: if no caller runs on it, its
  // workers are stopped and joined then, with no other caller kept waiting.
  std::shared_ptr<WorkerPool> replaced;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->pool || state_->size != n) {
    std::shared_ptr<WorkerPool> fresh;
    try {
      fresh = std::make_shared<WorkerPool>(n);
    } catch (const std::exception& e) {
      return fail(CoreError::Internal{fill_template("could not start a {}-thread pool for {}: {}",
                                                    {format_count(n), kNumThreadsVar, e.what()})});
    }
    replaced = std::exchange(state_->pool, std::move(fresh));
    state_->size = n;
    ++state_->builds;
  }
  return state_->pool;
}

void PoolCache::retire(std::uint64_t keep) {
  std::shared_ptr<WorkerPool> pool;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    pool = state_->pool;
  }
  if (pool) pool->retire(keep);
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
  if (running_inline()) return Placement{nullptr, true};
  Registry& r = registry();
  const std::optional<std::uint64_t> limit = limits->num_threads;
  const std::uint64_t in_pool = pool_concurrency();
  const std::uint64_t available = in_pool > 0 ? in_pool : processors();
  // A call outside every pool at a limit n ends those workers of the pools it
  // does not use that would put the core over n - 1 threads beside the pool
  // it runs on at full strength (own_threads - 1 workers), so that the cap
  // holds while it runs. A call without a limit ends none, nor does a call
  // inside a pool (the cap is that pool's).
  const bool capped = limit && in_pool == 0;
  const auto keep_beside = [&](std::uint64_t own_threads) {
    return *limit > own_threads ? *limit - own_threads : 0;
  };
  if (in_pool == 0 && (limit == 1u || available == 1)) {
    if (capped) {
      // Inline: every worker of ours is beside the call.
      std::uint64_t keep = keep_beside(1);
      if (Pool* d = r.default_pool.load(std::memory_order_acquire)) {
        const std::uint64_t kept = std::min(keep, d->workers());
        d->retire(kept);
        keep -= kept;
      }
      r.cache.retire(keep);
    }
    return Placement{nullptr, true};
  }
  if (limit == 1u) return Placement{nullptr, true};
  // The threads of the pool the call runs on.
  const std::uint64_t threads = !limit || *limit >= available ? available : *limit;
  // Inside a pool the call stays where it is.
  if (in_pool > 0 && threads == available) return Placement{};
  // The default pool serves calls at its own size; another size gets a cached
  // pool of exactly that many threads.
  if (in_pool == 0 && threads == default_pool().threads()) {
    if (capped) r.cache.retire(keep_beside(threads));
    return Placement{};
  }
  auto pool = r.cache.acquire(threads);
  if (!pool) return fail(std::move(pool.error()));
  if (capped) default_pool().retire(keep_beside(threads));
  return Placement{std::move(*pool), false};
}

void pool_job_not_run() { panic("the pool returned without running its job"); }

}  // namespace detail
}  // namespace vexlor::core
