#pragma once
// The floors of the component steps, shared by the dense and the sparse fit, and the
// sparse iteration's measure of convergence, shared with the test's kernel route so that
// both stop at the same step.

#include <cmath>

#include "vexlor/core/pls3.hpp"

namespace vexlor::core::detail {

// A singular value (or sparse u'Mv) below this is no direction at all,
// whatever the rounding floor.
inline constexpr double kPls3MinSingularValue = 1e-14;

// The fit form's rounding floor: pls3_floor of (n, p, q, ||Xs||_F, Ys), the X
// norm from the moments when there are any; under implicit standardisation
// widened to (max(floor, 1e-14) * 2) * (ratio + 1).
double pls3_fit_floor(const Pls3FitContext& ctx);

// The largest |a_j - b_j|, NaN differences skipped; 0 when all are.
inline double max_abs_change(const Vec& a, const Vec& b) {
  double d = 0.0;
  for (Eigen::Index j = 0; j < a.size(); ++j) {
    const double e = std::abs(a[j] - b[j]);
    if (e > d) d = e;
  }
  return d;
}

}  // namespace vexlor::core::detail
