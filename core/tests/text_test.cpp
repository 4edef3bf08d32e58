/*
 * Checks the text formatters. format_shortest must give the shortest decimal that reads back to
 * the same double, with no exponent, and with signed zero, NaN and infinities spelled out.
 * format_fixed must round ties to even on the exact binary value and match printf's %.3f.
 * fill_template fills placeholders in order, and format_count prints the largest 64-bit count.
 */
#include "vexlor/core/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace vexlor::core {
namespace {

TEST(FormatShortest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-3.0, "-3"},
      {0.05, "0.05"},
      {1e-10, "0.0000000001"},
      {1e23, "100000000000000000000000"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5e-7, "0.00000025"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {16.0 / 6.0, "2.6666666666666665"},
      {1e16, "10000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.x), c.want) << c.x;
}

TEST(FormatShortest, ReadsBackAsTheSameDouble) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns reach every exponent, subnormals included; non-finite patterns are
    // skipped.
    const double x = std::bit_cast<double>(gen());
    if (!std::isfinite(x)) continue;
    const std::string s = format_shortest(x);
    ASSERT_EQ(s.find('e'), std::string::npos) << s;
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << s;
    // Comparing bits rather than values tells -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << s;
  }
}

// 0.0625 is an exact tie and goes to the even 0.062. The binary value of 0.0005 lies slightly
// above its tie, so it rounds up.
TEST(FormatFixed, RoundsTiesToEvenOnTheExactValue) {
  const struct {
    double x;
    int d;
    const char* want;
  } cases[] = {
      {0.5, 3, "0.500"},    {0.1234, 3, "0.123"}, {0.0625, 3, "0.062"},  // exact tie -> even
      {0.0005, 3, "0.001"},  // binary value lies above the tie
      {0.15, 3, "0.150"},   {2.5, 0, "2"},        {3.5, 0, "4"},
      {-0.0, 3, "-0.000"},  {1e20, 3, "100000000000000000000.000"},
      {std::nan(""), 3, "NaN"}, {-std::numeric_limits<double>::infinity(), 3, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.x, c.d), c.want) << c.x;
}

TEST(FormatFixed, AgreesWithPrintf) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  char buf[128];
  for (int i = 0; i < 20000; ++i) {
    // Multiples of 2^-12 hit exact ties at three decimals often.
    const double x = (i % 2) ? u(gen) : std::ldexp(std::round(std::ldexp(u(gen), 12)), -12);
    std::snprintf(buf, sizeof buf, "%.3f", x);
    ASSERT_EQ(format_fixed(x, 3), buf) << x;
  }
}

TEST(FillTemplate, FillsInOrderAndLeavesSurplus) {
  EXPECT_EQ(fill_template("{}/{} ({})", {"3", "20", "x"}), "3/20 (x)");
  // Placeholders left over after the values run out stay literal. An inserted value containing {}
  // is not filled again, and values left over are dropped.
  EXPECT_EQ(fill_template("a {} b {}", {"1"}), "a 1 b {}");
  EXPECT_EQ(fill_template("{}", {"{}", "z"}), "{}");
  // The largest 64-bit value must come out with all 20 digits.
  EXPECT_EQ(format_count(18446744073709551615ULL), "18446744073709551615");
}

}  // namespace
}  // namespace vexlor::core
