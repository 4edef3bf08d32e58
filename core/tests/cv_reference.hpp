#pragma once
// The cross-validation reference cases of tests/data/cv_reference.txt (made by
// make_cv_reference.py with scikit-learn and NumPy on the folds of the
// published generator's permutations).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "find_k/cv_passes.hpp"
#include "fit_test_util.hpp"
#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/weights.hpp"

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
  std::optional<VecView> w_view() const { return view_of(w); }
};

// Same keys, each with a score of the same bits.
inline bool same_scores(const ScoreMap& a, const ScoreMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, v] : a) {
    if (!b.count(key) || !same_bits(v, b.at(key))) return false;
  }
  return true;
}

// The case's folds: the shuffle of its seed's master stream cut into v folds.
inline detail::CvFolds folds_of(const CvRefCase& c) {
  auto master = master_stream(c.seed);
  EXPECT_TRUE(master);
  return detail::shuffled_folds(c.n, c.v, master->stream);
}

// The case's weights rescaled to unit mean (none when unweighted).
inline std::optional<Vec> unit_weights_of(const CvRefCase& c) {
  auto prepared = prepare_weights(c.w_view(), c.n);
  EXPECT_TRUE(prepared);
  return prepared ? prepared->weights : std::nullopt;
}

// Runs every fold of the case on both passes through fold(f, columns, pass)
// and compares each answer with the reference fold score to 1e-9: the refill
// answers every column, the first pass answers or leaves a column pending.
// Asked for some columns only (the last, then the first), a fold answers
// those, in the order asked. Returns how many scores the first pass settled.
template <class FoldFn>
std::size_t expect_reference_fold_scores(const CvRefCase& c, const FoldFn& fold) {
  std::vector<std::uint64_t> columns(c.keys.size());
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = i;
  std::size_t first_pass_values = 0;
  for (std::uint64_t f = 0; f < c.v; ++f) {
    const auto first = fold(f, columns, detail::CvPass::First);
    const auto refill = fold(f, columns, detail::CvPass::Refill);
    EXPECT_TRUE(first && refill);
    if (!first || !refill) continue;
    for (std::size_t col = 0; col < columns.size(); ++col) {
      const double want = c.fold_r2[f][col];
      EXPECT_TRUE((*refill)[col]);
      if ((*refill)[col]) {
        EXPECT_NEAR(*(*refill)[col], want, 1e-9) << "refill, fold " << f << ", key " << c.keys[col];
      }
      if ((*first)[col]) {
        ++first_pass_values;
        EXPECT_NEAR(*(*first)[col], want, 1e-9)
            << "first pass, fold " << f << ", key " << c.keys[col];
      }
    }
    const std::uint64_t some[] = {c.keys.size() - 1, 0};
    const auto part = fold(f, some, detail::CvPass::Refill);
    const bool answered = part && part->size() == 2 && (*part)[0] && (*part)[1];
    EXPECT_TRUE(answered);
    if (answered) {
      EXPECT_NEAR(*(*part)[0], c.fold_r2[f].back(), 1e-9);
      EXPECT_NEAR(*(*part)[1], c.fold_r2[f].front(), 1e-9);
    }
  }
  return first_pass_values;
}

inline std::vector<CvRefCase> load_cv_reference() {
  std::vector<CvRefCase> out;
  for_each_reference_line("cv_reference.txt", [&](const std::string& tag, std::istringstream& in) {
    if (tag == "case") {
      CvRefCase c;
      std::uint64_t keep = 0;
      in >> c.name >> c.search >> c.n >> c.p >> c.seed >> c.n_folds >> c.v >> c.k >> keep;
      if (keep != 0) c.keep = keep;
      out.push_back(std::move(c));
      return;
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
      for (std::uint64_t key; in >> key;) c.keys.push_back(key);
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
  });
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
