// Parsing of VEXLOR_NUM_THREADS and VEXLOR_MEMORY_BUDGET.

#include <cctype>
#include <cstdint>
#include <limits>

#include "runtime/env_text.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {
namespace {

// Each template takes the variable's name first, then its quoted value.
constexpr std::string_view kThreadsMessage = "{} must be a positive integer or 0, got {}";
constexpr std::string_view kBudgetMessage =
    "{} must be a whole number of bytes with an optional K, M, G or T and an optional B or iB "
    "(for example 2G), got {}";

CoreError bad_value(std::string_view tmpl, const char* var, std::string_view value) {
  return CoreError::InvalidArgument{fill_template(tmpl, {var, detail::quote_value(value)})};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits, nothing else, below 2^64.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // Overflow at either step rejects the text, so "18446744073709551616" (2^64) fails while
    // "18446744073709551615" passes.
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Binary shift of a unit letter, or -1.
int unit_shift(char c) {
  switch (lower(c)) {
    case 'k': return 10;
    case 'm': return 20;
    case 'g': return 30;
    case 't': return 40;
    default: return -1;
  }
}

// Suffixes are peeled from the right, case-insensitively. "2GiB", "2gb" and "2G" all give 2 << 30
// = 2147483648, and "512" and "512B" give 512. "iB", "2iB", "B", "G" and "GB" are rejected, for
// lacking digits or a unit letter before "iB".
std::optional<std::uint64_t> parse_budget_text(std::string_view s) {
  // Size suffix: "iB" (only after a unit letter) or a single "B".
  if (s.size() >= 2 && lower(s[s.size() - 2]) == 'i' && lower(s.back()) == 'b') {
    if (s.size() == 2 || unit_shift(s[s.size() - 3]) < 0) return std::nullopt;
    s.remove_suffix(2);
  } else {
    if (s.empty()) return std::nullopt;
    if (lower(s.back()) == 'b') {
      if (s.size() == 1) return std::nullopt;
      s.remove_suffix(1);
    }
  }
  int shift = 0;
  if (!s.empty() && unit_shift(s.back()) >= 0) {
    if (s.size() == 1) return std::nullopt;
    shift = unit_shift(s.back());
    s.remove_suffix(1);
  }
  const auto n = parse_digits(s);
  if (!n) return std::nullopt;
  // Rejects values whose shift would lose bits: the largest T value is 2^24 - 1, so "16777216T"
  // fails.
  if (*n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return *n << shift;
}

}  // namespace

Result<std::optional<std::uint64_t>> parse_num_threads(std::string_view value) {
  // Only the exact text "0" gives an empty optional. "+0" and "00" reach parse_digits, give 0 and
  // are rejected, while "+4" gives 4.
  if (value == "0") return std::optional<std::uint64_t>{};
  std::string_view s = value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto n = parse_digits(s);
  if (!n || *n == 0) return fail(bad_value(kThreadsMessage, kNumThreadsVar, value));
  return std::optional<std::uint64_t>{*n};
}

Result<std::uint64_t> parse_memory_budget(std::string_view value) {
  const auto n = parse_budget_text(value);
  if (!n) return fail(bad_value(kBudgetMessage, kMemoryBudgetVar, value));
  return *n;
}

Result<RuntimeLimits> read_runtime_limits() {
  RuntimeLimits limits;
  // An unset variable leaves its field as RuntimeLimits default-initializes it. A set one must be
  // valid UTF-8 and must parse. The thread variable is checked first, so its error is the one
  // reported when both are bad.
  if (const auto v = detail::read_env(kNumThreadsVar)) {
    if (!detail::is_valid_utf8(*v)) return fail(bad_value(kThreadsMessage, kNumThreadsVar, *v));
    auto n = parse_num_threads(*v);
    if (!n) return fail(std::move(n.error()));
    limits.num_threads = *n;
  }
  if (const auto v = detail::read_env(kMemoryBudgetVar)) {
    // Invalid UTF-8 gets the same message as any other bad value, with the stray bytes shown as
    // hex escapes by quote_value.
    if (!detail::is_valid_utf8(*v)) return fail(bad_value(kBudgetMessage, kMemoryBudgetVar, *v));
    auto b = parse_memory_budget(*v);
    if (!b) return fail(std::move(b.error()));
    limits.memory_budget = *b;
  }
  return limits;
}

}  // namespace vexlor::core
