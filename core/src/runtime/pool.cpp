// The worker pools behind run_in_pool and the parallel loops: a default pool
// for calls without a limit, one cached pool per other limit, and calls that
// run inline.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "runtime/fork.hpp"
#include "runtime/os.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

namespace {

// The calling thread runs its call inline.
thread_local bool thread_runs_inline = false;

void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Rounds of waiting before a thread with nothing to do sleeps: first short
// pauses, then rounds that give the processor to other threads. About as long
// as the serial stretch between two loops of one call, so that the next loop
// finds the workers awake (waking a sleeper costs its poster a system call and
// the sleeper far longer); under load, the yields let the thread that holds a
// block run.
constexpr int kPauseRounds = 64;
constexpr int kYieldRounds = 500;

// Waits a little each round: pauses first, then gives the processor to other
// threads (under load, perhaps the one that holds the block waited for);
// false once it is time to sleep.
class Backoff {
 public:
  bool wait() {
    if (round_ < kPauseRounds) {
      for (int i = 0; i < 16; ++i) cpu_relax();
    } else if (round_ < kPauseRounds + kYieldRounds) {
      std::this_thread::yield();
    } else {
      return false;
    }
    ++round_;
    return true;
  }

 private:
  int round_ = 0;
};

std::uint64_t processors() {
  const std::uint64_t n = detail::processor_count();
  return n < 1 ? 1 : n;
}

// One parallel loop: blocks claimed one at a time by the thread that posted
// it and by idle workers. It lives on the posting thread's stack, which waits
// until no worker uses it any more.
struct Job {
  void (*block)(void*, std::uint64_t);
  void* ctx;
  std::uint64_t blocks;
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> users{0};  // workers inside the job; raised under the pool's lock
  bool listed = false;        // under the pool's lock
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written by the thread that set failed

  void run(std::uint64_t b) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      block(ctx, b);
#if defined(__GLIBC__)
    } catch (abi::__forced_unwind&) {
      // A thread ended by pthread_exit or cancellation unwinds on; the loop
      // stops taking blocks.
      failed.store(true, std::memory_order_relaxed);
      throw;
#endif
    } catch (...) {
      if (!failed.exchange(true)) error = std::current_exception();
    }
  }

  // Runs blocks until none is left to claim.
  void drain() {
    for (std::uint64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) run(b);
  }

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= blocks; }
};

}  // namespace

// A pool of `threads` threads: the thread that posts a loop and threads - 1
// workers. Made in one process, it is never touched in a child made by fork
// (see forget_pools): its workers did not come along, and its lock may have
// been copied held.
class Pool {
 public:
  explicit Pool(std::uint64_t threads) : threads_(threads), generation_(detail::fork_generation()) {
    workers_.reserve(static_cast<std::size_t>(threads - 1));
    try {
      for (std::uint64_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }

  // Only in the process that made it (see WorkerPool::Impl).
  ~Pool() { stop(); }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::uint64_t threads() const { return threads_; }

  Pool* older = nullptr;  // the next of the pools a child forgot (see WorkerPool::Impl)

  // False in a child made by fork after this pool was made.
  bool current() const { return generation_ == detail::fork_generation(); }

  // The pool the calling thread works in: the one whose worker it is, or whose
  // loop or run_in_pool entry it runs; null outside every pool.
  static Pool* of_this_thread() {
    Pool* p = entered;
    return p != nullptr && p->current() ? p : nullptr;
  }

  // Marks the calling thread as working in this pool while the scope lives.
  class Enter {
   public:
    explicit Enter(Pool* p) : saved_(entered) { entered = p; }
    ~Enter() { entered = saved_; }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Pool* saved_;
  };

  void run(Job& job) {
    post(job);
    {
      // Even a thread that unwinds waits for the workers to leave its job.
      struct Finish {
        Pool& pool;
        Job& job;
        ~Finish() { pool.finish(job); }
      } finish{*this, job};
      Enter enter(this);
      job.drain();
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  static thread_local Pool* entered;

  void post(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
      job.listed = true;
      listed_.fetch_add(1, std::memory_order_release);
    }
    // Spinning workers see the job by themselves. One sleeper is woken here,
    // and each worker that takes the job wakes the next while blocks remain,
    // so the posting thread makes at most one wake-up call.
    if (sleepers_.load(std::memory_order_relaxed) > 0) wake_.notify_one();
  }

  void unlist(Job& job) {
    if (!job.listed) return;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (*it == &job) {
        jobs_.erase(it);
        break;
      }
    }
    job.listed = false;
    listed_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Returns once no worker uses the job: every block it claimed has ended.
  void finish(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unlist(job);
    }
    for (Backoff b; job.users.load(std::memory_order_acquire) > 0 && b.wait();) {
    }
    if (job.users.load(std::memory_order_acquire) > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_owners_.fetch_add(1);
      done_.wait(lock, [&] { return job.users.load() == 0; });
      sleeping_owners_.fetch_sub(1);
    }
  }

  // The newest job with blocks left, taken under the lock; exhausted jobs are
  // dropped from the list on the way.
  Job* take_job() {
    while (!jobs_.empty()) {
      Job* job = jobs_.back();
      if (!job->exhausted()) {
        job->users.fetch_add(1, std::memory_order_relaxed);
        return job;
      }
      unlist(*job);
    }
    return nullptr;
  }

  void work() {
    Enter enter(this);
    for (;;) {
      Job* job = nullptr;
      bool wake_next = false;
      for (Backoff backoff; job == nullptr;) {
        if (listed_.load(std::memory_order_acquire) > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_) return;
          job = take_job();
        } else if (stopping_.load(std::memory_order_relaxed) || !backoff.wait()) {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!stopping_ && (job = take_job()) == nullptr) {
            sleepers_.fetch_add(1, std::memory_order_relaxed);
            wake_.wait(lock);
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
          }
          if (stopping_) return;
        }
        wake_next = job != nullptr && job->blocks - job->next.load(std::memory_order_relaxed) > 1 &&
                    sleepers_.load(std::memory_order_relaxed) > 0;
      }
      if (wake_next) wake_.notify_one();
      job->drain();
      // The job may end as soon as the count falls to 0: nothing of it is
      // read after. An owner asleep on it is woken under the lock, so that
      // the wake-up cannot fall between its check and its sleep.
      if (job->users.fetch_sub(1) == 1 && sleeping_owners_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
      }
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (auto& t : workers_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the last handle dropped by a block of this very pool
      } else {
        t.join();
      }
    }
  }

  const std::uint64_t threads_;
  const std::uint64_t generation_;
  std::mutex mutex_;
  std::condition_variable wake_;  // workers, for new jobs or the stop
  std::condition_variable done_;  // posting threads, for the last user of their job
  std::vector<Job*> jobs_;        // jobs with blocks maybe left, oldest first
  std::atomic<int> listed_{0};    // jobs_.size(), read without the lock
  std::atomic<int> sleepers_{0};  // workers asleep on wake_; changed under the lock
  std::atomic<int> sleeping_owners_{0};
  std::atomic<bool> stopping_{false};  // written under the lock
  std::vector<std::thread> workers_;
};

thread_local Pool* Pool::entered = nullptr;

namespace {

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
// that first needs it.
Pool& default_pool() {
  Registry& r = registry();
  Pool* p = r.default_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard<std::mutex> lock(r.mutex);
  p = r.default_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Pool(processors());  // never destroyed, like the registry
    r.default_pool.store(p, std::memory_order_release);
  }
  return *p;
}

// The concurrency of the pool the calling thread works in; 0 outside every pool.
std::uint64_t pool_concurrency() {
  const Pool* p = Pool::of_this_thread();
  return p != nullptr ? p->threads() : 0;
}

}  // namespace

namespace detail {

void forget_pools() noexcept {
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
  Job job;
  job.block = block;
  job.ctx = ctx;
  job.blocks = blocks;
  p->run(job);
}

}  // namespace detail

// Pools copied from a parent and dropped in the child, kept reachable as the
// registries are.
std::atomic<Pool*> forgotten_pools{nullptr};

struct WorkerPool::Impl {
  explicit Impl(std::uint64_t threads) : pool(new Pool(threads)) {}
  ~Impl() {
    // A pool copied from the parent by fork is left as it is: its workers are
    // not in this process, and its lock and condition variables may hold
    // their state (destroying a condition variable waits for its waiters).
    if (pool->current()) {
      delete pool;
    } else {
      pool->older = forgotten_pools.load();
      while (!forgotten_pools.compare_exchange_weak(pool->older, pool)) {
      }
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Pool* pool;
};

WorkerPool::WorkerPool(std::uint64_t threads)
    : impl_(std::make_unique<Impl>(checked_thread_count(threads))), threads_(threads) {}
WorkerPool::~WorkerPool() = default;
WorkerPool::WorkerPool(WorkerPool&&) noexcept = default;
WorkerPool& WorkerPool::operator=(WorkerPool&&) noexcept = default;

void WorkerPool::execute_erased(void (*fn)(void*), void* ctx) {
  // The calling thread runs the job; the loops it starts use this pool.
  Pool::Enter enter(impl_->pool);
  fn(ctx);
}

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
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->pool || state_->size != n) {
    std::shared_ptr<WorkerPool> fresh;
    try {
      fresh = std::make_shared<WorkerPool>(n);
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
  // The default pool serves a limit of its own size; another limit gets a
  // cached pool of exactly that many threads.
  if (in_pool == 0 && *n == default_pool().threads()) return Placement{};
  auto pool = PoolCache::global().acquire(*n);
  if (!pool) return fail(std::move(pool.error()));
  return Placement{std::move(*pool), false};
}

void pool_job_not_run() { panic("the pool returned without running its job"); }

}  // namespace detail
}  // namespace vexlor::core
