#include "vexlor/core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_util.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/rng.hpp"
#include "runtime/os.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::same_bits;
using testing::ScopedEnv;

const std::string kThreadsMsg = "VEXLOR_NUM_THREADS must be a positive integer or 0, got ";
const std::string kBudgetMsg =
    "VEXLOR_MEMORY_BUDGET must be a whole number of bytes with an optional K, M, G or T and an "
    "optional B or iB (for example 2G), got ";

std::string invalid_argument_text(const CoreError& e) {
  const auto* p = e.get_if<CoreError::InvalidArgument>();
  return p ? p->message : "<not invalid_argument>";
}

TEST(ParseNumThreads, AcceptsPositiveCountsAndZeroAsNoLimit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
  } cases[] = {{"0", std::nullopt}, {"1", 1}, {"+2", 2}, {"007", 7}, {"18446744073709551615", ~0ULL}};
  for (const auto& c : cases) {
    const auto r = parse_num_threads(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.limit) << c.text;
  }
}

TEST(ParseNumThreads, RejectsEverythingElseWithTheQuotedValue) {
  const char* bad[] = {"", "+", "-1", " 2", "2 ", "1e3", "00", "+0", "++2", "0x10",
                       "18446744073709551616", "\xd9\xa3" /* Arabic-Indic three */};
  for (const char* text : bad) {
    const auto r = parse_num_threads(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(invalid_argument_text(r.error()).rfind(kThreadsMsg, 0), 0u) << text;
  }
  EXPECT_EQ(invalid_argument_text(parse_num_threads("four").error()), kThreadsMsg + "\"four\"");
}

TEST(ParseMemoryBudget, UnitsAndSuffixes) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  } cases[] = {
      {"0", 0},
      {"512M", 512ULL << 20},
      {"512mb", 512ULL << 20},
      {"512MiB", 512ULL << 20},
      {"2g", 2ULL << 30},
      {"2gib", 2ULL << 30},
      {"2GIB", 2ULL << 30},
      {"1T", 1ULL << 40},
      {"8B", 8},
      {"8b", 8},
      {"3K", 3072},
      {"3kB", 3072},
      {"16777215T", 16777215ULL << 40},
      {"18446744073709551615", ~0ULL},
  };
  for (const auto& c : cases) {
    const auto r = parse_memory_budget(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(ParseMemoryBudget, RejectsMalformedValues) {
  const char* bad[] = {"",    "B",    "iB",   "K",    "KiB", "5iB", "5 M",       "1.5G",
                       "+5",  "5KBB", "2P",   "-1",   " 5",  "5 ",  "16777216T", "18446744073709551616",
                       "5Mi", "5bB",  "M5",   "5MM"};
  for (const char* text : bad) {
    const auto r = parse_memory_budget(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(invalid_argument_text(r.error()).rfind(kBudgetMsg, 0), 0u) << text;
  }
}

TEST(ReadRuntimeLimits, QuotesOffendingValuesAsLiterals) {
  struct Case {
    const char* threads;
    const char* budget;
    std::string message;  // empty: accepted
  } cases[] = {
      {nullptr, nullptr, ""},
      {"0", "0", ""},
      {"four", nullptr, kThreadsMsg + "\"four\""},
      // Both bad: the thread variable is reported.
      {"-1", "2P", kThreadsMsg + "\"-1\""},
      {"1", "2P", kBudgetMsg + "\"2P\""},
      {"a\"b\\c", nullptr, kThreadsMsg + "\"a\\\"b\\\\c\""},
      {"\t\r\n", nullptr, kThreadsMsg + "\"\\t\\r\\n\""},
      {"\x01\x7f", nullptr, kThreadsMsg + "\"\\u{1}\\u{7f}\""},
      {"\xc2\xa0" "2", nullptr, kThreadsMsg + "\"\\u{a0}2\""},
      {"\xc3\xa9", nullptr, kThreadsMsg + "\"\xc3\xa9\""},
      // Not UTF-8: each stray byte is shown as its code unit.
      {"\xff" "2", nullptr, kThreadsMsg + "\"\\u{ff}2\""},
      {nullptr, "2\xe2\x82", kBudgetMsg + "\"2\\u{e2}\\u{82}\""},
      {nullptr, "\xed\xa0\x80", kBudgetMsg + "\"\\u{ed}\\u{a0}\\u{80}\""},  // encoded surrogate
  };
  for (const auto& c : cases) {
    ScopedEnv t(kNumThreadsVar, c.threads);
    ScopedEnv b(kMemoryBudgetVar, c.budget);
    const auto r = read_runtime_limits();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << invalid_argument_text(r.error());
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(invalid_argument_text(r.error()), c.message);
    }
  }
  ScopedEnv t(kNumThreadsVar, "+3");
  ScopedEnv b(kMemoryBudgetVar, "1K");
  const auto r = read_runtime_limits();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_threads, 3u);
  EXPECT_EQ(r->memory_budget, 1024u);
}

TEST(PoolCache, BuildsOnlyWhenTheSizeChanges) {
  PoolCache cache;
  EXPECT_EQ(cache.cached_size(), std::nullopt);
  const std::uint64_t limits[] = {2, 2, 3, 2};
  const std::uint64_t builds[] = {1, 1, 2, 3};
  std::shared_ptr<WorkerPool> first;
  for (int i = 0; i < 4; ++i) {
    auto pool = cache.acquire(limits[i]);
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->threads(), limits[i]);
    EXPECT_EQ(cache.builds(), builds[i]);
    EXPECT_EQ(cache.cached_size(), limits[i]);
    if (i == 0) first = *pool;
    if (i == 1) {
      EXPECT_EQ(pool->get(), first.get());
    }
  }
  // A size no pool can have fails without touching the cache.
  const auto bad = cache.acquire(0);
  ASSERT_FALSE(bad);
  const auto* internal = bad.error().get_if<CoreError::Internal>();
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->message, "could not start a 0-thread pool for VEXLOR_NUM_THREADS: thread count out of range");
  EXPECT_EQ(cache.cached_size(), 2u);
  EXPECT_EQ(cache.builds(), 3u);

  // The first pool was replaced twice, but a holder can still run on it.
  int concurrency = 0;
  auto job = [&] { concurrency = int(available_threads()); };
  first->execute(job);
  EXPECT_EQ(concurrency, 2);
}

TEST(PoolCache, CallersKeepTheirPoolWhileOthersReplaceIt) {
  // Four callers alternate between two sizes, replacing each other's cached
  // pool; every job must still run on a pool of the size its caller asked for.
  PoolCache cache;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) {
        const std::uint64_t n = 1 + std::uint64_t((c + i) % 2);
        auto pool = cache.acquire(n);
        if (!pool) {
          ++wrong;
          continue;
        }
        auto job = [&] {
          if (available_threads() != n) ++wrong;
          parallel_for_each_item(0, 16, [](int) { std::this_thread::yield(); });
        };
        (*pool)->execute(job);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.builds(), 200u);
}

TEST(RunInPool, LimitBelowAvailableRunsInsideACachedPool) {
  ScopedEnv b(kMemoryBudgetVar, nullptr);
  const auto concurrency = [] { return Result<int>(int(available_threads())); };
  struct Case {
    const char* threads;
    int concurrency;  // seen by the entry, with 4 available
    int new_builds;  // -1: depends on what earlier tests left cached
  } cases[] = {
      {"3", 3, -1},
      {nullptr, 4, 0}, {"0", 4, 0}, {"4", 4, 0}, {"9", 4, 0},  // run on the calling thread
      {"1", 1, 0},                                               // inline: no pool at all
      {"2", 2, 1}, {"+2", 2, 0}, {"3", 3, 1}, {"2", 2, 1},       // new size, reuse, replace, replace
      {"4", 4, 0}, {"2", 2, 0},  // a direct run leaves the cache alone
  };
  PoolCache& cache = PoolCache::global();
  for (const auto& c : cases) {
    ScopedEnv t(kNumThreadsVar, c.threads);
    const auto before = cache.builds();
    const auto r = in_arena(4, [&] {
      EXPECT_EQ(available_threads(), 4u);
      return run_in_pool(concurrency);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.concurrency) << (c.threads ? c.threads : "unset");
    if (c.new_builds >= 0) {
      EXPECT_EQ(cache.builds() - before, std::uint64_t(c.new_builds)) << (c.threads ? c.threads : "unset");
    }
  }
}

TEST(RunInPool, AOneThreadLimitRunsEverythingOnTheCallingThread) {
  // Inside a pool and on a thread that never used one: the entry and its
  // parallel parts run on the caller, and no pool is built or cached.
  ScopedEnv t(kNumThreadsVar, "1");
  const auto threads_used = [] {
    // Long enough items that any worker would be woken to help.
    std::vector<std::thread::id> ids(64);
    parallel_for_each_item(0, 64, [&](int i) {
      ids[i] = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return Result<std::vector<std::thread::id>>(ids);
  };
  PoolCache& cache = PoolCache::global();
  const auto before = cache.builds();
  const std::vector<std::thread::id> caller = {std::this_thread::get_id()};
  const auto in_pool = in_arena(4, [&] { return run_in_pool(threads_used); });
  ASSERT_TRUE(in_pool);
  EXPECT_EQ(*in_pool, caller);
  std::thread fresh([&] {
    const auto r = run_in_pool(threads_used);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::thread::id>{std::this_thread::get_id()});
  });
  fresh.join();
  EXPECT_EQ(cache.builds(), before);
}

TEST(RunInPool, BadVariablesFailBeforeAnythingStarts) {
  PoolCache& cache = PoolCache::global();
  bool ran = false;
  const auto entry = [&] {
    ran = true;
    return Result<int>(0);
  };
  {
    ScopedEnv t(kNumThreadsVar, "1");
    ScopedEnv b(kMemoryBudgetVar, "2P");  // checked although nothing here sizes a batch
    const auto before = cache.builds();
    const auto r = in_arena(4, [&] { return run_in_pool(entry); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "invalid_argument");
    EXPECT_EQ(invalid_argument_text(r.error()), kBudgetMsg + "\"2P\"");
    EXPECT_EQ(cache.builds(), before);
  }
  {
    ScopedEnv t(kNumThreadsVar, "00");
    const auto r = run_in_pool(entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(invalid_argument_text(r.error()), kThreadsMsg + "\"00\"");
  }
  EXPECT_FALSE(ran);
}

TEST(RunInPool, ResultsErrorsAndExceptionsPassThrough) {
  const auto sum = [](const std::vector<int>& v, int offset) {
    int s = offset;
    for (int x : v) s += x;
    return Result<int>(s);
  };
  const auto failing = [] { return Result<int>(fail(CoreError::KExceedsMax{5, 3})); };
  const auto throwing = []() -> Result<int> { panic("broken invariant"); };
  const std::vector<int> data = {1, 2, 3};
  for (const char* threads : {static_cast<const char*>(nullptr), "2"}) {
    ScopedEnv t(kNumThreadsVar, threads);
    in_arena(4, [&]() -> int {
      const auto r = run_in_pool(sum, data, 10);
      EXPECT_TRUE(r && *r == 16);
      const auto e = run_in_pool(failing);
      const auto* k = e ? nullptr : e.error().get_if<CoreError::KExceedsMax>();
      EXPECT_NE(k, nullptr);
      if (k) {
        EXPECT_EQ(k->k, 5u);
        EXPECT_EQ(k->max, 3u);
      }
      try {
        (void)run_in_pool(throwing);
        ADD_FAILURE() << "no exception";
      } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "broken invariant");
      }
      return 0;
    });
  }
}

// A budgeted, parallel computation whose rounding would expose any dependence
// on the thread count or the batch size: items run in budget-sized batches,
// each item sums its own slice in a fixed order, and the slots are combined in
// index order afterwards.
Result<std::vector<double>> batched_sums() {
  constexpr std::size_t kItems = 97;
  constexpr std::size_t kLen = 1000;
  std::vector<double> slots(kItems);
  const std::uint64_t batch = batch_size_for_budget(kItems, kLen * sizeof(double));
  for (std::size_t start = 0; start < kItems; start += batch) {
    const std::size_t end = std::min<std::size_t>(kItems, start + batch);
    parallel_for_each_item(start, end, [&](std::size_t i) {
      double s = -0.0;
      for (std::size_t j = 0; j < kLen; ++j) s += 1.0 / double(i * kLen + j + 1) * ((j % 3) ? 1e8 : 1e-8);
      slots[i] = s;
    });
  }
  double total = -0.0;
  for (double s : slots) total += s;  // index order, deliberately not a parallel reduction
  slots.push_back(total);
  return slots;
}

TEST(RunInPool, LimitsAndBudgetsNeverChangeAResult) {
  std::optional<std::vector<double>> reference;
  for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "3"}) {
    for (const char* budget : {"0", "1K", "2G"}) {
      ScopedEnv t(kNumThreadsVar, threads);
      ScopedEnv b(kMemoryBudgetVar, budget);
      const auto r = in_arena(4, [] { return run_in_pool(batched_sums); });
      ASSERT_TRUE(r);
      if (!reference) reference = *r;
      ASSERT_EQ(std::memcmp(r->data(), reference->data(), r->size() * sizeof(double)), 0)
          << (threads ? threads : "unset") << " " << budget;
    }
  }
}

TEST(RunInPool, FitWithParallelProductsIsIndependentOfLimitsAndBudget) {
  // n p k above the size where the fit switches its products to the parallel setting.
  constexpr std::size_t n = 400, p = 300, k = 10;
  auto s = stream_from_u64(11);
  std::vector<double> x(n * p), y(n);
  for (auto& v : x) v = double(s.next_u32()) / 4294967296.0 - 0.5;
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i * p] - 2.0 * x[i * p + 7] + double(s.next_u32() % 1000) * 1e-4;
  const VecView yv = VecView::contiguous(y.data(), n);
  for (const MatView xv : {MatView::row_major(x.data(), n, p), MatView::col_major(x.data(), n, p)}) {
    std::optional<Pls1Model> reference;
    for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "3"}) {
      for (const char* budget : {"0", "1K", "2G"}) {
        ScopedEnv t(kNumThreadsVar, threads);
        ScopedEnv b(kMemoryBudgetVar, budget);
        auto m = in_arena(4, [&] { return run_in_pool(pls1_fit_model, xv, yv, k, std::nullopt, FitOpts{}); });
        ASSERT_TRUE(m) << m.error().message();
        if (!reference) {
          reference = std::move(*m);
          continue;
        }
        const auto where = std::string(threads ? threads : "unset") + " " + budget;
        EXPECT_TRUE(same_bits(m->T, reference->T)) << where;
        EXPECT_TRUE(same_bits(m->W, reference->W)) << where;
        EXPECT_TRUE(same_bits(m->beta, reference->beta)) << where;
        EXPECT_EQ(std::memcmp(&m->intercept, &reference->intercept, sizeof(double)), 0) << where;
      }
    }
  }
}

TEST(AvailableThreads, IsTheCurrentPoolTheProcessorsOrOneInline) {
  // Outside any pool, with the affinity the process started with.
  EXPECT_EQ(available_threads(), std::max<std::uint64_t>(1, detail::processor_count()));
  EXPECT_EQ(in_arena(3, [] { return available_threads(); }), 3u);
  // On the pool's workers too, not only on the thread that entered it.
  const auto seen = in_arena(3, [] {
    std::vector<std::uint64_t> counts(64);
    parallel_for_each_item(0, 64, [&](int i) {
      counts[i] = available_threads();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    return counts;
  });
  EXPECT_EQ(seen, std::vector<std::uint64_t>(64, 3u));
  detail::InlineScope inline_call;
  EXPECT_EQ(available_threads(), 1u);
  EXPECT_EQ(in_arena(3, [] { return available_threads(); }), 1u);
}

#if defined(__linux__)
// The processors of the calling thread's affinity: the first `count` of them.
bool pin_to_first(std::size_t count) {
  cpu_set_t now, pinned;
  if (sched_getaffinity(0, sizeof now, &now) != 0) return false;
  CPU_ZERO(&pinned);
  std::size_t kept = 0;
  for (int c = 0; c < CPU_SETSIZE && kept < count; ++c) {
    if (CPU_ISSET(c, &now)) {
      CPU_SET(c, &pinned);
      ++kept;
    }
  }
  return kept == count && sched_setaffinity(0, sizeof pinned, &pinned) == 0;
}

// The distinct threads that ran the items of one call.
Result<std::size_t> distinct_threads() {
  std::vector<std::thread::id> ids(256);
  parallel_for_each_item(0, 256, [&](int i) {
    ids[i] = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  std::sort(ids.begin(), ids.end());
  return std::size_t(std::unique(ids.begin(), ids.end()) - ids.begin());
}

TEST(AvailableThreads, FollowsTheAffinityOfAThreadThatUsedTheLibraryBefore) {
  if (available_threads() < 3) GTEST_SKIP() << "needs 3 processors";
  ScopedEnv t(kNumThreadsVar, nullptr);
  ScopedEnv b(kMemoryBudgetVar, nullptr);
  std::thread([] {
    PoolCache& cache = PoolCache::global();
    const auto builds = cache.builds();
    ASSERT_TRUE(run_in_pool(distinct_threads));  // the library has seen this thread
    EXPECT_EQ(cache.builds(), builds);            // on the default pool
    ASSERT_TRUE(pin_to_first(2));
    EXPECT_EQ(available_threads(), 2u);
    for (const char* threads : {static_cast<const char*>(nullptr), "4", "2"}) {
      ScopedEnv t(kNumThreadsVar, threads);
      const auto used = run_in_pool(distinct_threads);
      ASSERT_TRUE(used);
      EXPECT_LE(*used, 2u) << (threads ? threads : "unset");
      EXPECT_EQ(cache.cached_size(), 2u);
    }
  }).join();
}

TEST(RunInPool, ALimitCapsTheThreadsOfTheCore) {
  // At a limit n, this thread and at most n - 1 workers, whatever limit the
  // calls before ran at (a call without a limit uses as many threads as
  // there are processors, and ends no worker).
  if (available_threads() < 4) GTEST_SKIP() << "needs 4 processors";
  // Idle workers of earlier tests end within half a second; what is left
  // (this thread, a sanitizer's, started with the first other thread) is not
  // the core's.
  std::thread([] {}).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t others = detail::thread_count() - 1;
  ScopedEnv b(kMemoryBudgetVar, nullptr);
  const char* limits[] = {nullptr, "2", "3", nullptr, "1", "3", "2"};
  for (const char* threads : limits) {
    ScopedEnv t(kNumThreadsVar, threads);
    const std::uint64_t cap = threads ? std::uint64_t(std::atoi(threads)) : available_threads();
    const auto used = run_in_pool(distinct_threads);
    ASSERT_TRUE(used);
    EXPECT_LE(*used, cap) << (threads ? threads : "unset");
    if (threads) {
      EXPECT_LE(detail::thread_count(), others + cap) << threads;
    }
  }
}

// The kernel's numbers of the threads other than the caller that ran the
// items of one call: a thread started anew has a number not seen before
// (unlike std::thread::id, which a new thread may reuse).
Result<std::vector<pid_t>> worker_tids() {
  std::vector<pid_t> ids(256);
  parallel_for_each_item(0, 256, [&](int i) {
    ids[i] = gettid();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  ids.erase(std::remove(ids.begin(), ids.end(), gettid()), ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

TEST(RunInPool, NoWorkerEndsThatNoLimitRequires) {
  // Calls from a thread pinned to two processors and from one that is not,
  // in turn, each on a pool of its size, without a limit and at a limit
  // above the processors; then calls at a limit of 2 and without one, in
  // turn. No limit there needs the workers of the other call's pool to end
  // (without a limit none does; above the processors, both pools at full
  // strength are within it; at 2 the default pool's must end, but the cached
  // pool's one worker is within it): over many calls, each pool's workers
  // are no more than it holds at once.
  if (available_threads() < 4) GTEST_SKIP() << "needs 4 processors";
  ScopedEnv b(kMemoryBudgetVar, nullptr);
  const std::uint64_t processors = available_threads();
  const std::string above = std::to_string(processors + 1);
  std::thread([&] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    struct Step {
      bool pinned;
      const char* limit;
      bool checked;  // false: the other step's limit ends this pool's workers
    };
    const Step pinned_or_not[] = {{false, nullptr, true}, {true, nullptr, true}};
    const Step pinned_or_not_above[] = {{false, above.c_str(), true}, {true, above.c_str(), true}};
    const Step limit_or_not[] = {{false, "2", true}, {false, nullptr, false}};
    for (const auto& steps : {pinned_or_not, pinned_or_not_above, limit_or_not}) {
      std::vector<pid_t> seen[2];
      for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 2; ++i) {
          const Step& step = steps[i];
          if (step.pinned) {
            ASSERT_TRUE(pin_to_first(2));
          } else {
            ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
          }
          ScopedEnv t(kNumThreadsVar, step.limit);
          const auto tids = run_in_pool(worker_tids);
          ASSERT_TRUE(tids);
          seen[i].insert(seen[i].end(), tids->begin(), tids->end());
        }
      }
      for (int i = 0; i < 2; ++i) {
        const Step& step = steps[i];
        if (!step.checked) continue;
        std::sort(seen[i].begin(), seen[i].end());
        const auto workers = std::size_t(std::unique(seen[i].begin(), seen[i].end()) - seen[i].begin());
        const std::uint64_t threads =
            step.pinned ? 2 : step.limit ? std::min<std::uint64_t>(std::atoi(step.limit), processors) : processors;
        EXPECT_LE(workers, threads - 1) << (step.pinned ? "pinned to 2 processors" : "unpinned") << ", limit "
                                        << (step.limit ? step.limit : "unset");
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  }).join();
}

TEST(ThreadCount, CountsTheThreadsOfThisProcess) {
  const auto tasks = [] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
    return std::uint64_t(n);
  };
  EXPECT_EQ(detail::thread_count(), tasks());
  EXPECT_EQ(detail::live_thread_count(), tasks());  // the first thread is alive
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(detail::thread_count(), tasks());
  stop = true;
  extra.join();
}

// Set in a forked child: the destructor of a static object of the program
// reports to it.
int exit_report_fd = -1;
struct ReportsAtExit {
  ~ReportsAtExit() {
    if (exit_report_fd >= 0) (void)!write(exit_report_fd, "d", 1);
  }
} reports_at_exit;

// A fit large enough for the parallel products, and its coefficients.
struct ForkFit {
  static constexpr std::size_t n = 300, p = 40, k = 3;
  std::vector<double> x, y, beta;
  ForkFit() : x(n * p), y(n) {
    auto s = stream_from_u64(5);
    for (auto& v : x) v = double(s.next_u32()) / 4294967296.0 - 0.5;
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i * p] - x[i * p + 3] + double(s.next_u32() % 100) * 1e-3;
    const auto m = fit();
    if (m) beta.assign(m->beta.data(), m->beta.data() + p);
  }
  Result<Pls1Model> fit() const {
    return run_in_pool(pls1_fit_model, MatView::row_major(x.data(), n, p), VecView::contiguous(y.data(), n),
                       k, std::nullopt, FitOpts{});
  }
  bool same() const {
    const auto m = fit();
    return m && std::memcmp(m->beta.data(), beta.data(), p * sizeof(double)) == 0;
  }
  // On `callers` threads at once (none: no call).
  bool same_on(int callers) const {
    std::atomic<bool> all{true};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) threads.emplace_back([&] { all = all && same(); });
    for (auto& t : threads) t.join();
    return all;
  }
};

// Other threads that call all the while: one on the same thread, one on a
// new thread each time, as long as the object lives.
class BusyCallers {
 public:
  explicit BusyCallers(const ForkFit& f)
      : busy_([this, &f] {
          while (!stop_) (void)f.fit();
        }),
        fresh_([this, &f] {
          while (!stop_) std::thread([&] { (void)f.fit(); }).join();
        }) {}
  ~BusyCallers() {
    stop_ = true;
    busy_.join();
    fresh_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread busy_, fresh_;
};

// A child of a parent with pool threads, quiet or with other threads inside
// calls, ends by exit as a process without the core does: the function it
// gave to atexit and the destructors of static objects run, C stdio is
// flushed, and the status is the one asked for. Its calls start a pool of its
// own, at the limit a new process would get, with the parent's bits.
TEST(Fork, AChildRunsItsExitWorkAndEndsWithItsStatus) {
  ScopedEnv t(kNumThreadsVar, nullptr);
  const ForkFit f;
  ASSERT_FALSE(f.beta.empty());
  ASSERT_TRUE(run_in_pool(distinct_threads));  // the pool's workers live on
  std::string path = (std::filesystem::temp_directory_path() / "vexlor_fork_XXXXXX").string();
  const int file = mkstemp(path.data());
  ASSERT_GE(file, 0);
  close(file);
  const std::uint64_t processors = std::max<std::uint64_t>(1, detail::processor_count());
  alarm(120);
  for (const bool busy : {false, true}) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator takes no care of fork: a child of a parent
    // whose other thread was inside malloc waits for ever on its lock.
    if (busy) continue;
#endif
    std::optional<BusyCallers> others;
    if (busy) others.emplace(f);
    for (const int callers : {0, 1, 8}) {
      const auto label = std::string(busy ? "busy" : "quiet") + " parent, " + std::to_string(callers) + " callers";
      int report[2];
      ASSERT_EQ(pipe(report), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(30);
        close(report[0]);
        exit_report_fd = report[1];
        std::atexit([] { (void)!write(exit_report_fd, "a", 1); });
        std::FILE* out = std::fopen(path.c_str(), "w");
        if (out == nullptr) _exit(5);
        std::fputs("buffered", out);  // never closed
        const bool ok = f.same_on(callers);
        // Its parallel loops find workers of its own.
        const auto used = callers == 0 ? Result<std::size_t>(0) : run_in_pool(distinct_threads);
        const bool own_pool = callers == 0 || processors == 1 || (used && *used > 1);
        std::exit(!ok ? 3 : available_threads() != processors || !own_pool ? 4 : 9);
      }
      close(report[1]);
      std::string reported;
      char c;
      while (read(report[0], &c, 1) == 1) reported += c;
      close(report[0]);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid) << label;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << label << ": status " << status;
      EXPECT_EQ(reported, "ad") << label;
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "buffered") << label;
    }
  }
  alarm(0);
  std::filesystem::remove(path);
}

// Forks while the pool's workers are alive, and while other threads run
// parallel calls: the parent never waits inside fork, and every child answers
// with the parent's bits on a pool of its own, whatever the parent's pools
// were doing at the fork. The children end by exit: some at once, without any
// call, some after calls on threads of their own (which reuse the stacks of
// the workers that stayed behind). SIGALRM ends a process that hangs, which
// fails the test.
TEST(Fork, ChildrenOfABusyParentStartTheirOwnPoolAndExitWithTheirStatus) {
  ScopedEnv b(kMemoryBudgetVar, nullptr);
  const ForkFit f;
  ASSERT_FALSE(f.beta.empty());
  // Children: 0 exits at once; 1 calls, then exits; 2 calls on 8 threads too.
  const auto fork_and_wait = [&](int kind) -> int {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      alarm(30);
      if (kind == 0) std::exit(0);
      std::exit(f.same() && f.same_on(kind == 2 ? 8 : 0) ? 0 : 3);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
  };

  alarm(240);
  for (const char* threads : {static_cast<const char*>(nullptr), "2", "4"}) {
    ScopedEnv t(kNumThreadsVar, threads);
    // Only this thread calls, and the workers it woke are idle.
    ASSERT_TRUE(run_in_pool(distinct_threads));
    for (int k = 0; k < 6; ++k) {
      ASSERT_TRUE(f.fit());
      const int status = fork_and_wait(k % 3);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (threads ? threads : "unset") << ": quiet fork " << k << ", status " << status;
    }
#if defined(__SANITIZE_ADDRESS__)
    continue;  // see AChildRunsItsExitWorkAndEndsWithItsStatus
#endif
    const BusyCallers others(f);
    for (int k = 0; k < 120; ++k) {
      if (k % 3 == 2) (void)f.fit();
      const int status = fork_and_wait(k % 3);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (threads ? threads : "unset") << ": fork " << k << ", status " << status;
    }
  }
  alarm(0);
}
#endif


}  // namespace
}  // namespace vexlor::core
