#pragma once
// A worker pool: parallel loops cut into numbered blocks, claimed one at a
// time by the thread that posts the loop and by idle workers. Which pool a
// call runs on, and how many threads that pool may have, is decided in
// placement.cpp.
//
// Workers start when a loop finds the pool short of them (the poster starts
// one, each new worker two more). Idle, they sleep; once no thread of the
// process but workers of ours is left (or, where the system cannot count its
// threads, after a quarter of a second without work), they end, so a pool
// never keeps a process alive once its other threads have ended. A worker
// that the system refuses, or that finds no memory for its start, is not an
// error: the loop runs on the threads there are, the poster at least, with
// the same bits. The pool's other allocations (the pool itself, the list of
// loops growing) throw std::bad_alloc to the caller before anything changed.
// No thread of ours ends the process, and the pool stays usable.
//
// A loop returns only once no start of its pool is in flight, and retire()
// and stop() only once the threads they end at once are joined: after them no
// thread of ours is half started or half ended (unless another thread is
// posting meanwhile), so a fork then copies no lock that a thread library or
// an allocator holds for such a thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexlor::core::detail {

struct Job;

// Forgets the workers counted in a parent: called in a child made by fork.
void forget_workers() noexcept;

// Tests only: runs before each worker start; what it throws stands for the
// system refusing the thread.
extern void (*before_worker_start_for_tests)();

// After a start that failed, no start is tried for this long: the loops in
// between run on the threads there are.
inline constexpr std::chrono::milliseconds kStartPause{1000};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // A pool of `threads` threads at most: the poster and threads - 1 workers,
  // none started yet.
  static std::shared_ptr<Pool> make(std::uint64_t threads);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  std::uint64_t threads() const { return threads_; }

  // False in a child made by fork after this pool was made: its workers are
  // not in this process and its lock may have been copied held, so nothing of
  // it may be touched there.
  bool current() const;

  // The pool the calling thread works in: the one whose worker it is, or whose
  // loop or entry it runs; null outside every pool.
  static Pool* of_this_thread();

  // Marks the calling thread as working in this pool while the scope lives.
  class Enter {
   public:
    explicit Enter(Pool* p);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Pool* saved_;
  };

  // Runs block(ctx, b) for b in [0, blocks) on the calling thread and the
  // workers that join in. The first exception a block throws reaches the
  // caller once every block that started has ended; blocks not yet started
  // are skipped. A worker's thread ended inside a block (pthread_exit,
  // cancellation) makes it throw Panic then. Without memory to list the
  // loop, it throws std::bad_alloc before any block runs.
  void run(std::uint64_t blocks, void (*block)(void*, std::uint64_t), void* ctx);

  // Ends every worker for good (later loops run on their posters alone);
  // returns once all but the calling thread have left.
  void stop();

  // Ends workers until at most `keep` remain (the excess over a thread limit
  // of a pool that a call does not use): idle ones first, at once; then, if
  // still too many, busy ones, each once the loop it works in lets it go.
  // Returns once the idle ones it ended, and the workers that ended by
  // themselves before, are joined; the busy ones are joined by a later start,
  // retire or stop.
  void retire(std::uint64_t keep);

  // Workers started and not yet ended.
  std::uint64_t workers() const;

 private:
  explicit Pool(std::uint64_t threads);

  // A worker's thread, from its start until it is joined, or detached with
  // the pool.
  struct Thread {
    std::thread handle;              // stored by the starter, maybe after the worker ran
    bool left = false;               // has left the count of workers; under the lock
    bool waited = false;             // a retire() waits for it; under the lock
    std::atomic<bool> busy{false};   // holds a job; set under the lock
    std::atomic<bool> asked{false};  // to end once it holds no job; set under the lock
  };

  void post(Job& job);
  void finish(Job& job);
  void unlist(Job& job);
  Job* take_job(Thread& worker);
  Job* next_job(Thread& worker);
  void release(Job& job, Thread& worker);
  bool leaving(const Thread& worker) const;
  void work(Thread& me);
  // Called under the lock: whether the caller is to start a worker (counted
  // already, its slot listed), the pool being short of them, no pause after a
  // failed start running and, for a poster, no start in flight. Allocates
  // the slot; without memory for it, no start (and the pause).
  bool claim_start(bool by_worker, Thread*& slot);
  void start_worker(Thread* slot);
  void ask_all_to_leave();
  void worker_left(Thread& worker);
  // Under the lock: every worker a retire() waits for has left, and every
  // one that has left has its handle stored; and the records of those that
  // have left, moved out of the list (no allocation) for their threads to
  // be joined.
  bool leavers_joinable() const;
  std::list<Thread> take_left();

  const std::uint64_t threads_;
  const std::uint64_t generation_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // workers, for new jobs, the stop or a retirement
  std::condition_variable done_;  // posters, for the last user of their job; stop(), for leavers
  std::vector<Job*> jobs_;        // jobs with blocks maybe left, oldest first
  std::atomic<int> listed_{0};    // jobs_.size(), read without the lock
  std::atomic<int> sleepers_{0};  // workers asleep on wake_; changed under the lock
  std::atomic<int> sleeping_owners_{0};
  // Written under the lock, read without it by spinning workers.
  std::atomic<bool> stopping_{false};
  // Under the lock.
  std::uint64_t live_ = 0;      // workers started and not yet left
  std::uint64_t starting_ = 0;  // starts in flight (counted in live_)
  bool has_sentinel_ = false;   // an idle worker wakes now and then to count the threads
  std::list<Thread> threads_list_;  // workers' threads not yet joined
  std::chrono::steady_clock::time_point no_start_before_{};
};

}  // namespace vexlor::core::detail
