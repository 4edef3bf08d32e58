// Symmetric eigenvalues by order: both solvers within a small multiple of eps ||A|| of
// reference values on matrices whose entries span hundreds of orders of magnitude (graded
// either way, or scaled to the ends of the range), and the switch between the solvers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::same_bits;

// The matrices of tests/data/make_graded_eigen_reference.py, by exact arithmetic alone.
Mat reference_matrix(const std::string& kind, Eigen::Index n) {
  Mat a(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) {
      const double s = double(((i + j) * 7 + (i * j) % 23) % 31) / 16.0 - 15.0 / 16.0;
      auto g = [&](Eigen::Index k) {
        if (kind == "graded_reversed") k = n - 1 - k;
        return int(-332 + (664 * k) / (n - 1));
      };
      if (kind == "graded" || kind == "graded_reversed")
        a(i, j) = std::ldexp(s, g(i) + g(j));
      else
        a(i, j) = std::ldexp(s, kind == "tiny" ? -1000 : 1000);
    }
  return a;
}

struct Reference {
  std::string kind;
  Eigen::Index n = 0;
  Vec values;
};

std::vector<Reference> references() {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/graded_eigen_reference.txt");
  EXPECT_TRUE(in.good());
  std::vector<Reference> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    if (line.rfind("case ", 0) == 0) {
      std::string key;
      Reference r;
      s >> key >> r.kind >> r.n;
      out.push_back(r);
      continue;
    }
    std::vector<double> values;
    // strtod: a subnormal eigenvalue is a value, not an error.
    for (std::string v; s >> v;) values.push_back(std::strtod(v.c_str(), nullptr));
    out.back().values = Eigen::Map<const Vec>(values.data(), Eigen::Index(values.size()));
  }
  EXPECT_EQ(out.size(), 8u);
  return out;
}

// Graded matrices with their small entries first once lost up to half the norm in the
// reduction on the pool (the reflection of a column whose squares underflow was not
// orthogonal); the plain solver must hold the same bound. By order, the plain solver
// serves order 40 and the pool's order 300.
TEST(SymmetricEigenvalues, WithinEpsNormOnGradedAndExtremeMatrices) {
  constexpr double eps = std::numeric_limits<double>::epsilon();
  const struct {
    const char* name;
    std::optional<Vec> (*solve)(const Mat&);
  } solvers[] = {
      {"on the pool", [](const Mat& a) { return symmetric_eigenvalues_parallel(Mat(a)); }},
      {"plain", [](const Mat& a) { return symmetric_eigenvalues(MatView::of(a)); }},
      {"by order", [](const Mat& a) { return symmetric_eigenvalues_by_order(Mat(a)); }},
  };
  for (const Reference& r : references()) {
    const Mat a = reference_matrix(r.kind, r.n);
    ASSERT_EQ(r.values.size(), r.n) << r.kind;
    const double norm = r.values.cwiseAbs().maxCoeff();
    for (const auto& s : solvers) {
      const std::optional<Vec> got = s.solve(a);
      ASSERT_TRUE(got) << r.kind << " " << r.n << " " << s.name;
      const double err = (*got - r.values).cwiseAbs().maxCoeff();
      EXPECT_LE(err, double(r.n) * eps * norm)
          << r.kind << " " << r.n << " " << s.name << ": " << err / (double(r.n) * eps * norm)
          << " n eps ||A||";
    }
    // Columns left out or reflected alike on any number of threads.
    auto on = [&](int threads) {
      return *in_arena(threads, [&] { return symmetric_eigenvalues_parallel(Mat(a)); });
    };
    EXPECT_TRUE(same_bits(on(1), on(8))) << r.kind << " " << r.n;
  }
}

// The plain solver serves up to order 256 and the pool's above it: a result's bits
// depend on which, so the switch itself is part of every result past that order.
TEST(SymmetricEigenvalues, ByOrderSwitchesToThePoolAbove256) {
  auto plain_matrix = [](Eigen::Index n) {
    Mat a(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
      for (Eigen::Index i = 0; i < n; ++i)
        a(i, j) = double((i * 7 + j * 7 + (i * j) % 23) % 31) / 16.0 - 1.0 + (i == j ? 3.0 : 0.0);
    return a;
  };
  for (const Eigen::Index n : {256, 257}) {
    const Mat a = plain_matrix(n);
    const Vec by_order = *symmetric_eigenvalues_by_order(Mat(a));
    const Vec pool = *symmetric_eigenvalues_parallel(Mat(a));
    const Vec plain = *symmetric_eigenvalues(MatView::of(a));
    // The two solvers differ in the last bits here, so the comparison tells them apart.
    ASSERT_FALSE(same_bits(pool, plain)) << n;
    EXPECT_TRUE(same_bits(by_order, n > 256 ? pool : plain)) << n;
  }
}

}  // namespace
}  // namespace vexlor::core
