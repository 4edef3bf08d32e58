/*
 * Checks match_signed_permutation, which pairs each reference column j with a column perm[j] of a
 * and a sign signs[j], and reports the residual of the matched, signed matrix. The tests recover
 * known signed permutations, pin down how ties and zero columns are settled, and require exact
 * error messages for bad shapes and non-finite values. With finite checks off, a NaN must produce
 * a NaN residual. Reference totals are compared with matched_total, and residuals with
 * brute_force_residual, which tries every permutation and sign.
 */
#include "vexlor/matcher/signed_permutation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "reference_file.hpp"

namespace vexlor::matcher {
namespace {

using Eigen::MatrixXd;
using Perm = std::vector<std::uint64_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fills column by column, so for equal p and seed the first columns agree whatever k is;
// random_matrix(9, 3, 7) is the first three columns of random_matrix(9, 5, 7).
MatrixXd random_matrix(std::size_t p, std::size_t k, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  MatrixXd m(p, k);
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, j) = normal(gen);
  return m;
}

// The matched total: sum over reference columns of |a_perm[j] . ref_j|.
double matched_total(const MatrixXd& a, const MatrixXd& ref, const Perm& perm) {
  double s = 0.0;
  // perm holds std::uint64_t, so each index is cast to Eigen::Index before it picks a column.
  for (std::size_t j = 0; j < perm.size(); ++j)
    s += std::fabs(
        a.col(static_cast<Eigen::Index>(perm[j])).dot(ref.col(static_cast<Eigen::Index>(j))));
  return s;
}

// k is taken from perm's own size, so the check covers only the entries perm has.
bool is_permutation_of_k(const Perm& perm) {
  Perm sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t j = 0; j < sorted.size(); ++j)
    if (sorted[j] != j) return false;
  return true;
}

// The least Frobenius distance over every permutation and every sign vector,
// from the columns' squared distances. A column's sign affects only its own
// term, so the best sign vector takes each column's better sign.
double brute_force_residual(const MatrixXd& a, const MatrixXd& ref) {
  // d[h * k + j] is the squared distance from column h of a to reference column j under h's better
  // sign.
  const auto k = static_cast<std::size_t>(a.cols());
  std::vector<double> d(k * k);
  for (std::size_t h = 0; h < k; ++h)
    for (std::size_t j = 0; j < k; ++j) {
      const auto ah = a.col(static_cast<Eigen::Index>(h));
      const auto rj = ref.col(static_cast<Eigen::Index>(j));
      // For ah = (1, 0) and rj = (-1, 0), the minus form gives 4 and the plus form gives 0, so d
      // holds 0.
      d[h * k + j] = std::min((ah - rj).squaredNorm(), (ah + rj).squaredNorm());
    }
  std::vector<std::size_t> q(k);
  std::iota(q.begin(), q.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) s += d[q[j] * k + j];
    best = std::min(best, s);
  } while (std::next_permutation(q.begin(), q.end()));
  // The squared Frobenius distance is the sum of the column terms, so the root is taken only once
  // the least sum is found.
  return std::sqrt(best);
}

// perm[j] names the column of a that feeds reference column j, and signs[j] is the ±1 applied to
// it.
struct Expected {
  Perm perm;
  std::vector<double> signs;
};

// Reference columns taken from `a` with the given source column and sign.
MatrixXd signed_columns(const MatrixXd& a, const Expected& e) {
  MatrixXd ref(a.rows(), a.cols());
  for (std::size_t j = 0; j < e.perm.size(); ++j)
    ref.col(static_cast<Eigen::Index>(j)) =
        e.signs[j] * a.col(static_cast<Eigen::Index>(e.perm[j]));
  return ref;
}

TEST(SignedPermutation, RecoversSignedPermutationsOnBothPaths) {
  // k = 3 takes the exhaustive path, k = 5 the assignment solver.
  const std::vector<Expected> cases = {
      {{0, 1, 2}, {1, 1, 1}},
      {{2, 1, 0}, {-1, -1, -1}},
      {{1, 2, 0}, {1, -1, 1}},
      {{0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}},
      {{4, 3, 2, 1, 0}, {-1, -1, -1, -1, -1}},
      {{3, 0, 4, 1, 2}, {-1, 1, 1, -1, 1}},
  };
  for (const Expected& e : cases) {
    // Every case uses seed 7, and each reference column is an exact copy or negation of a column
    // of a.
    const MatrixXd a = random_matrix(9, e.perm.size(), 7);
    auto m = match_signed_permutation(a, signed_columns(a, e), true);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->perm, e.perm);
    EXPECT_EQ(m->signs, e.signs);
    // Exactly 0.0 is required here, not a value within a tolerance.
    EXPECT_EQ(m->residual, 0.0);
  }
}

TEST(SignedPermutation, EqualTotalsGoToTheFirstPermutationInHeapsOrder) {
  // Against the identity reference, permutation q scores |a(0,q0)| + |a(1,q1)|
  // + |a(2,q2)|. Here (2,0,1) and (0,2,1) both score 3 and all others 1; Heap's
  // order visits (0,1,2), (1,0,2), (2,0,1), (0,2,1), ... so (2,0,1) wins where
  // a lexicographic search would pick (0,2,1).
  MatrixXd a(3, 3);
  a << 1, 0, 1,  //
      1, 0, 1,   //
      0, 1, 0;
  auto m = match_signed_permutation(a, MatrixXd::Identity(3, 3), false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->perm, (Perm{2, 0, 1}));
  // Two equal columns of `a` against the first reference column: the identity
  // comes first.
  MatrixXd twins(2, 2);
  twins << 1, 1,  //
      0, 0;
  MatrixXd ref(2, 2);
  ref << 1, 0,  //
      0, 1;
  // Against the identity, (0,1) scores |1| + |0| = 1, and (1,0) scores the same, so only the tie
  // rule decides.
  m = match_signed_permutation(twins, ref, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->perm, (Perm{0, 1}));
}

TEST(SignedPermutation, ZeroColumnTakesThePlusSign) {
  for (std::size_t k : {2u, 3u, 4u, 6u}) {
    MatrixXd a = random_matrix(8, k, 11);
    a.col(0).setZero();
    // The reference is -a, so every nonzero column matches with sign -1; the zero column is
    // equally distant under either sign.
    auto m = match_signed_permutation(a, -a, false);
    ASSERT_TRUE(m.has_value());
    // Column 0 of `a` still goes to reference column 0 (the only zero one).
    EXPECT_EQ(m->perm[0], 0u);
    EXPECT_EQ(m->signs[0], 1.0) << "k=" << k;
    // Only the signs are checked for the other columns; which column each one takes is not
    // asserted.
    for (std::size_t j = 1; j < k; ++j) EXPECT_EQ(m->signs[j], -1.0) << "k=" << k;
  }
}

TEST(SignedPermutation, RefusesBadShapesAndNonFiniteInput) {
  struct Case {
    MatrixXd a, ref;
    bool check_finite;
    const char* message;
  };
  // with_nan and with_inf start from the same seed-3 matrix, while clean uses seed 5.
  MatrixXd with_nan = random_matrix(4, 3, 3);
  with_nan(2, 1) = kNaN;
  MatrixXd with_inf = random_matrix(4, 3, 3);
  with_inf(0, 2) = -std::numeric_limits<double>::infinity();
  const MatrixXd clean = random_matrix(4, 3, 5);
  // The shape cases come first, so a column mismatch, a row mismatch and empty inputs are refused
  // whether or not finite checks are on; the last two cases need check_finite set to true.
  const std::vector<Case> cases = {
      {MatrixXd::Zero(5, 3),
       MatrixXd::Zero(5, 4),
       true,
       "dimension mismatch: a is 5\u00d73, reference is 5\u00d74"},
      {MatrixXd::Zero(5, 3),
       MatrixXd::Zero(6, 3),
       false,
       "dimension mismatch: a is 5\u00d73, reference is 6\u00d73"},
      {MatrixXd::Zero(0, 3), MatrixXd::Zero(0, 3), true, "empty input: rows or columns is zero"},
      {MatrixXd::Zero(4, 0), MatrixXd::Zero(4, 0), false, "empty input: rows or columns is zero"},
      {with_nan, clean, true, "non-finite value in input"},
      {clean, with_inf, true, "non-finite value in input"},
  };
  for (const Case& c : cases) {
    auto m = match_signed_permutation(c.a, c.ref, c.check_finite);
    ASSERT_FALSE(m.has_value()) << c.message;
    // The message text must match exactly, including both matrices' rows and columns in the
    // mismatch cases.
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(SignedPermutation, NonFiniteInputIsNeverAPerfectMatch) {
  for (std::size_t k : {2u, 3u, 5u}) {
    const MatrixXd a = random_matrix(6, k, 13);
    MatrixXd ref = a;
    // A single NaN in reference column 0 makes every inner product with that column NaN.
    ref(1, 0) = kNaN;
    auto m = match_signed_permutation(a, ref, false);
    ASSERT_TRUE(m.has_value());
    // The residual is NaN even though check_finite is false and the call succeeds.
    EXPECT_TRUE(std::isnan(m->residual)) << "k=" << k;
    EXPECT_TRUE(is_permutation_of_k(m->perm));
    // Column 0's inner products are NaN whichever column of `a` it gets.
    EXPECT_EQ(m->signs[0], -1.0);
  }
}

struct ScipyCase {
  std::string name;
  MatrixXd a, ref;
  double total = 0.0;
};

// Reads the values row by row, the order they appear on the record's line.
MatrixXd read_matrix(std::istream& in, Eigen::Index p, Eigen::Index k) {
  MatrixXd m(p, k);
  for (Eigen::Index i = 0; i < p; ++i)
    for (Eigen::Index j = 0; j < k; ++j) in >> m(i, j);
  return m;
}

// Each case line opens a new entry and sets the p and k that the following a and reference lines
// are read with; out.back() assumes a case line came first.
std::vector<ScipyCase> scipy_cases() {
  std::vector<ScipyCase> out;
  Eigen::Index p = 0, k = 0;
  testing::for_each_record("assignment_reference.txt",
                           [&](const std::string& tag, std::istream& in) {
                             if (tag == "case") {
                               out.emplace_back();
                               in >> out.back().name >> p >> k;
                             } else if (tag == "a") {
                               out.back().a = read_matrix(in, p, k);
                             } else if (tag == "reference") {
                               out.back().ref = read_matrix(in, p, k);
                             } else if (tag == "total") {
                               in >> out.back().total;
                             }
                           });
  // A missing file or a lost case record fails here, since the count falls short of 24.
  EXPECT_EQ(out.size(), 24u);
  return out;
}

TEST(SignedPermutation, TotalMatchesScipyAndResidualMatchesBruteForce) {
  for (const ScipyCase& c : scipy_cases()) {
    auto m = match_signed_permutation(c.a, c.ref, true);
    ASSERT_TRUE(m.has_value()) << c.name;
    ASSERT_TRUE(is_permutation_of_k(m->perm)) << c.name;
    // The total, not the permutation, is compared, so any permutation that reaches the reference
    // total passes.
    EXPECT_NEAR(matched_total(c.a, c.ref, m->perm), c.total, 1e-12 * std::max(1.0, c.total))
        << c.name;
    // Exhaustive over all k! permutations, with each column's better sign taken separately.
    const double brute = brute_force_residual(c.a, c.ref);
    EXPECT_NEAR(m->residual, brute, 1e-9 * std::max(1.0, brute)) << c.name;
    // The reported residual is the distance of the signed, permuted `a`.
    const Expected e{m->perm, m->signs};
    // The tolerance scales with the brute-force residual, but is never below 1e-9.
    EXPECT_NEAR((signed_columns(c.a, e) - c.ref).norm(), m->residual, 1e-9 * std::max(1.0, brute))
        << c.name;
  }
}

}  // namespace
}  // namespace vexlor::matcher
