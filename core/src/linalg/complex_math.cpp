/*
 * Complex division, modulus, log, log1p and exp, each built from plain double operations and
 * fixed_math.
 */
#include "linalg/complex_math.hpp"

#include <cmath>

#include "linalg/fixed_math.hpp"

namespace vexlor::core::detail {

Cx divide(Cx a, Cx b) {
  // Dividing by the larger part keeps r within [-1, 1]. For example, (1, 0) / (4, 2) gives r = 0.5
  // and d = 5, which yields (0.2, -0.1).
  if (std::fabs(b.re) >= std::fabs(b.im)) {
    const double r = b.im / b.re;
    const double d = b.re + b.im * r;
    return {(a.re + a.im * r) / d, (a.im - a.re * r) / d};
  }
  const double r = b.re / b.im;
  const double d = b.re * r + b.im;
  return {(a.re * r + a.im) / d, (a.im * r - a.re) / d};
}

double modulus(Cx z) {
  const double x = std::fabs(z.re), y = std::fabs(z.im);
  const double big = x > y ? x : y, small = x > y ? y : x;
  if (big == 0.0 || !(big < HUGE_VAL)) return big + small;  // 0, infinity or NaN
  const double q = small / big;
  return big * std::sqrt(1.0 + q * q);
}

Cx log(Cx z) {
  const double x = std::fabs(z.re), y = std::fabs(z.im);
  const double big = x > y ? x : y, small = x > y ? y : x;
  // log|z| = log(big) + 1/2 log(1 + (small/big)²), free of overflow.
  double modulus_log;
  if (big == 0.0) {
    // Zero has a log of minus infinity, while atan2 still gives the signed zero's direction.
    modulus_log = -HUGE_VAL;
  } else {
    const double q = small / big;
    modulus_log = fixed_log(big) + 0.5 * fixed_log1p(q * q);
  }
  return {modulus_log, fixed_atan2(z.im, z.re)};
}

Cx log1p(Cx z) {
  // |1 + z|² - 1 = a (2 + a) + b², exact in its rounding where 1 + z is near 1.
  const double a = z.re, b = z.im;
  const double excess = a * (2.0 + a) + b * b;
  const double one_plus = 1.0 + a;
  // Below 0.5, log1p of the small excess keeps the digits that 1 + z would round away; otherwise
  // the plain log of 1 + z is used.
  if (std::fabs(excess) < 0.5) return {0.5 * fixed_log1p(excess), fixed_atan2(b, one_plus)};
  return log(Cx{one_plus, b});
}

Cx exp(Cx z) {
  const double m = fixed_exp(z.re);
  return {m * fixed_cos(z.im), m * fixed_sin(z.im)};
}

}  // namespace vexlor::core::detail
