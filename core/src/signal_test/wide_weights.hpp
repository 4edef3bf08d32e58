#pragma once
// The score statistic and its form's G where the weights span many orders of magnitude.
//
// A float sum of weighted terms, run in row order, adds each light row's term to a running
// sum of the heavy rows' size and keeps it only to half a unit in that sum's last place.
// With n rows the weights' sum, the standardisation's means and scales, and so T and the
// centring of G, are then off by up to n/2 such units (T by 2.6e-14 relative at n = 100
// with rows of weight 1e-14 beside rows of weight 1). The form cancels most of T's error
// (its τ takes the same weights), but not the means' and the response scale's; and where
// n_eff is near 2 the tail moves by up to 1 % when T moves by 1e-15, so the p-value was up
// to 6 % off the exact tail. Here each of those sums runs in double-double and every entry
// of G, T and the weights' sum is rounded once.

#include <vector>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// Whether the largest weight exceeds the smallest positive one by more than kWideWeights.
bool weights_span_wide(const VecView& w);

struct WideWeightScore {
  Mat g;             // D Xs, n x p, its columns centred on their weighted means
  double t = 0.0;    // T = ||Xs' D ys||² with unit-mean weights (0 for a constant response)
  double sw = 0.0;   // Σw
  double tau = 0.0;  // the form's τ for the weights w with that sum: T Σw / n² (T / Σw pre-standardised)
  Vec ys;            // the standardised y, each value rounded once (empty pre-standardised)
};

// X (n x p) standardised on the weights w (positive), y likewise, columns flagged constant
// left at zero, and a column with a positive constant_scale (one that standardisation
// counts as constant) centred and divided by that scale, as standardisation does. Pre-
// standardised X and y are taken as given, as the plain sums take them: T = ||X' D y||²
// and τ = T / Σw, but in the units of X 2^gx and y 2^gy (the powers of two the route
// brought them into range by), and so G too; standardised data ignore gx and gy.
WideWeightScore wide_weight_score(const MatView& x, const VecView& y, const VecView& w,
                                  const std::vector<bool>& constant, bool pre_standardized,
                                  int gx = 0, int gy = 0,
                                  const std::vector<double>& constant_scale = {});

}  // namespace vexlor::core::detail
