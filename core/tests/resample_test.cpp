// The replicate engine: ordered results whatever the thread count and the memory budget,
// batches that respect the budget, nested parallel work, panics carried to the caller,
// sub-seeds drawn up front, and the two-phase fill of pending slots.

#include "vexlor/core/resample.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.hpp"

namespace vexlor::core {
namespace {

using testing::ScopedBudget;

// Runs f under every combination of thread limit (1, 2, none) and budget (0, 1K, unset).
template <class F>
void for_each_setting(F&& f) {
  // The null entry leaves the budget unset, so the engine's default applies. Each ScopedBudget
  // object lives for one pass of the loop body, which covers both the arena runs and the run
  // without a thread limit.
  for (const char* budget : {"0", "1K", static_cast<const char*>(nullptr)}) {
    ScopedBudget scoped(budget);
    const std::string label = std::string("budget ") + (budget ? budget : "default");
    for (int threads : {1, 2}) {
      // f is called nine times in all: three budgets times threads 1, threads 2 and no limit.
      testing::in_arena(threads, [&] { f(label + ", threads " + std::to_string(threads)); });
    }
    f(label + ", no thread limit");
  }
}

// A replicate body with nested parallel work: a per-replicate stream, then an inner
// parallel loop and an inner engine map whose results are combined in index order.
std::vector<double> nested_replicate(std::uint64_t i, std::span<const std::uint64_t> seeds) {
  // The stream is built only from the index and the shared sub-seed list, so a replicate's draws
  // do not depend on which thread runs it or when.
  ChaCha8Stream stream = replicate_stream(i, seeds);
  std::vector<double> draws(64);
  // Dividing a 32-bit word by 2^32 maps it into [0, 1).
  for (double& d : draws) d = static_cast<double>(stream.next_u32()) / 4294967296.0;
  std::vector<double> squares(draws.size());
  parallel_for_each_item(std::size_t{0}, draws.size(),
                         [&](std::size_t j) { squares[j] = draws[j] * draws[j]; });
  // Negative zero is the additive identity in IEEE arithmetic, so the first addition gives the
  // first square exactly.
  double sum = -0.0;
  for (double s : squares) sum += s;  // index order, deliberately not a reduction
  // This inner engine call runs inside a replicate that the outer engine may already be running in
  // parallel. It uses 8 bytes per item, and its results come back in index order.
  const auto cubes = map_in_budget(
      draws.size(), 8, [&](std::uint64_t j) { return draws[j] * draws[j] * draws[j]; });
  double cube_sum = -0.0;
  for (double c : cubes) cube_sum += c;
  // Returning i as well makes the comparison catch a result that was stored in the wrong slot.
  return {draws.front(), sum, cube_sum, static_cast<double>(i)};
}

TEST(MapInBudget, SameResultsForEveryThreadCountAndBudget) {
  std::optional<std::vector<std::vector<double>>> reference;
  for_each_setting([&](const std::string& label) {
    // A new master from the same seed in each setting, so every setting draws the same 37
    // sub-seeds.
    ChaCha8Stream master = stream_from_u64(2024);
    // 1K with 100 bytes per replicate gives batches of 10; budget 0 gives batches of 1.
    auto results = map_seeded_replicates(master, 37, 100, nested_replicate);
    // This word shows how far the engine advanced master. Appending it to the results makes the
    // comparison also require that master ends in the same state under every setting.
    const std::uint32_t after = master.next_u32();
    ASSERT_EQ(results.size(), 37u) << label;
    results.push_back({static_cast<double>(after)});
    // The first setting's results become the reference. Every later setting must equal it exactly,
    // value by value.
    if (!reference) {
      reference = std::move(results);
    } else {
      EXPECT_EQ(results, *reference) << label;
    }
  });
}

TEST(MapSeededReplicates, DrawsExactlyNSubSeedsFirst) {
  // n = 0 checks that an empty run draws no sub-seeds and never calls the body.
  for (std::uint64_t n : {0, 1, 5, 40}) {
    ChaCha8Stream master = stream_from_u64(5);
    // mirror draws the sub-seeds directly. This gives the expected seed of each replicate and the
    // state master should have afterwards.
    ChaCha8Stream mirror = stream_from_u64(5);
    const auto seeds = draw_sub_seeds(mirror, n);
    std::uint64_t calls = 0;
    ScopedBudget sequential("0");  // plain loop: the counter needs no synchronisation
    const auto got =
        map_seeded_replicates(master, n, 8, [&](std::uint64_t i, std::span<const std::uint64_t> s) {
          ++calls;
          EXPECT_EQ(s.size(), n);
          ChaCha8Stream own = replicate_stream(i, s);
          return own.next_u64();
        });
    EXPECT_EQ(calls, n);
    ASSERT_EQ(got.size(), n);
    // Replicate i's first draw equals the first draw of a stream seeded straight from seeds[i], so
    // replicate_stream seeds from the i-th sub-seed.
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(got[i], stream_from_u64(seeds[i]).next_u64());
    // master and mirror agree after the call, so the engine took exactly n sub-seed draws from
    // master and nothing more.
    EXPECT_EQ(master.next_u64(), mirror.next_u64()) << "n " << n;
  }
  // Index 3 is one past the end of a list of three seeds.
  EXPECT_THROW(replicate_stream(3, std::vector<std::uint64_t>{1, 2, 3}), Panic);
}

TEST(MapInBudget, BatchOfOneRunsInOrderOnTheCallingThread) {
  ScopedBudget budget("0");
  const auto caller = std::this_thread::get_id();
  std::vector<std::uint64_t> order;
  bool all_on_caller = true;
  // 1000 bytes per item under budget 0 gives batches of one item.
  const auto out = map_in_budget(12, 1000, [&](std::uint64_t i) {
    order.push_back(i);
    all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
    return i * 3;
  });
  EXPECT_TRUE(all_on_caller);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (std::uint64_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], i * 3);
  // With zero items the result is empty and the body is never called.
  EXPECT_TRUE(map_in_budget(0, 1000, [](std::uint64_t) -> int {
                ADD_FAILURE() << "no item to run";
                return 0;
              }).empty());
}

TEST(MapInBudget, BatchesNeverExceedTheBudget) {
  // 1K at 300 bytes per item: batches of 3, run one after another.
  ScopedBudget budget("1K");
  // in_flight counts the items running right now, and most records its peak.
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<std::uint64_t> finished;
  const auto out = map_in_budget(20, 300, [&](std::uint64_t i) {
    const int now = ++in_flight;
    int seen = most.load();
    // compare_exchange_weak reloads seen when it fails. The loop therefore ends once most holds a
    // value at least equal to now, whether this thread stored it or another did.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      // For item 7 the bound is 7 / 3 * 3 = 6, the number of items in batches 0 and 1.
      std::lock_guard<std::mutex> lock(mutex);
      // Every item of the earlier batches has finished before this batch starts.
      EXPECT_GE(finished.size(), i / 3 * 3) << "item " << i;
    }
    // The sleep keeps the items of one batch running at the same time. Any overlap between batches
    // would then push most above 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.push_back(i);
    }
    --in_flight;
    return static_cast<int>(i);
  });
  // The peak is only bounded above, because fewer threads may run a batch with less overlap.
  EXPECT_LE(most.load(), 3);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], i);
}

TEST(MapInBudget, PanicInATaskReachesTheCaller) {
  for_each_setting([](const std::string& label) {
    try {
      map_in_budget(50, 100, [](std::uint64_t i) {
        // Nested parallel work that itself panics deep inside one replicate.
        std::vector<int> inner(16);
        parallel_for_each_item(0, 16, [&](int j) {
          // Exactly one inner index of one replicate panics. Under every setting the message must
          // reach the caller through both the inner loop and the outer map.
          if (i == 33 && j == 7) panic("replicate 33 broke");
          inner[static_cast<std::size_t>(j)] = j;
        });
        return inner.size();
      });
      // Reaching this line means map_in_budget returned normally.
      ADD_FAILURE() << "no panic: " << label;
    } catch (const Panic& e) {
      EXPECT_STREQ(e.what(), "replicate 33 broke") << label;
    }
  });
}

// The example table: rows 0 and 2 have pending slots in columns 1 and 3 (row 0) and 0
// (row 2); row 1 is complete; row 3 is empty.
std::vector<std::vector<std::optional<double>>> example_table() {
  return {{1.0, std::nullopt, 3.0, std::nullopt}, {5.0, 6.0}, {std::nullopt, 8.0, 9.0}, {}};
}

TEST(FillPending, PendingRowsAndWriteBack) {
  const auto table = example_table();
  PendingCursor<std::optional<double>> cursor{&table, 0};
  // A PendingRow holds the row index and its nullopt columns in order. Row 1 (complete) and row 3
  // (empty) yield nothing.
  EXPECT_EQ(next_pending_row(cursor), (PendingRow{0, {1, 3}}));
  EXPECT_EQ(next_pending_row(cursor), (PendingRow{2, {0}}));
  EXPECT_EQ(next_pending_row(cursor), std::nullopt);

  for_each_setting([](const std::string& label) {
    // Each fill value is 100 * row + column, so the expected table shows which slot got which
    // value: row 2, column 0 gets 200.0, and row 0, columns 1 and 3 get 1.0 and 3.0.
    const auto out = fill_pending(example_table(), 64, [](const PendingRow& row) {
      std::vector<double> values;
      for (std::uint64_t c : row.columns)
        values.push_back(100.0 * static_cast<double>(row.row) + static_cast<double>(c));
      values.push_back(-1.0);  // surplus: discarded
      return values;
    });
    const std::vector<std::vector<double>> expected{
        {1.0, 1.0, 3.0, 3.0}, {5.0, 6.0}, {200.0, 8.0, 9.0}, {}};
    EXPECT_EQ(out, expected) << label;
  });
}

TEST(FillPending, NothingPendingCallsNoFill) {
  std::vector<std::vector<std::optional<double>>> table{{1.0, 2.0}, {3.0}};
  const auto out = fill_pending(std::move(table), 64, [](const PendingRow&) {
    ADD_FAILURE() << "nothing is pending";
    return std::vector<double>{};
  });
  // Slots that were already filled come back as plain doubles.
  EXPECT_EQ(out, (std::vector<std::vector<double>>{{1.0, 2.0}, {3.0}}));
}

TEST(FillPending, TooFewValuesPanics) {
  // Budget 0 and a large budget must give the same panic message.
  for (const char* budget : {"0", "1G"}) {
    ScopedBudget scoped(budget);
    try {
      fill_pending(example_table(), 64, [](const PendingRow& row) {
        // Every pending row gets one value fewer than it has pending columns.
        return std::vector<double>(row.columns.size() - 1, 0.0);
      });
      ADD_FAILURE() << "no panic";
    } catch (const Panic& e) {
      EXPECT_STREQ(e.what(), "fill returns one value per pending column");
    }
  }
}

using Slot = ResultSlot<double>;

TEST(FillPending, ResultSlotTableKeepsErrorsAndResolvesPending) {
  const CoreError first_pass_error = CoreError::InvalidInput{"first pass"};
  // The table is built anew for each use because fill_pending takes it by value and uses it up.
  auto make_table = [&] {
    return std::vector<std::vector<Slot>>{
        {Slot::value(1.0), Slot::pending(), Slot::error(first_pass_error)},
        {Slot::error(first_pass_error)},
        {Slot::pending(), Slot::pending()}};
  };
  const auto table = make_table();
  PendingCursor<Slot> cursor{&table, 0};
  // Error slots do not count as pending. Row 0 reports only column 1, and row 1, which holds only
  // an error, is skipped.
  EXPECT_EQ(next_pending_result_row(cursor), (PendingRow{0, {1}}));
  EXPECT_EQ(next_pending_result_row(cursor), (PendingRow{2, {0, 1}}));
  EXPECT_EQ(next_pending_result_row(cursor), std::nullopt);

  for_each_setting([&](const std::string& label) {
    const auto out = fill_pending(make_table(), 64, [](const PendingRow& row) {
      std::vector<Slot> slots;
      for (std::uint64_t c : row.columns) {
        // The fill may itself return an error slot for a pending column, and the test expects that
        // slot to be kept.
        if (row.row == 2 && c == 1) {
          slots.push_back(Slot::error(CoreError::NonFiniteInput{}));
        } else {
          slots.push_back(
              Slot::value(10.0 * static_cast<double>(row.row) + static_cast<double>(c)));
        }
      }
      return slots;
    });
    ASSERT_EQ(out.size(), 3u) << label;
    EXPECT_EQ(out[0][0].value(), 1.0);
    EXPECT_EQ(out[0][1].value(), 1.0);
    // An error left by the first pass must come through unchanged.
    EXPECT_EQ(out[0][2].error().message(), first_pass_error.message());
    EXPECT_TRUE(out[1][0].is_error());
    // 10 * 2 + 0 = 20.
    EXPECT_EQ(out[2][0].value(), 20.0);
    ASSERT_TRUE(out[2][1].is_error()) << label;
    EXPECT_EQ(out[2][1].error().code(), "non_finite_input");
  });

  try {
    fill_pending(make_table(), 64, [](const PendingRow& row) {
      // A fill that returns pending slots must be refused with the same panic as a fill that
      // returns too few values.
      return std::vector<Slot>(row.columns.size(), Slot::pending());
    });
    ADD_FAILURE() << "a pending fill result must panic";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "fill returns one value per pending column");
  }
}

TEST(ResultSlot, HoldsAPairOfFloats) {
  using Pair = ResultSlot<std::pair<double, double>>;
  std::vector<std::vector<Pair>> table{{Pair::pending(), Pair::value({1.0, 2.0})}};
  // A row size of 0 bytes is still accepted, and the pair type goes through the fill unchanged.
  const auto out = fill_pending(std::move(table), 0, [](const PendingRow&) {
    return std::vector<Pair>{Pair::value({3.0, 4.0})};
  });
  EXPECT_EQ(out[0][0].value(), (std::pair<double, double>{3.0, 4.0}));
  EXPECT_EQ(out[0][1].value(), (std::pair<double, double>{1.0, 2.0}));
}

}  // namespace
}  // namespace vexlor::core
