/*
 * Checks solve_assignment, which takes a row-major n×n cost vector and returns rows, where rows[j]
 * is the row given to column j. Each test first checks that the result is a permutation, then
 * checks its total against a reference where one exists. Small random and tied matrices are
 * compared with an exhaustive search, and larger ones with totals read from a reference file.
 * Non-finite costs must still yield a permutation, and sizes that disagree with the vector's
 * length must throw std::logic_error.
 */
#include "lap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "reference_file.hpp"

namespace vexlor::matcher::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds, for each column j, the cost of row rows[j] in that column; for n=2 and rows={1,0} this is
// cost[2] + cost[1].
double total(const std::vector<double>& cost, std::size_t n, const std::vector<std::size_t>& rows) {
  double s = 0.0;
  for (std::size_t j = 0; j < n; ++j) s += cost[rows[j] * n + j];
  return s;
}

// Starts from the identity, the lexicographically first permutation, so next_permutation visits
// every one of the n! permutations once before returning false; for n=8 that is 40320 totals.
double brute_force_minimum(const std::vector<double>& cost, std::size_t n) {
  std::vector<std::size_t> q(n);
  std::iota(q.begin(), q.end(), 0);
  double best = kInf;
  do {
    best = std::min(best, total(cost, n, q));
  } while (std::next_permutation(q.begin(), q.end()));
  return best;
}

// Takes rows by value, so sorting leaves the caller's vector alone; after sorting, a permutation
// of 0..n-1 holds j at position j, and any duplicate or out-of-range row breaks that somewhere.
bool is_permutation_of_n(std::vector<std::size_t> rows, std::size_t n) {
  if (rows.size() != n) return false;
  std::sort(rows.begin(), rows.end());
  for (std::size_t j = 0; j < n; ++j)
    if (rows[j] != j) return false;
  return true;
}

TEST(Assignment, FindsTheLeastTotalOfRandomAndTiedCosts) {
  // A fixed seed draws the same matrices on every run, so the n and trial printed on failure
  // reproduce the case.
  std::mt19937 gen(20240611);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> small(0, 2);
  for (std::size_t n = 1; n <= 8; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      // Even trials: continuous costs; odd: a few integer levels, full of ties,
      // which exercise the tie tolerance and the second reduction pass.
      std::vector<double> cost(n * n);
      // small(gen) yields 0, 1 or 2, so odd trials hold only the costs 0, -1 and -2.
      for (double& c : cost) c = trial % 2 == 0 ? normal(gen) : -static_cast<double>(small(gen));
      const std::vector<std::size_t> rows = solve_assignment(cost, n);
      ASSERT_TRUE(is_permutation_of_n(rows, n)) << "n=" << n << " trial=" << trial;
      EXPECT_NEAR(total(cost, n, rows), brute_force_minimum(cost, n), 1e-12)
          << "n=" << n << " trial=" << trial;
    }
  }
}

TEST(Assignment, MatchesScipyOnLargerMatrices) {
  // Sizes beyond a brute force, where several rows stay free after the
  // reductions and the augmenting paths must keep the duals right.
  int cases = 0;
  std::string name;
  std::size_t n = 0;
  std::vector<double> cost;
  // The callback sees records in file order, and its captured state carries over between them: a
  // cost line needs the n of the case line before it, and a total line uses that cost.
  testing::for_each_record("lap_reference.txt", [&](const std::string& tag, std::istream& in) {
    if (tag == "case") {
      in >> name >> n;
    } else if (tag == "cost") {
      cost.assign(n * n, 0.0);
      for (double& c : cost) in >> c;
    } else if (tag == "total") {
      double expected = 0.0;
      in >> expected;
      const std::vector<std::size_t> rows = solve_assignment(cost, n);
      ASSERT_TRUE(is_permutation_of_n(rows, n)) << name;
      // The tolerance is relative to |expected|, but never below 1e-12, so totals near zero are
      // judged absolutely.
      EXPECT_NEAR(total(cost, n, rows), expected, 1e-12 * std::max(1.0, std::fabs(expected)))
          << name;
      ++cases;
    }
  });
  // A missing or short file also fails here, since fewer total records mean fewer cases.
  EXPECT_EQ(cases, 30);
}

TEST(Assignment, NonFiniteCostsStillGiveAPermutation) {
  // Run under the address sanitizer these also show that no step reads past
  // the column list.
  const std::size_t n = 5;
  std::mt19937 gen(7);
  std::normal_distribution<double> normal;
  std::vector<double> base(n * n);
  // Every base cost is zero or negative.
  for (double& c : base) c = -std::fabs(normal(gen));
  struct Case {
    const char* name;
    void (*spoil)(std::vector<double>&, std::size_t);
  };
  const Case cases[] = {
      {"all NaN", [](std::vector<double>& c, std::size_t) { std::fill(c.begin(), c.end(), kNaN); }},
      {"NaN row",
       [](std::vector<double>& c, std::size_t n) { std::fill_n(c.begin() + 2 * n, n, kNaN); }},
      {"NaN column",
       [](std::vector<double>& c, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) c[i * n + 3] = kNaN;
       }},
      {"NaN diagonal",
       [](std::vector<double>& c, std::size_t n) {
         for (std::size_t i = 0; i < n; ++i) c[i * n + i] = kNaN;
       }},
      {"minus infinity",
       [](std::vector<double>& c, std::size_t n) { c[n + 1] = c[2 * n + 1] = -kInf; }},
      {"plus infinity row",
       [](std::vector<double>& c, std::size_t n) { std::fill_n(c.begin(), n, kInf); }},
  };
  for (const Case& c : cases) {
    std::vector<double> cost = base;
    c.spoil(cost, n);
    // Only the shape of the answer is checked, not its total.
    EXPECT_TRUE(is_permutation_of_n(solve_assignment(cost, n), n)) << c.name;
  }
}

TEST(Assignment, EmptyAndMisshapenCostMatrices) {
  // Zero columns with an empty cost vector give an empty result rather than an error.
  EXPECT_TRUE(solve_assignment({}, 0).empty());
  const std::vector<double> six(6, 1.0);
  // Six entries fit neither 2×2 nor 0×0, so both calls must throw.
  EXPECT_THROW(solve_assignment(six, 2), std::logic_error);
  EXPECT_THROW(solve_assignment(six, 0), std::logic_error);
}

}  // namespace
}  // namespace vexlor::matcher::detail
