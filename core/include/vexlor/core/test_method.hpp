#pragma once
// The test methods of the confirmatory tests and their diagnostics.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexlor::core {

// Codes 0..4 name the routes and index the route tables; Auto resolves to one of them.
enum class TestMethod : std::uint8_t {
  RawPerm = 0,
  SplitNb = 1,
  SplitExact = 2,
  Score = 3,
  E = 4,
  Auto = 5,
};

// "raw_perm", "split_nb", "split_exact", "score", "e", "auto": the one table of method
// names, shared by the parsers, the messages and the results.
std::string_view test_method_name(TestMethod method);

// The method of exactly this name (case-sensitive), or none.
std::optional<TestMethod> test_method_from_name(std::string_view name);

}  // namespace vexlor::core
