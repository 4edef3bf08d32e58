#include "vexlor/core/budget.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.hpp"

namespace vexlor::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using testing::ScopedBudget;

TEST(BatchSize, FollowsTheBudget) {
  struct Case {
    const char* budget;  // nullptr: unset
    std::uint64_t n_items, bytes, expected;
  } cases[] = {
      {"10", 100, 3, 3},
      {"10", 100, 11, 1},
      {"1G", 5, 1, 5},
      {"0", 100, 1, 1},
      {"0", 100, kMax, 1},
      {nullptr, kMax, 1, 2147483648ULL},
      {"2G", kMax, 1, 2147483648ULL},
      {"2GiB", kMax, 2, 1073741824ULL},
      {"16777215T", kMax, kMax, 1},  // budget just below 2^64, saturated estimate
      // A value that no longer parses falls back to 2 GiB without an error.
      {"2P", kMax, 1, 2147483648ULL},
      {"\xff", kMax, 1, 2147483648ULL},
  };
  for (const auto& c : cases) {
    ScopedBudget env(c.budget);
    EXPECT_EQ(batch_size_for_budget(c.n_items, c.bytes), c.expected)
        << (c.budget ? c.budget : "unset") << " " << c.n_items << " " << c.bytes;
  }
}

TEST(BatchSize, EmptyOrFreeItemsNeedNoBudget) {
  ScopedBudget env("0");
  EXPECT_EQ(batch_size_for_budget(0, 100), 0u);
  EXPECT_EQ(batch_size_for_budget(0, 0), 0u);
  EXPECT_EQ(batch_size_for_budget(17, 0), 17u);
}

TEST(BatchSize, BesideATableAsManyAsRunAtOnce) {
  struct Case {
    const char* budget;
    std::uint64_t n_items, bytes, held, threads, expected;
  } cases[] = {
      // The threads' items fit beside the table: one batch of everything.
      {"100", 50, 10, 20, 8, 50},
      {"100", 50, 10, 20, 1, 50},
      {"100", 5, 16, 20, 8, 5},
      // Fewer fit than the pool runs: as many as fit.
      {"100", 50, 10, 40, 8, 6},
      {"100", 50, 11, 0, 16, 9},
      // Nothing left beside the table, or an item above what is left: one at a time.
      {"100", 50, 10, 100, 8, 1},
      {"100", 50, 10, 200, 8, 1},
      {"100", 50, 81, 20, 8, 1},
      {"0", 50, 1, 0, 8, 1},
      {"1G", 0, 10, 0, 8, 0},
      {"0", 7, 0, 5, 8, 7},
      {"16777215T", kMax, kMax, kMax, 8, 1},
  };
  for (const auto& c : cases) {
    ScopedBudget env(c.budget);
    EXPECT_EQ(batch_size_beside(c.n_items, c.bytes, c.held, c.threads), c.expected)
        << c.budget << " " << c.n_items << " " << c.bytes << " " << c.held << " " << c.threads;
  }
  ScopedBudget env("3G");
  EXPECT_EQ(memory_budget(), 3221225472ULL);
}

TEST(Estimates, RoundingAndRowBlocks) {
  EXPECT_EQ(round_up8(0), 0u);
  EXPECT_EQ(round_up8(1), 8u);
  EXPECT_EQ(round_up8(8), 8u);
  EXPECT_EQ(round_up8(9), 16u);
  EXPECT_EQ(round_up8(kMax - 7), kMax - 7);  // already a multiple of 8
  EXPECT_EQ(round_up8(kMax - 6), kMax);
  EXPECT_EQ(round_up8(kMax), kMax);

  EXPECT_EQ(cv_row_block(0), 262144u);
  EXPECT_EQ(cv_row_block(1), 262144u);
  EXPECT_EQ(cv_row_block(100), 2616u);
  EXPECT_EQ(cv_row_block(30000), 8u);
  EXPECT_EQ(cv_row_block(40000), 8u);
  EXPECT_EQ(cv_row_block(kMax), 8u);
}

TEST(Estimates, ReplicateAndFoldBytes) {
  EXPECT_EQ(replicate_bytes(1, 1), 576u);
  EXPECT_EQ(replicate_bytes(8, 2), 896u);
  EXPECT_EQ(replicate_bytes(9, 0), 512u);
  EXPECT_EQ(replicate_bytes(1, kMax), kMax);

  // The model part and 8 (k + 6) vectors of the rows.
  EXPECT_EQ(refit_bytes(1, 1, 100), 576u + 8u * 7 * 104);
  EXPECT_EQ(refit_bytes(8, 2, 0), 896u);
  EXPECT_EQ(refit_bytes(1, kMax, 1), kMax);
  EXPECT_EQ(refit_bytes(1, 1, kMax), kMax);

  EXPECT_EQ(cv_fit_bytes(10, 3, 7), 3712u);
  // m above the row block is capped by it.
  EXPECT_EQ(cv_fit_bytes(100, 1, 5000), 40u * 104 + 32u * 104 + 8u * 104 * 3 + 8u * 100 * 2616);
  EXPECT_EQ(cv_fit_bytes(0, 5, 1000), 0u);
  EXPECT_EQ(cv_fit_bytes(3, kMax, 1), kMax);
  EXPECT_EQ(cv_fit_bytes(3, kMax - 1, 1), kMax);  // k + 2 saturates on its own
  EXPECT_EQ(cv_fit_bytes(kMax, 0, kMax), kMax);
}

}  // namespace
}  // namespace vexlor::core
