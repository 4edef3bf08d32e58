// The cost model of split_exact's internal route, step by step.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vexlor/core/confirmatory.hpp"

namespace vexlor::core {
namespace {

TEST(ChooseSplitPermRoute, CostModelTable) {
  struct Case {
    std::uint64_t n, p, n_perm, k;
    std::optional<std::uint64_t> keep;
    bool weighted;
    std::uint8_t code;
    const char* why;
  };
  const std::vector<Case> cases{
      // One component without a keep: the no-refit route, whatever the sizes.
      {100, 10, 1000, 1, std::nullopt, false, 0, "k = 1"},
      {7, 100000, 1, 1, std::nullopt, true, 0, "k = 1, weighted"},
      {100, 10, 1000, 1, 5, false, 1, "k = 1 with a keep"},
      // Worked examples: m = 50, h = 2002.
      {100, 500, 1000, 2, std::nullopt, false, 2, "multi-k pays off"},
      {100, 10, 1000, 2, std::nullopt, false, 1, "Gram form under 1e8 work"},
      {100, 10, 1000, 2, std::nullopt, true, 1, "weighted skips multi-k"},
      {100, 500, 1000, 2, 3, false, 1, "a keep skips multi-k"},
      // Multi-k only for 3 <= m <= 4000, and before the width test of step 4.
      {8001, 4100, 1000000, 2, std::nullopt, false, 2, "m = 4000"},
      {8003, 4100, 1000000, 2, std::nullopt, false, 1, "m = 4001, then p > 4000"},
      {7, 500, 1000, 2, std::nullopt, false, 2, "m = 4 (n = 7)"},
      {100, 500, 0, 2, std::nullopt, false, 1, "h = 2: h p <= (p + h) m"},
      // Step 4: always direct refits.
      {100, 5000, 1000, 2, std::nullopt, true, 1, "p > 4000"},
      {100, 5000, 1000, 2, std::nullopt, false, 2, "p > 4000 after multi-k"},
      {1000, 50, 1000, 4, std::nullopt, false, 1, "k > 3"},
      {1000, 50, 1000, 2, 51, false, 1, "keep > p"},
      {1000, 50, 1000, 2, 0, false, 1, "keep = 0"},
      {1000, 50, 1000, 60, std::nullopt, false, 1, "k > p"},
      // Step 5: k = 3 with m > 3000 p.
      {20000, 3, 1000, 3, std::nullopt, false, 1, "k = 3, m = 10000 > 9000"},
      {2000, 3, 1000, 3, std::nullopt, false, 1, "k = 3, work below 1e8"},
      // Step 6: the Gram form when its work reaches 1e8.
      {1000, 100, 1000, 3, std::nullopt, false, 3, "large work"},
      {1000, 100, 10, 3, std::nullopt, false, 1, "small work"},
      {1000, 2000, 1000, 3, std::nullopt, false, 1, "p too wide for the Gram test"},
      // Counts at the top of the range saturate instead of wrapping.
      {100, 10, UINT64_MAX, 2, std::nullopt, false, 3, "n_perm + 1 saturates"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_split_perm_route(c.n, c.p, c.n_perm, c.k, c.keep, c.weighted), c.code)
        << c.why;
  }
}

}  // namespace
}  // namespace vexlor::core
