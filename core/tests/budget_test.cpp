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
