// The worker pool's mechanism (see pool.hpp): jobs, workers, their start and
// their end.

#include "runtime/pool.hpp"

#include <exception>
#include <iterator>
#include <new>
#include <thread>

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "runtime/fork.hpp"
#include "runtime/os.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core::detail {

namespace {

using Clock = std::chrono::steady_clock;

// An idle pool's workers sleep, one of them (the sentinel) waking this often
// to count the process's threads: once none but workers of ours is left, the
// idle workers end, so that a process whose own threads have all ended is gone
// well within a second. Where the system cannot count them, the idle workers
// end after this long without work instead, and the next loop starts them
// again.
constexpr auto kIdleCheck = std::chrono::milliseconds(250);

void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Rounds of waiting before a worker with nothing to do sleeps: first short
// pauses, then rounds that give the processor to other threads. About as long
// as the serial stretch between two loops of one call, so that the next loop
// finds the workers awake (waking a sleeper costs its poster a system call and
// the sleeper far longer); under load, the yields let the thread that holds a
// block run.
constexpr int kPauseRounds = 64;
constexpr int kYieldRounds = 500;

// Waits a little each round: pauses first, then gives the processor to other
// threads; false once it is time to sleep.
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

thread_local Pool* entered = nullptr;    // the pool whose loop or entry this thread runs
thread_local Pool* worker_of = nullptr;  // the pool whose worker this thread is

// The workers of every pool of this process that are running now.
std::atomic<std::uint64_t> running_workers{0};

// No thread of the process but workers of ours is left, or the system cannot
// tell (its count is 0): the idle workers are to end. Reads /proc: called
// without the pool's lock.
bool only_workers_remain() {
  const std::uint64_t all = live_thread_count();
  return all <= running_workers.load(std::memory_order_relaxed);
}

}  // namespace

void (*before_worker_start_for_tests)() = nullptr;

// One parallel loop: blocks claimed one at a time by the thread that posted it
// and by idle workers. It lives on the posting thread's stack, which waits
// until no worker uses it any more.
struct Job {
  void (*block)(void*, std::uint64_t);
  void* ctx;
  std::uint64_t blocks;
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> users{0};  // workers inside the job; raised under the pool's lock
  bool listed = false;        // under the pool's lock
  std::atomic<bool> skip{false};      // a block failed: blocks not yet started are skipped
  std::atomic<bool> claimed{false};   // the thread that sets it writes error
  std::atomic<bool> cancelled{false}; // a worker's thread ended inside a block
  std::exception_ptr error;

  // The unwind that ends a thread carries no object, so the handler below
  // binds its reference to none, which the undefined-behaviour sanitizer
  // reports: this function, which holds only the call of the block and its
  // handlers, opts out of its checks.
#if defined(__GNUC__)
  __attribute__((no_sanitize_undefined))
#endif
  void run(std::uint64_t b) {
    if (skip.load(std::memory_order_relaxed)) return;
    try {
      block(ctx, b);
#if defined(__GLIBC__)
    } catch (abi::__forced_unwind&) {
      // pthread_exit or cancellation ends this thread: the unwind goes on, and
      // the loop, short of this block, must not pass for done.
      cancelled.store(true, std::memory_order_relaxed);
      skip.store(true, std::memory_order_relaxed);
      throw;
#endif
    } catch (...) {
      if (!claimed.exchange(true)) error = std::current_exception();
      skip.store(true, std::memory_order_relaxed);
    }
  }

  // Runs blocks until none is left to claim.
  void drain() {
    for (std::uint64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) run(b);
  }

  // More than one block left unclaimed: worth waking another worker.
  bool has_blocks_for_more() const {
    const std::uint64_t claimed_so_far = next.load(std::memory_order_relaxed);
    return claimed_so_far < blocks && blocks - claimed_so_far > 1;
  }

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= blocks; }
};

Pool::Pool(std::uint64_t threads) : threads_(threads), generation_(fork_generation()) {}

std::shared_ptr<Pool> Pool::make(std::uint64_t threads) {
  return std::shared_ptr<Pool>(new Pool(threads));
}

// Workers hold the pool, so it ends only after the last of them has left, on
// that worker's thread maybe: the threads not joined yet end by themselves.
Pool::~Pool() {
  for (Thread& t : threads_list_) {
    if (t.handle.joinable()) t.handle.detach();
  }
}

bool Pool::current() const { return generation_ == fork_generation(); }

Pool* Pool::of_this_thread() {
  Pool* p = entered;
  return p != nullptr && p->current() ? p : nullptr;
}

Pool::Enter::Enter(Pool* p) : saved_(entered) { entered = p; }
Pool::Enter::~Enter() { entered = saved_; }

std::uint64_t Pool::workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

void Pool::run(std::uint64_t blocks, void (*block)(void*, std::uint64_t), void* ctx) {
  Job job;
  job.block = block;
  job.ctx = ctx;
  job.blocks = blocks;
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
  if (job.cancelled.load(std::memory_order_relaxed)) {
    panic("a worker's thread was ended inside a parallel loop");
  }
}

bool Pool::claim_start(bool by_worker, Thread*& slot) {
  if (stopping_.load(std::memory_order_relaxed) || live_ + 1 >= threads_) return false;
  if (!by_worker && starting_ > 0) return false;
  if (Clock::now() < no_start_before_) return false;
  try {
    slot = &threads_list_.emplace_back();
  } catch (const std::bad_alloc&) {
    no_start_before_ = Clock::now() + kStartPause;
    return false;
  }
  ++live_;
  ++starting_;
  return true;
}

// Starts the worker counted already by claim_start. A thread the system
// refuses, or one without memory for its start, leaves the pool as it was,
// with a pause before the next try.
void Pool::start_worker(Thread* slot) {
  std::thread handle;
  bool started = false;
  try {
    if (before_worker_start_for_tests != nullptr) before_worker_start_for_tests();
    handle = std::thread([self = shared_from_this(), slot] { self->work(*slot); });
    started = true;
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (started) {
    // The worker may have run, and even left, already: a joiner waits for this.
    slot->handle = std::move(handle);
  } else {
    --live_;
    --starting_;
    threads_list_.remove_if([slot](const Thread& t) { return &t == slot; });
    no_start_before_ = Clock::now() + kStartPause;
  }
  done_.notify_all();
}

// Lists the job (the one step that may throw, std::bad_alloc, before anything
// changed), wakes a sleeping worker, and, if the pool is short of workers,
// starts one and joins those that ended by themselves.
void Pool::post(Job& job) {
  Thread* slot = nullptr;
  std::list<Thread> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    job.listed = true;
    listed_.fetch_add(1, std::memory_order_release);
    // Workers that ended by themselves (no caller waited for them) are joined
    // by the next start.
    if (claim_start(false, slot)) ended = take_left();
  }
  // Spinning workers see the job by themselves. One sleeper is woken here,
  // and each worker that takes the job wakes the next while blocks remain,
  // so the posting thread makes at most one wake-up call (and one start).
  if (sleepers_.load(std::memory_order_relaxed) > 0) wake_.notify_one();
  if (slot != nullptr) start_worker(slot);
  for (Thread& t : ended) t.handle.join();
}

void Pool::unlist(Job& job) {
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

// Unlists the job and returns once no worker uses it (every block it claimed
// has ended) and no start of this pool is in flight, whoever claimed it.
void Pool::finish(Job& job) {
  bool starting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unlist(job);
    starting = starting_ > 0;
  }
  for (Backoff b; job.users.load(std::memory_order_acquire) > 0 && b.wait();) {
  }
  if (starting || job.users.load(std::memory_order_acquire) > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_owners_.fetch_add(1);
    done_.wait(lock, [&] { return job.users.load() == 0 && starting_ == 0; });
    sleeping_owners_.fetch_sub(1);
  }
}

// The newest job with blocks left, taken by `worker` under the lock; exhausted
// jobs are dropped from the list on the way.
Job* Pool::take_job(Thread& worker) {
  while (!jobs_.empty()) {
    Job* job = jobs_.back();
    if (!job->exhausted()) {
      worker.busy.store(true, std::memory_order_relaxed);
      job->users.fetch_add(1, std::memory_order_relaxed);
      return job;
    }
    unlist(*job);
  }
  return nullptr;
}

// Leaves a job, without the lock: the last worker out wakes its owner if
// asleep on it. The job may end as soon as the count falls to 0: nothing of it
// is read after.
void Pool::release(Job& job, Thread& worker) {
  worker.busy.store(false);
  if (job.users.fetch_sub(1) == 1 && sleeping_owners_.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_.notify_all();
  }
}

bool Pool::leaving(const Thread& worker) const {
  return stopping_.load(std::memory_order_relaxed) || worker.asked.load();
}

// The next job for `worker` (its use counted), or null when the worker is to
// end: the pool stops, it was asked to (retire), or no thread but ours
// is left. The worker spins first, without the lock: the next loop of a call
// comes soon.
Job* Pool::next_job(Thread& worker) {
  Job* job = nullptr;
  bool wake_next = false;
  for (Backoff backoff; !leaving(worker);) {
    if (listed_.load(std::memory_order_acquire) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (leaving(worker)) break;
      job = take_job(worker);
      wake_next = job != nullptr && job->has_blocks_for_more() && sleepers_.load(std::memory_order_relaxed) > 0;
    }
    if (job != nullptr || !backoff.wait()) break;
  }
  if (job == nullptr && !leaving(worker)) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool sentinel = false;
    Clock::time_point check_at{};
    while (!leaving(worker) && (job = take_job(worker)) == nullptr) {
      if (!sentinel && !has_sentinel_) {
        has_sentinel_ = sentinel = true;
        check_at = Clock::now() + kIdleCheck;
      }
      sleepers_.fetch_add(1, std::memory_order_relaxed);
      bool timed_out = false;
      if (sentinel) {
        timed_out = wake_.wait_until(lock, check_at) == std::cv_status::timeout;
      } else {
        wake_.wait(lock);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      if (timed_out) {
        lock.unlock();
        const bool alone = only_workers_remain();
        lock.lock();
        // A job listed meanwhile is taken by the loop's next test instead.
        if (alone && jobs_.empty()) ask_all_to_leave();
        check_at = Clock::now() + kIdleCheck;
      }
    }
    if (sentinel) has_sentinel_ = false;
    wake_next = job != nullptr && job->has_blocks_for_more() && sleepers_.load(std::memory_order_relaxed) > 0;
  }
  // Wake the next worker while more blocks remain than this one will take.
  if (wake_next) wake_.notify_one();
  return job;
}

// Asks every worker to end once it holds no job, under the lock; none is
// waited for.
void Pool::ask_all_to_leave() {
  for (Thread& t : threads_list_) {
    if (!t.left) t.asked.store(true);
  }
  wake_.notify_all();
}

// Leaves the count of workers, waking a stop() or retire() that waits.
void Pool::worker_left(Thread& worker) {
  running_workers.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  --live_;
  worker.left = true;
  done_.notify_all();
}

bool Pool::leavers_joinable() const {
  for (const Thread& t : threads_list_) {
    if ((t.left || t.waited) && !(t.left && t.handle.joinable())) return false;
  }
  return true;
}

std::list<Pool::Thread> Pool::take_left() {
  std::list<Thread> left;
  for (auto it = threads_list_.begin(); it != threads_list_.end();) {
    const auto next = std::next(it);
    if (it->left && it->handle.joinable()) left.splice(left.end(), threads_list_, it);
    it = next;
  }
  return left;
}

void Pool::work(Thread& me) {
  // However the thread ends (a return, or the unwind of pthread_exit), it
  // leaves the count; the shared_ptr that started it keeps the pool alive.
  struct Leave {
    Pool& pool;
    Thread& me;
    ~Leave() { pool.worker_left(me); }
  } leave{*this, me};
  running_workers.fetch_add(1, std::memory_order_relaxed);
  worker_of = this;
  Enter enter(this);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    --starting_;
    if (sleeping_owners_.load(std::memory_order_relaxed) > 0) done_.notify_all();
    if (leaving(me)) return;  // asked to end before it ran
    // Starts spread as a tree: while loops wait and the pool is short of
    // workers, each new worker starts two more, so that a pool of n comes to
    // strength after about log2(n) thread starts in a row.
    for (int i = 0; i < 2; ++i) {
      Thread* next = nullptr;
      if (listed_.load(std::memory_order_relaxed) == 0 || !claim_start(true, next)) break;
      lock.unlock();
      start_worker(next);
      lock.lock();
    }
  }
  for (Job* job; (job = next_job(me)) != nullptr;) {
    // A thread ended inside a block still lets go of its job.
    struct Unwind {
      Pool& pool;
      Job* job;
      Thread& me;
      ~Unwind() {
        if (job != nullptr) pool.release(*job, me);
      }
    } unwind{*this, job, me};
    job->drain();
  }
}

void Pool::stop() {
  std::list<Thread> ended;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    wake_.notify_all();
    // A block of this very pool may drop its last handle: that worker leaves
    // once its block returns, and is not waited for.
    const std::uint64_t self = worker_of == this ? 1 : 0;
    done_.wait(lock, [&] { return live_ <= self && leavers_joinable(); });
    ended = take_left();
  }
  for (Thread& t : ended) t.handle.join();
}

void Pool::retire(std::uint64_t keep) {
  std::list<Thread> ended;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Workers already asked to end are on their way out: they do not count.
    std::uint64_t staying = 0;
    for (const Thread& t : threads_list_) staying += !t.left && !t.asked.load();
    for (const bool idle : {true, false}) {
      for (Thread& t : threads_list_) {
        if (staying <= keep) break;
        if (t.left || t.asked.load() || t.busy.load() == idle) continue;
        // An idle worker (or one not yet running) takes no job once asked,
        // since it takes jobs under this lock.
        t.asked.store(true);
        t.waited = idle;
        --staying;
      }
    }
    wake_.notify_all();
    // With the workers that ended by themselves since the last join.
    done_.wait(lock, [&] { return leavers_joinable(); });
    ended = take_left();
  }
  for (Thread& t : ended) t.handle.join();
}

void forget_workers() noexcept { running_workers.store(0, std::memory_order_relaxed); }

}  // namespace vexlor::core::detail
