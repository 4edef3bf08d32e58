#pragma once
// The rejection and stop rule of the sequential tests.

#include <cstdint>

#include "vexlor/core/sequential.hpp"

namespace vexlor::core::detail {

// Records p, the p-value of component j (1-based), in `out`: p < alpha
// (strictly) rejects it and makes it k_star. Returns whether the sequence goes
// on: always with test_all, else while p < alpha or p is NaN, which neither
// rejects nor stops.
inline bool record_component(
    SequentialTestOutcome& out, std::uint64_t j, double p, double alpha, bool test_all) {
  out.pvalues[static_cast<Eigen::Index>(j - 1)] = p;
  if (p < alpha) {
    out.rejected = true;
    out.k_star = j;
  }
  return test_all || !(p >= alpha);
}

}  // namespace vexlor::core::detail
