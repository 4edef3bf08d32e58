#pragma once
// Power-of-two prescale of observation weights. Unit-mean weights and the
// effective sample size are invariant under scaling the weights, so sums that
// would overflow (huge weights) or lose precision to underflow (tiny weights)
// are taken of the weights times 2^k. Weights whose largest entry lies in
// [2^-400, 2^400] get the factor 1.0, which leaves their results bit-identical
// to the plain formulas; for any n below 2^100 their sums cannot overflow or
// go subnormal.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// Factor for weights whose largest finite magnitude is `max_w`.
inline double weight_prescale(double max_w) {
  if (!(max_w > 0.0) || std::isinf(max_w)) return 1.0;
  if (max_w >= 0x1p-400 && max_w <= 0x1p400) return 1.0;
  // Bring max_w near [1, 2): exact for every weight that stays normal. The
  // exponent is capped so the factor itself is a normal double (subnormal
  // max_w lands at or above 2^-74, still far from underflow).
  const int e = std::clamp(-std::ilogb(max_w), -1000, 1000);
  return std::ldexp(1.0, e);
}

inline double weight_prescale(const VecView& w) {
  double m = 0.0;
  for (std::size_t i = 0; i < w.len; ++i) {
    const double a = std::fabs(w[i]);
    if (a > m && std::isfinite(a)) m = a;
  }
  return weight_prescale(m);
}

// Sum and sum of squares of f * w_i, left to right from -0.0.
struct WeightSums {
  double sum = -0.0;
  double sum_sq = -0.0;
};

inline WeightSums weight_sums(const VecView& w, double f) {
  WeightSums s;
  for (std::size_t i = 0; i < w.len; ++i) {
    const double v = w[i] * f;
    s.sum = s.sum + v;
    s.sum_sq = s.sum_sq + v * v;
  }
  return s;
}

}  // namespace vexlor::core::detail
