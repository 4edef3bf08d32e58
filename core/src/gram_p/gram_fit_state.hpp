#pragma once
// The working record of one Gram-form PLS1 fit and its three steps: t't = r'G r
// from a product G r the caller forms, the rounding gate of t't, and the
// y-loading with the update of the running error bounds. The bounds are formed exactly as
// written, operation by operation; they are part of the fit's decisions.

#include <cstdint>

#include "vexlor/core/gram.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

struct GramFitState {
  Vec gu;  // G r of the current component
  std::uint64_t n = 0, p = 0;
  double x_norm = 0.0, lambda_bound = 0.0;
  double y_norm = 0.0;
  double raw_floor = 0.0;  // before the 1e-14 minimum
  double c0_norm = 0.0, c_norm = 0.0;
  double c_err = 0.0, c_rel_err = 0.0;
  double r_err = 0.0, tt_err = 0.0, p_err = 0.0;
  double r_norm = 0.0, tt = 0.0, p_norm = 0.0;
  double sum_r_norm_sq = 0.0, sum_p_norm_sq = 0.0;
  double r_err_acc = 0.0;
  double coef_err_a = 0.0, coef_err_b = 0.0;
};

GramFitState gram_fit_state_new(const GramP& gp, double y_norm, double raw_floor);

// t't = sum r_i (G r)_i, left to right, with gu = G r computed by the caller (several fits
// may share one product); gu is kept in state.gu.
double gram_dot_product(GramFitState& state, const Vec& r, Vec gu);

// Records the bounds of component a (from 1) and answers true when t't cannot
// be told apart from its rounding error (a NaN t't is unresolved).
bool gram_floor_gate(GramFitState& state, std::uint64_t a, const Vec& r, double tt);

// q = (c'w) inv, and the running error bounds updated with it.
double gram_dot_accumulate(GramFitState& state, const Vec& c, const Vec& w, double inv);

}  // namespace vexlor::core::detail
