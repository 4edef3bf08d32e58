#pragma once
// The weighted score form C = G G' - τ (D - w w' / Σw) reduced exactly by groups of equal
// weight. With U = [G, sqrt(τ/Σw) w], C = U U' - τD, and within a group g of n_g rows of
// one weight w_g the rows' part of D is w_g I: a vector on the group's rows orthogonal to
// its rows of U (U_g'v = 0) has Cv = -τ w_g v. So C has the eigenvalue -τ w_g with
// multiplicity n_g - r_g (r_g = min(n_g, m), the rows U_g take in the dense problem), and
// the rest of its spectrum is that of R R' - τ diag(w_g), R stacking for each group the
// r_g x m factor R_g with R_g'R_g = U_g'U_g (U_g itself when n_g <= m). Without repeated
// weights the dense problem is C itself, n x n; with few distinct weights it is small.

#include <cstdint>
#include <optional>
#include <vector>

#include "signal_test/quadratic_form.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// The order of the dense problem: Σ_g min(n_g, m) over the groups of equal weight.
// Row indices ordered by weight (ties by index), and where each run of one weight starts;
// found once per call and shared by the two functions below.
struct WeightGroups {
  std::vector<Eigen::Index> rows;
  std::vector<std::size_t> starts;  // one past the last group's end closes the list
};
WeightGroups weight_groups(const Vec& w);

Eigen::Index grouped_order(const WeightGroups& groups, Eigen::Index m);

// The spectrum of C for G n x p and unit-mean weights w whose sum is sw, or nullopt when
// an eigensolver does not converge.
std::optional<SpectrumForm> grouped_spectrum(const Mat& g, const Vec& w, double sw,
                                             const WeightGroups& groups, double tau);

}  // namespace vexlor::core::detail
