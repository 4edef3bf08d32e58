/*
 * Maps each test method to its name and back through one table indexed by the enum's code, so the
 * table order must follow TestMethod's numbering. An unknown name yields nullopt; an out-of-range
 * code throws from at().
 */
#include "vexlor/core/test_method.hpp"

#include <array>
#include <cstddef>

namespace vexlor::core {
namespace {

// Indexed by the TestMethod code.
constexpr std::array<std::string_view, 6> kTestMethodNames = {
    "raw_perm", "split_nb", "split_exact", "score", "e", "auto"};

}  // namespace

std::string_view test_method_name(TestMethod method) {
  return kTestMethodNames.at(static_cast<std::size_t>(method));
}

std::optional<TestMethod> test_method_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTestMethodNames.size(); ++i) {
    if (kTestMethodNames[i] == name) return static_cast<TestMethod>(i);
  }
  return std::nullopt;
}

}  // namespace vexlor::core
