// The pool's mechanism: a loop's failures, workers that end when idle and come
// back, threads the system refuses, and a process whose own threads have all
// ended.

#include "runtime/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "runtime/os.hpp"
#include "test_util.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::core {
namespace {

using namespace std::chrono_literals;

// Items that each take a while, so that every worker joins in.
void slow_item() { std::this_thread::sleep_for(100us); }

TEST(PoolLoop, TheFailureOfOneBlockReachesTheCaller) {
  // One block of many fails, on whichever thread runs it: the loop must not
  // return as if done.
  for (const int failing : {0, 37, 255}) {
    std::vector<int> done(256, 0);
    try {
      testing::in_arena(4, [&] {
        parallel_for_each_item(0, 256, [&](int i) {
          if (i == failing) throw std::runtime_error("block " + std::to_string(i));
          slow_item();
          done[std::size_t(i)] = 1;
        });
      });
      ADD_FAILURE() << "no exception from block " << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "block " + std::to_string(failing));
    }
  }
}

TEST(PoolLoop, BlocksNotStartedAfterAFailureAreSkipped) {
  std::atomic<int> ran{0};
  EXPECT_THROW(testing::in_arena(4,
                                 [&] {
                                   parallel_for_each_item(0, 256, [&](int i) {
                                     if (i == 0) throw std::runtime_error("first");
                                     ++ran;
                                     slow_item();
                                   });
                                 }),
               std::runtime_error);
  // Only the blocks the other threads had claimed before the failure ran.
  EXPECT_LT(ran.load(), 64);
}

TEST(PoolWorkers, StartWithTheFirstLoopAndEndWhenRetired) {
  if (detail::processor_count() < 2) GTEST_SKIP() << "needs 2 processors";
  WorkerPool pool(4);
  EXPECT_EQ(pool.workers(), 0u);  // a pool starts no thread by itself
  const auto sums = [&] {
    std::vector<double> out(64);
    auto job = [&] {
      parallel_for_each_item(0, 64, [&](int i) {
        slow_item();
        double s = -0.0;
        for (int j = 1; j <= 1000; ++j) s = s + 1.0 / double(i * 1000 + j);
        out[std::size_t(i)] = s;
      });
    };
    pool.execute(job);
    return out;
  };
  const std::vector<double> first = sums();
  EXPECT_GE(pool.workers(), 1u);
  EXPECT_LE(pool.workers(), 3u);
  // Idle, with this thread alive, the workers stay where the process's
  // threads can be counted; elsewhere they end after a while without work.
  std::this_thread::sleep_for(600ms);
  if (detail::live_thread_count() > 0) {
    EXPECT_GE(pool.workers(), 1u);
  } else {
    EXPECT_EQ(pool.workers(), 0u);
  }
  pool.retire(0);
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_EQ(sums(), first);
  EXPECT_GE(pool.workers(), 1u);
}

TEST(PoolWorkers, RetireEndsOnlyTheExcess) {
  // Idle workers beyond `keep` end at once; busy ones (here all, in another
  // thread's loop) once that loop lets them go.
  if (detail::processor_count() < 2) GTEST_SKIP() << "needs 2 processors";
  WorkerPool pool(4);
  const auto to_strength = [&] {
    auto loop = [] { parallel_for_each_item(0, 64, [](int) { slow_item(); }); };
    for (int round = 0; round < 100 && pool.workers() < 3; ++round) pool.execute(loop);
    ASSERT_EQ(pool.workers(), 3u);
  };
  to_strength();
  pool.retire(3);
  EXPECT_EQ(pool.workers(), 3u);
  pool.retire(1);
  EXPECT_EQ(pool.workers(), 1u);
  pool.retire(0);
  EXPECT_EQ(pool.workers(), 0u);

  // Each thread that joins the loop holds its block until released; the pool
  // at full strength starts none meanwhile.
  to_strength();
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  std::thread other([&] {
    auto held = [&] {
      parallel_for_each_item(0, 64, [&](int) {
        ++holding;
        while (!release) std::this_thread::sleep_for(1ms);
      });
    };
    pool.execute(held);
  });
  const auto joined = std::chrono::steady_clock::now() + 30s;
  while (holding < 4 && std::chrono::steady_clock::now() < joined) std::this_thread::sleep_for(1ms);
  const bool all_busy = holding == 4;
  if (all_busy) {
    pool.retire(0);  // returns while they are held: waiting for them would never end
    EXPECT_EQ(pool.workers(), 3u);
  }
  release = true;
  other.join();
  if (!all_busy) GTEST_SKIP() << "the workers did not all join the loop within 30 s";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool.workers() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.workers(), 0u);
}

TEST(PoolWorkers, LoopsThatComeAsAnIdleWorkerWakesToCheckEnd) {
  // An idle worker wakes every so often to count the process's threads; calls
  // of a few loops each, half a second apart, come when it wakes, and every
  // loop must still end. A hang leaves no clean way out: the test ends the
  // process.
  if (detail::processor_count() < 2) GTEST_SKIP() << "needs 2 processors";
  std::atomic<bool> done{false};
  std::thread calls([&] {
    WorkerPool pool(8);
    auto call = [&] {
      for (int loop = 0; loop < 20; ++loop) {
        parallel_for_each_item(0, 32, [](int) { std::this_thread::sleep_for(5us); });
      }
    };
    for (int round = 0; round < 6; ++round) {
      pool.execute(call);
      std::this_thread::sleep_for(500ms);
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!done) {
    ADD_FAILURE() << "a loop did not end";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  calls.join();
}

// Work a worker's thread does as it ends, after it has left the pool.
std::atomic<int> exits_pending{0};
struct SlowThreadExit {
  SlowThreadExit() { ++exits_pending; }
  ~SlowThreadExit() {
    std::this_thread::sleep_for(20ms);
    --exits_pending;
  }
};

TEST(PoolWorkers, RetiredThreadsHaveEndedWhenRetireReturns) {
  // Not ending but ended: a fork after retire copies no lock that a
  // thread library or an allocator holds for a thread on its way out.
  if (detail::processor_count() < 2) GTEST_SKIP() << "needs 2 processors";
  WorkerPool pool(4);
  const std::thread::id poster = std::this_thread::get_id();
  for (int round = 0; round < 3; ++round) {
    auto job = [&] {
      parallel_for_each_item(0, 64, [&](int) {
        slow_item();
        if (std::this_thread::get_id() != poster) {
          thread_local SlowThreadExit mark;
          (void)mark;
        }
      });
    };
    pool.execute(job);
    pool.retire(0);
    EXPECT_EQ(exits_pending.load(), 0);
    EXPECT_EQ(pool.workers(), 0u);
  }
}

TEST(PoolWorkers, ThreadsTheSystemRefusesLeaveTheLoopToFewer) {
  // Every start refused, then every other one: the loops run on the threads
  // there are, the caller at least, with the same results, and nothing fails.
  // After a refusal no start is tried for a pause: the quick loops that follow
  // do not pay a refused start each.
  const auto sums = [] {
    std::vector<double> out(64);
    parallel_for_each_item(0, 64, [&](int i) {
      slow_item();
      double s = -0.0;
      for (int j = 1; j <= 1000; ++j) s = s + 1.0 / double(i * 1000 + j);
      out[std::size_t(i)] = s;
    });
    return out;
  };
  const std::vector<double> expected = testing::in_arena(4, sums);
  static std::atomic<int> starts{0};
  for (const int refuse_every : {1, 2}) {
    static int every;
    every = refuse_every;
    starts = 0;
    detail::before_worker_start_for_tests = [] {
      if (++starts % every == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    WorkerPool pool(4);
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round) {
      std::vector<double> got;
      auto job = [&] { got = sums(); };
      EXPECT_NO_THROW(pool.execute(job));
      EXPECT_EQ(got, expected);
    }
    // Refusals come at least a pause apart; before each, at most every - 1
    // starts went through, and at most one after the last.
    const int refusals = 1 + int((std::chrono::steady_clock::now() - begin) / detail::kStartPause);
    const int tried = starts.load();
    EXPECT_GE(tried, 1);
    EXPECT_LE(tried, refusals * every + (every - 1)) << "refusing every " << every;
    // No worker ends while this thread lives, where the threads can be
    // counted: those there are, are those that started.
    if (detail::live_thread_count() > 0) {
      EXPECT_EQ(pool.workers(), std::uint64_t(tried - tried / every)) << "refusing every " << every;
    }
    detail::before_worker_start_for_tests = nullptr;
  }
}

TEST(PoolWorkers, ALoopReturnsOnceTheStartsInFlightAreThrough) {
  // A worker that starts another, slowly here, while the loop runs: when the
  // loop returns, that thread is running, so that a fork then copies no thread
  // half started.
  static std::atomic<std::thread::id> poster;
  static std::atomic<int> entered{0}, through{0};
  poster = std::this_thread::get_id();
  detail::before_worker_start_for_tests = [] {
    if (std::this_thread::get_id() == poster.load()) return;
    ++entered;
    std::this_thread::sleep_for(50ms);
    ++through;
  };
  WorkerPool pool(4);
  for (int round = 0; round < 3; ++round) {
    bool held = false;
    auto job = [&] {
      parallel_for_each_item(0, 64, [&](int) {
        // The poster holds the loop open until a worker starts another.
        if (std::this_thread::get_id() == poster.load() && !held) {
          held = true;
          const auto limit = std::chrono::steady_clock::now() + 10s;
          while (entered == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        }
        slow_item();
      });
    };
    pool.execute(job);
    EXPECT_EQ(through.load(), entered.load()) << "round " << round;
    pool.retire(0);
  }
  detail::before_worker_start_for_tests = nullptr;
}

#if defined(__GLIBC__)
TEST(PoolLoop, AWorkerEndedInsideABlockFailsTheLoop) {
  // pthread_exit in a block on a worker: the loop, short of that block, must
  // not pass for done; the pool goes on with the workers left.
  WorkerPool pool(4);
  const std::thread::id poster = std::this_thread::get_id();
  std::atomic<bool> ended{false};
  bool failed = false;
  for (int round = 0; round < 100 && !ended; ++round) {
    auto job = [&] {
      parallel_for_each_item(0, 64, [&](int) {
        slow_item();
        if (std::this_thread::get_id() != poster && !ended.exchange(true)) pthread_exit(nullptr);
      });
    };
    failed = false;
    try {
      pool.execute(job);
    } catch (const Panic&) {
      failed = true;
    }
  }
  ASSERT_TRUE(ended) << "no worker joined a loop";
  EXPECT_TRUE(failed);
  std::atomic<int> ran{0};
  auto again = [&] { parallel_for_each_item(0, 64, [&](int) { ++ran; }); };
  pool.execute(again);
  EXPECT_EQ(ran.load(), 64);
}
#endif

#if defined(__linux__)
// Waits for the child up to `limit`; -1 (and the child killed) if it has not
// ended by then.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The distinct threads that ran the items of one loop.
std::size_t threads_of_a_loop() {
  std::vector<std::thread::id> ids(128);
  parallel_for_each_item(0, 128, [&](int i) {
    ids[std::size_t(i)] = std::this_thread::get_id();
    slow_item();
  });
  std::sort(ids.begin(), ids.end());
  return std::size_t(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// Forks a child from another thread; the child's only thread makes calls
// from `callers` threads and then ends, by returning or by pthread_exit. The
// child's exit status, or -1 if it has not ended within a bound generous
// enough to catch only a hang.
int child_ending_with_its_last_thread(bool by_pthread_exit, int callers) {
  pid_t pid = -1;
  std::thread([&] {
    pid = fork();
    if (pid != 0) return;
    alarm(120);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker, run at exit, would find the test's objects held
    // only by the parent's threads, which the child lacks.
    std::atexit([] { _exit(0); });
#endif
    std::vector<std::thread> others;
    for (int c = 1; c < callers; ++c) others.emplace_back([] { (void)run_in_pool([] { return Result<std::size_t>(threads_of_a_loop()); }); });
    (void)run_in_pool([] { return Result<std::size_t>(threads_of_a_loop()); });
    for (auto& o : others) o.join();
    // The last thread of its own: the process ends with status 0.
    if (by_pthread_exit) pthread_exit(nullptr);
  }).join();
  if (pid < 0) return -2;
  return wait_for(pid, 60s);
}

TEST(Fork, AChildEndsWithItsLastThread) {
  // The child's own thread is its first (its main thread); once it ends,
  // the pool's workers must not keep the child alive. Also in a pid namespace
  // that keeps the host's /proc, where getpid() is not the number /proc
  // knows the process by.
  testing::ScopedEnv t(kNumThreadsVar, nullptr);
  struct Ending {
    bool by_pthread_exit;
    int callers;
  };
  for (const bool in_pid_namespace : {false, true}) {
    for (const auto [by_pthread_exit, callers] : {Ending{false, 1}, Ending{true, 3}}) {
      const auto what = ::testing::Message() << (by_pthread_exit ? "pthread_exit, " : "return, ") << callers << " callers"
                                             << (in_pid_namespace ? ", in a pid namespace" : "");
      if (!in_pid_namespace) {
        const int status = child_ending_with_its_last_thread(by_pthread_exit, callers);
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
        continue;
      }
      // The first process of the namespace makes the child and reports how
      // it ended: 0 ended well, 1 not, 2 no namespace to be had here.
      const pid_t outer = fork();
      ASSERT_GE(outer, 0);
      if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(2);
        const pid_t first = fork();
        if (first == 0) {
          const int status = child_ending_with_its_last_thread(by_pthread_exit, callers);
          _exit(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        }
        int status = 0;
        _exit(first > 0 && waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
      }
      const int status = wait_for(outer, 180s);
      ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << what << ": status " << status;
      if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no pid namespace can be made here: unshare(CLONE_NEWPID) was refused";
      EXPECT_EQ(WEXITSTATUS(status), 0) << what;
    }
  }
}

#endif

}  // namespace
}  // namespace vexlor::core
