// Special functions of the inference code, kept apart from their callers: log-gamma, the
// regularised incomplete beta function and the normal quantile. They run on fixed_math
// and fixed orders, so their bits do not depend on the processor.

#include "linalg/special_functions.hpp"

#include <cmath>

#include "linalg/fixed_math.hpp"

namespace vexlor::core {

// For x >= 0.5 it takes z = x - 1, sums a = c[0] + c[i] / (z + i) over i = 1..8, sets t = z + 7.5,
// and returns log(a) + (z + 0.5) log(t) - t plus a constant. Parentheses and loop order fix every
// rounding step.
double ln_gamma(double x) {
  constexpr double kPi = 3.141592653589793;
  constexpr double c[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                           771.3234287776531,      -176.6150291621406,    12.507343278686905,
                           -0.13857109526572012,   9.984369578019572e-06, 1.5056327351493116e-07};
  // Reflection: for x < 0.5, 1 - x is above 0.5, so the recursive call takes the series branch and
  // recursion stops one level down. For example, x = 0.25 calls ln_gamma(0.75).
  if (x < 0.5) return detail::fixed_log(kPi / detail::fixed_sin(kPi * x)) - ln_gamma(1.0 - x);
  const double z = x - 1.0;
  double a = c[0];
  for (int i = 1; i < 9; ++i) a = a + c[i] / (z + static_cast<double>(i));
  // Written as (z + 7) + 0.5 so the rounding of t is fixed.
  const double t = (z + 7.0) + 0.5;
  return detail::fixed_log(a) + ((detail::fixed_log(t) * (z + 0.5) + 0.9189385332046727) - t);
}

namespace {

// The continued fraction without the symmetry step.
double incomplete_beta_cf(double a, double b, double x) {
  constexpr double kTiny = 1e-30;
  // The prefactor is built in log space, so x^a (1-x)^b over the beta function is exponentiated
  // only once. Its large parts therefore cancel before they could overflow or underflow.
  const double front =
      detail::fixed_exp((detail::fixed_log(1.0 - x) * b + detail::fixed_log(x) * a) -
                                ((ln_gamma(b) + ln_gamma(a)) - ln_gamma(a + b)));
  // Lentz state: f is the running value, and c and d are the running ratios. The first
  // denominator, 1 - (a+b)x/(a+1), is replaced by kTiny if it comes near zero.
  double c = 1.0;
  double d = 1.0 - (a + b) * x / (a + 1.0);
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double f = d;
  // Each pass applies one even and one odd coefficient, for at most 200 passes. If it never
  // converges, the f reached so far is returned.
  for (int mi = 1; mi <= 200; ++mi) {
    const double m = static_cast<double>(mi);
    // Even coefficient m(b-m)x / ((a+2m-1)(a+2m)).
    double alpha = ((b - m) * m * x) / ((a - 1.0 + 2.0 * m) * (a + 2.0 * m));
    double dd = 1.0 + alpha * d;
    c = 1.0 + alpha / c;
    d = std::fabs(dd) < kTiny ? 1.0 / kTiny : 1.0 / dd;
    if (std::fabs(c) < kTiny) c = kTiny;
    f = f * (c * d);
    // Odd coefficient -(a+m)(a+b+m)x / ((a+2m)(a+2m+1)).
    alpha = -((a + m) * (a + b + m) * x) / ((a + 2.0 * m) * (a + 1.0 + 2.0 * m));
    dd = 1.0 + alpha * d;
    c = 1.0 + alpha / c;
    d = std::fabs(dd) < kTiny ? 1.0 / kTiny : 1.0 / dd;
    if (std::fabs(c) < kTiny) c = kTiny;
    const double delta = c * d;
    f = f * delta;
    // Convergence is tested only after the odd step, once the latest factor is within 1e-14 of 1.
    if (std::fabs(delta - 1.0) < 1e-14) break;
  }
  return (front / a) * f;
}

}  // namespace

double incomplete_beta(double a, double b, double x) {
  // Values outside (0, 1) clamp to the distribution's ends before any log is taken.
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The symmetry is applied at most once: re-testing after the swap can
  // bounce between the two forms forever for x just above the switch point.
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - incomplete_beta_cf(b, a, 1.0 - x);
  // Below the switch point (a+1)/(a+b+2) the fraction is used directly. For example, with a = 2
  // and b = 3 the switch is 3/7, so x = 0.5 goes through 1 - cf(3, 2, 0.5).
  return incomplete_beta_cf(a, b, x);
}

namespace {

// Coefficients of AS 241 (PPND16), lowest power first.
constexpr double kCentralNum[8] = {3.3871328727963666080e+0,
                                   1.3314166789178437745e+2,
                                   1.9715909503065514427e+3,
                                   1.3731693765509461125e+4,
                                   4.5921953931549871457e+4,
                                   6.7265770927008700853e+4,
                                   3.3430575583588128105e+4,
                                   2.5090809287301226727e+3};
constexpr double kCentralDen[8] = {1.0,
                                   4.2313330701600911252e+1,
                                   6.8718700749205790830e+2,
                                   5.3941960214247511077e+3,
                                   2.1213794301586595867e+4,
                                   3.9307895800092710610e+4,
                                   2.8729085735721942674e+4,
                                   5.2264952788528545610e+3};
constexpr double kNearNum[8] = {1.42343711074968357734e+0,
                                4.63033784615654529590e+0,
                                5.76949722146069140550e+0,
                                3.64784832476320460504e+0,
                                1.27045825245236838258e+0,
                                2.41780725177450611770e-1,
                                2.27238449892691845833e-2,
                                7.74545014278341407640e-4};
constexpr double kNearDen[8] = {1.0,
                                2.05319162663775882187e+0,
                                1.67638483018380384940e+0,
                                6.89767334985100004550e-1,
                                1.48103976427480074590e-1,
                                1.51986665636164571966e-2,
                                5.47593808499534494600e-4,
                                1.05075007164441684324e-9};
constexpr double kFarNum[8] = {6.65790464350110377720e+0,
                               5.46378491116411436990e+0,
                               1.78482653991729133580e+0,
                               2.96560571828504891230e-1,
                               2.65321895265761230930e-2,
                               1.24266094738807843860e-3,
                               2.71155556874348757815e-5,
                               2.01033439929228813265e-7};
constexpr double kFarDen[8] = {1.0,
                               5.99832206555887937690e-1,
                               1.36929880922735805310e-1,
                               1.48753612908506148525e-2,
                               7.86869131145613259100e-4,
                               1.84631831751005468180e-5,
                               1.42151175831644588870e-7,
                               2.04426310338993978564e-15};

// Horner's rule from the highest power down, as the published algorithm evaluates it.
double horner(const double (&c)[8], double r) {
  // v starts at c[7], then v = v*r + c[i] runs for i = 6 down to 0.
  double v = c[7];
  for (int i = 6; i >= 0; --i) v = v * r + c[i];
  return v;
}

}  // namespace

double normal_quantile(double q) {
  const double d = q - 0.5;
  // The central region is q in [0.075, 0.925]. There r = 0.180625 - d*d falls from 0.180625 to 0
  // at the region's edge.
  if (std::fabs(d) <= 0.425) {
    const double r = 0.180625 - d * d;
    return d * horner(kCentralNum, r) / horner(kCentralDen, r);
  }
  // The tail uses the smaller of q and 1 - q, taking q itself when d < 0. For example, q = 0.01
  // gives r = sqrt(-ln 0.01) ≈ 2.146, which selects the near-tail branch.
  double r = std::sqrt(-detail::fixed_log(d < 0.0 ? q : 1.0 - q));
  double value;
  // r above 5 means a tail probability below e^-25, about 1.4e-11; those use the far coefficients.
  if (r <= 5.0) {
    r -= 1.6;
    value = horner(kNearNum, r) / horner(kNearDen, r);
  } else {
    r -= 5.0;
    value = horner(kFarNum, r) / horner(kFarDen, r);
  }
  // Both tails share one magnitude, and the sign follows the side of 0.5.
  return d < 0.0 ? -value : value;
}


}  // namespace vexlor::core
