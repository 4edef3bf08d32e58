#pragma once
// A test seam of the score route: where set, it answers in place of form_upper_tail, so
// that tests reach the route's handling of a p-value that is the inversion's bound (no
// known input makes the inversion miss its error bound).

#include "signal_test/form_inversion.hpp"

namespace vexlor::core::detail {

extern FormTail (*score_tail_for_tests)(const QuadraticForm&);

}  // namespace vexlor::core::detail
