#pragma once
// The floors of the component steps, shared by the dense and the sparse fit.

#include "vexlor/core/pls3.hpp"

namespace vexlor::core::detail {

// A singular value (or sparse u'Mv) below this is no direction at all,
// whatever the rounding floor.
inline constexpr double kPls3MinSingularValue = 1e-14;

// The fit form's rounding floor: pls3_floor of (n, p, q, ||Xs||_F, Ys), the X
// norm from the moments when there are any; under implicit standardisation
// widened to (max(floor, 1e-14) * 2) * (ratio + 1).
double pls3_fit_floor(const Pls3FitContext& ctx);

}  // namespace vexlor::core::detail
