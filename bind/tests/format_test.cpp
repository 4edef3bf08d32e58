/*
 * Tests format_float, expected to print doubles the way Python's '%.4g' does, first on named cases
 * and then on a table of bit patterns. Also tests format_allowed_list, which renders names as a
 * Python-style list literal.
 */
#include "vexlor/bind/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace vexlor::bind {
namespace {

// The output keeps four significant digits and drops trailing zeros. Exponent form is used when
// the exponent after rounding is below -4 or at least 4, so 9999.7 becomes 1e+04. Exact binary
// ties round to even, so 1234.5 gives 1234 and 1235.5 gives 1236. NaN prints without a sign.
TEST(FormatFloat, NamedCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* out;
  } cases[] = {
      {1234.4, "1234"},         {12345.678, "1.235e+04"}, {0.0001, "0.0001"},   {0.00001, "1e-05"},
      {9999.7, "1e+04"},        {0.5, "0.5"},             {100.0, "100"},       {0.000123456, "0.0001235"},
      {1e21, "1e+21"},          {1.5e-300, "1.5e-300"},   {0.0, "0"},           {-0.0, "-0"},
      {inf, "inf"},             {-inf, "-inf"},           {std::nan(""), "nan"}, {-std::nan(""), "nan"},
      {1234.5, "1234"},         {1235.5, "1236"},         {0.99995, "1"}, {-2.5, "-2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.x), c.out) << c.x;
}

// Every line of the table holds a double's bits and Python's '%.4g' of it.
TEST(FormatFloat, AgreesWithPythonOnTheOracleTable) {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/format_float_table.txt");
  ASSERT_TRUE(in) << "missing format_float_table.txt";
  std::string line;
  int checked = 0, wrong = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t blank = line.find(' ');
    // Each line holds hex bits, one space, then the expected text. bit_cast rebuilds the exact
    // double, including signed zeros.
    std::uint64_t bits = std::stoull(line.substr(0, blank), nullptr, 16);
    std::string expected = line.substr(blank + 1);
    std::string got = format_float(std::bit_cast<double>(bits));
    ++checked;
    // Every mismatch is counted, but only the first ten are printed.
    if (got != expected && ++wrong <= 10) ADD_FAILURE() << line << " -> got " << got;
  }
  // The lower bound keeps a truncated or mostly-comment table from passing with nothing checked.
  EXPECT_GT(checked, 1000);
  EXPECT_EQ(wrong, 0);
}

TEST(FormatAllowedList, QuotesAndJoins) {
  EXPECT_EQ(format_allowed_list({"max_iter", "tol", "kaiser_normalize"}), "['max_iter', 'tol', 'kaiser_normalize']");
  EXPECT_EQ(format_allowed_list({}), "[]");
  // Quotes inside a name are not escaped.
  EXPECT_EQ(format_allowed_list({"it's"}), "['it's']");
}

}  // namespace
}  // namespace vexlor::bind
