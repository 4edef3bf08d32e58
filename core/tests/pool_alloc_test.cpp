// The pool when an allocation fails: this program's operator new fails the
// k-th allocation of a thread, for k = 1, 2, ... until a loop meets none. A
// loop that meets one throws std::bad_alloc to its caller or runs on the
// threads there are; no thread ends the process, nothing hangs, and the next
// loop on the same pool gives the same results on no more workers than it may
// have, all of which it can retire.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"

namespace {

// The allocation that fails on this thread counts down to 0; below 0 none
// does. A thread's count starts at first_countdown when it first allocates:
// threads started while the workers' count is armed get it.
std::atomic<long> first_countdown{-1};
std::atomic<long> failed{0};
thread_local long countdown = first_countdown.load();

bool allocation_fails() {
  if (countdown < 0 || --countdown != 0) return false;
  countdown = -1;
  ++failed;
  return true;
}

}  // namespace

// Not inlined, so that the compiler does not pair a call site's new with the
// free in delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (allocation_fails()) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vexlor::core {
namespace {

using namespace std::chrono_literals;

// Ends the process if a loop has not returned within a generous bound: a hang
// has no other way out.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          countdown = -1;
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, 120s, [this] { return done_; })) {
            std::fprintf(stderr, "a loop did not return\n");
            std::fflush(nullptr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// Items slow enough for every worker to join in; each writes its own slot of
// `out`, sized beforehand so that the loop itself allocates nothing. The first
// waits, for 2 s at most, until `ready` holds, so that the workers start others
// while the loop is listed even where starting a thread takes longer than the
// loop (Windows under an emulator).
void sums(std::vector<double>& out, const std::function<bool()>& ready) {
  parallel_for_each_item(0, int(out.size()), [&](int i) {
    if (i == 0) {
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (!ready() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100us);
    double s = -0.0;
    for (int j = 1; j <= 1000; ++j) s = s + 1.0 / double(i * 1000 + j);
    out[std::size_t(i)] = s;
  });
}

enum class Failing { poster, workers };

void fail_each_allocation_in_turn(Failing where) {
  Watchdog watchdog;
  std::vector<double> expected(128), got(128);
  // At strength, or an allocation met.
  WorkerPool* current = nullptr;
  auto job = [&] { sums(got, [&] { return current->workers() >= 3 || failed.load() > 0; }); };
  {
    WorkerPool pool(4);
    current = &pool;
    pool.execute(job);
    expected = got;
  }
  // A pool that met a failure: after the pause that follows a refused start,
  // it comes back to strength.
  std::unique_ptr<WorkerPool> failed_once;
  // Until two loops in a row meet no failure: a worker's allocations depend on
  // when it starts.
  int quiet = 0;
  for (long k = 1; quiet < 2; ++k) {
    ASSERT_LT(k, 1000);
    auto pool = std::make_unique<WorkerPool>(4);
    current = pool.get();
    std::fill(got.begin(), got.end(), 0.0);
    bool threw = false;
    failed = 0;
    if (where == Failing::poster) {
      countdown = k;
    } else {
      first_countdown = k;
    }
    try {
      pool->execute(job);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    countdown = -1;
    first_countdown = -1;
    const bool met = failed.load() > 0;
    quiet = met ? 0 : quiet + 1;
    if (!threw) {
      EXPECT_EQ(got, expected) << "k = " << k;
    }
    EXPECT_LE(pool->workers(), 3u) << "k = " << k;
    // No worker counted that is not there, and none left with a count armed.
    pool->retire(0);
    EXPECT_EQ(pool->workers(), 0u) << "k = " << k;
    std::fill(got.begin(), got.end(), 0.0);
    pool->execute(job);
    EXPECT_EQ(got, expected) << "k = " << k;
    EXPECT_LE(pool->workers(), 3u) << "k = " << k;
    if (met) failed_once = std::move(pool);
  }
  ASSERT_TRUE(failed_once) << "no allocation failed";
  if (std::thread::hardware_concurrency() < 2) return;
  std::this_thread::sleep_for(1100ms);
  current = failed_once.get();
  failed_once->execute(job);
  EXPECT_EQ(got, expected);
  EXPECT_GE(failed_once->workers(), 1u);
}

TEST(PoolAllocation, FailingOnThePostingThread) { fail_each_allocation_in_turn(Failing::poster); }

TEST(PoolAllocation, FailingOnTheWorkersThreads) { fail_each_allocation_in_turn(Failing::workers); }

}  // namespace
}  // namespace vexlor::core
