#pragma once
// The cross-validation reference cases of tests/data/cv_reference.txt (made by
// make_cv_reference.py with scikit-learn and NumPy on the folds of the
// published generator's permutations).

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fit_test_util.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::testing {

struct CvRefCase {
  std::string name, search;  // search: "k", "keep" or "bic"
  std::size_t n = 0, p = 0;
  std::uint64_t seed = 0, n_folds = 0, v = 0, k = 0;
  std::optional<std::uint64_t> keep;
  std::vector<double> x;  // row-major
  Vec y;
  std::optional<Vec> w;
  std::vector<std::uint64_t> keys;
  std::vector<std::vector<double>> fold_r2;  // v rows of keys.size()
  Vec mean, se, bic;
  std::uint64_t choice_se = 0, choice_max = 0, choice = 0;
  double n_eff = 0.0;

  MatView x_view() const { return MatView::row_major(x.data(), n, p); }
  std::optional<VecView> w_view() const {
    if (!w) return std::nullopt;
    return VecView::of(*w);
  }
};

inline std::vector<CvRefCase> load_cv_reference() {
  std::ifstream f(std::string(VEXLOR_TEST_DATA_DIR) + "/cv_reference.txt");
  std::vector<CvRefCase> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "case") {
      CvRefCase c;
      std::uint64_t keep = 0;
      in >> c.name >> c.search >> c.n >> c.p >> c.seed >> c.n_folds >> c.v >> c.k >> keep;
      if (keep != 0) c.keep = keep;
      out.push_back(std::move(c));
      continue;
    }
    CvRefCase& c = out.back();
    if (tag == "X") {
      const Vec v = read_vec(in);
      c.x.assign(v.data(), v.data() + v.size());
    } else if (tag == "y") {
      c.y = read_vec(in);
    } else if (tag == "w") {
      c.w = read_vec(in);
    } else if (tag == "keys") {
      std::uint64_t key;
      while (in >> key) c.keys.push_back(key);
    } else if (tag == "fold_r2") {
      const Vec v = read_vec(in);
      const std::size_t width = c.keys.size();
      for (std::size_t r = 0; r < c.v; ++r) {
        c.fold_r2.emplace_back(v.data() + r * width, v.data() + (r + 1) * width);
      }
    } else if (tag == "mean") {
      c.mean = read_vec(in);
    } else if (tag == "se") {
      c.se = read_vec(in);
    } else if (tag == "bic") {
      c.bic = read_vec(in);
    } else if (tag == "choice_se") {
      in >> c.choice_se;
    } else if (tag == "choice_max") {
      in >> c.choice_max;
    } else if (tag == "choice") {
      in >> c.choice;
    } else if (tag == "n_eff") {
      in >> c.n_eff;
    }
  }
  return out;
}

inline std::vector<CvRefCase> cv_reference_of(const std::string& search) {
  std::vector<CvRefCase> out;
  for (auto& c : load_cv_reference()) {
    if (c.search == search) out.push_back(std::move(c));
  }
  EXPECT_FALSE(out.empty()) << "no " << search << " case in cv_reference.txt";
  return out;
}

}  // namespace vexlor::core::testing
