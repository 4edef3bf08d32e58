#include "vexlor/core/count_tables.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlor::core {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t kPiB = std::uint64_t{1} << 50;

std::string refusal(const Status& st) {
  if (st) return "passes";
  return std::string(st.error().code()) + ": " + st.error().message();
}

TEST(CountTables, TheRefusalNamesTheCountItsValueAndTheSize) {
  struct Case {
    std::uint64_t bytes;
    const char* size;
  } cases[] = {
      {512, "512 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      // 1023.96 KiB would read 1024.0 KiB: the next unit says it.
      {1024 * 1023 + 1000, "1.0 MiB"},
      {8'000'000'000'008, "7.3 TiB"},
      // 2.25 PiB to one decimal: the tie goes to the even digit.
      {9 * kPiB / 4, "2.2 PiB"},
      {kMax - 1, "16.0 EiB"},
      // Saturated: any size beyond 2^64 - 1.
      {kMax, "16 EiB or more"},
  };
  for (const auto& c : cases) {
    const CoreError e = count_tables_error({"n_perm", 1000000000000, c.bytes});
    EXPECT_EQ(e.code(), "invalid_argument");
    EXPECT_EQ(e.message(), std::string("invalid argument: n_perm=1000000000000 needs ") + c.size +
                               " of memory for its tables, which cannot be had");
  }
}

TEST(CountTables, TheFirstCountWhoseTablesCannotBeHadIsNamed) {
  struct Case {
    std::vector<CountTables> counts;
    const char* expected;
  } cases[] = {
      {{}, "passes"},
      // Below the size that is asked for, nothing is asked.
      {{{"n_perm", 5, kCountTablesAsked - 1}}, "passes"},
      // A size any machine grants (the request is never written).
      {{{"n_perm", 5, kCountTablesAsked}, {"n_splits", 7, 2 * kCountTablesAsked}}, "passes"},
      {{{"n_perm", 5, 1000}, {"n_splits", 7, kMax}},
       "invalid_argument: invalid argument: n_splits=7 needs 16 EiB or more of memory for its "
       "tables, which cannot be had"},
      // The earlier count's own share already cannot be had: it is the one named.
      {{{"n_perm", 5, 4 * kPiB}, {"n_splits", 7, kMax}},
       "invalid_argument: invalid argument: n_perm=5 needs 4.0 PiB of memory for its tables, "
       "which cannot be had"},
      // Beyond the address space without saturating.
      {{{"n_boot", 9, kMax / 2}},
       "invalid_argument: invalid argument: n_boot=9 needs 8.0 EiB of memory for its tables, "
       "which cannot be had"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(check_count_tables(c.counts)), c.expected);
  }
}

}  // namespace
}  // namespace vexlor::core
