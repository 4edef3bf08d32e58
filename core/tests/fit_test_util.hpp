/*
 * Reads the scikit-learn PLS reference cases from pls_reference.txt and makes deterministic random
 * designs and responses for the fit tests. for_each_reference_line splits the file into tagged
 * lines, and load_reference turns each "case" line and the data lines after it into one RefCase.
 * TestRng's normal draws feed random_matrix, and random_response reuses the generator to build a
 * noisy linear response.
 */
#pragma once
// Shared helpers of the fit tests: the scikit-learn reference cases and small
// deterministic data, on top of the helpers of every core test.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::testing {

// One reference case: x holds n*p values row by row. row_view borrows x's storage, so the view
// must not outlive the case. col_major copies x into Eigen's own layout.
struct RefCase {
  std::string name;
  std::size_t n = 0, p = 0, k = 0;
  std::vector<double> x;  // row-major
  Vec y, coef, pred;
  double intercept = 0.0;
  MatView row_view() const { return MatView::row_major(x.data(), n, p); }
  Mat col_major() const {
    Mat m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x[i * p + j];
    return m;
  }
};

// Reads doubles until extraction fails, so an empty or non-numeric rest gives an empty vector.
inline Vec read_vec(std::istringstream& in) {
  std::vector<double> v;
  double d;
  while (in >> d) v.push_back(d);
  return Eigen::Map<Vec>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Calls on_line(tag, rest) for every line of a reference file under
// tests/data that is neither blank nor a comment; rest stands after the tag.
template <class F>
void for_each_reference_line(const std::string& file, F&& on_line) {
  std::ifstream f(std::string(VEXLOR_TEST_DATA_DIR) + "/" + file);
  // A missing file records a failure but does not stop the test. The loop then reads nothing, and
  // no cases come back.
  EXPECT_TRUE(f.good()) << file;
  std::string line;
  while (std::getline(f, line)) {
    // Only a '#' in the first column marks a comment.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    on_line(tag, in);
  }
}

inline std::vector<RefCase> load_reference() {
  std::vector<RefCase> out;
  for_each_reference_line("pls_reference.txt", [&](const std::string& tag, std::istringstream& in) {
    if (tag == "case") {
      // Each data line fills the most recent "case", so a case line must come before its data.
      // Unknown tags are ignored.
      out.emplace_back();
      in >> out.back().name >> out.back().n >> out.back().p >> out.back().k;
    } else if (tag == "X") {
      Vec v = read_vec(in);
      out.back().x.assign(v.data(), v.data() + v.size());
    } else if (tag == "y") {
      out.back().y = read_vec(in);
    } else if (tag == "coef") {
      out.back().coef = read_vec(in);
    } else if (tag == "intercept") {
      in >> out.back().intercept;
    } else if (tag == "pred") {
      out.back().pred = read_vec(in);
    }
  });
  return out;
}

// Largest |a - b| relative to the largest |b| (at least 1e-300).
inline double rel_diff(const Vec& a, const Vec& b) {
  // Infinity fails any tolerance check when the lengths differ.
  if (a.size() != b.size()) return INFINITY;
  // The floor keeps an all-zero b from dividing by zero. For a=(1,2) and b=(1,4), the largest
  // difference is 2 and the scale is 4, giving 0.5.
  const double scale = std::max(b.cwiseAbs().maxCoeff(), 1e-300);
  return (a - b).cwiseAbs().maxCoeff() / scale;
}

// A small deterministic generator (splitmix64) so tests need no seed files.
struct TestRng {
  std::uint64_t s;
  explicit TestRng(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits times 2^-53 give a uniform value in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double normal() {
    // Adding 2^-54 keeps u1 above zero, so the log stays finite. Box-Muller uses two uniforms for
    // each normal.
    const double u1 = uniform() + 0x1.0p-54, u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

inline Mat random_matrix(std::size_t n, std::size_t p, std::uint64_t seed, double offset = 0.0) {
  TestRng rng(seed);
  Mat m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (Eigen::Index j = 0; j < m.cols(); ++j)
    for (Eigen::Index i = 0; i < m.rows(); ++i) m(i, j) = rng.normal() + offset * static_cast<double>(j % 3);
  return m;
}

inline Vec random_response(const Mat& x, std::uint64_t seed) {
  TestRng rng(seed);
  Vec b(x.cols());
  // Every fourth coefficient is drawn at full size, and the others are shrunk to a tenth.
  for (Eigen::Index j = 0; j < b.size(); ++j) b[j] = (j % 4 == 0) ? rng.normal() : 0.1 * rng.normal();
  Vec y = x * b;
  // Adds noise with a 0.3 scale plus a constant 2.0, so the fit has a nonzero intercept.
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += 0.3 * rng.normal() + 2.0;
  return y;
}

using RowMajorMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
inline MatView row_major_view(const RowMajorMat& m) {
  return MatView::row_major(m.data(), static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
}

}  // namespace vexlor::core::testing
