#pragma once
// The exponent rule and the fixed-order sums of one vector's moments. The
// row-blocked kernel of simd/kernels.hpp, which serves every matrix layout,
// feeds each accumulator the same terms in row order, which keeps them
// bit-identical.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "simd/kernels.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core::detail {

inline constexpr double kEps = 0x1p-52;
inline constexpr double kMinNormal = 0x1p-1022;

// Running max of |x| from +0; NaN never compares greater, so it is skipped.
inline double max_abs_step(double m, double x) {
  const double a = std::fabs(x);
  return a > m ? a : m;
}

// unscale = 2^(e'-1023) and prescale = 2^(1023-e') with e' the biased
// exponent of m clamped to [1, 2045].
inline void prescale_of(double m, double& unscale, double& prescale) {
  std::uint64_t e = (std::bit_cast<std::uint64_t>(m) >> 52) & 0x7ff;
  if (e < 1) e = 1;
  if (e > 2045) e = 2045;
  unscale = std::bit_cast<double>(e << 52);
  prescale = std::bit_cast<double>((2046 - e) << 52);
}

// Moments of n values x[i * stride] with optional contiguous weights w.
// Sums run left to right from -0.0; they must not be reassociated.
inline ScaledMoments moments_strided(const double* x, std::ptrdiff_t stride, std::size_t n,
                                     const double* w) {
  ScaledMoments m;
  double mx = 0.0;
  for (std::size_t i = 0; i < n; ++i) mx = max_abs_step(mx, x[static_cast<std::ptrdiff_t>(i) * stride]);
  prescale_of(mx, m.unscale, m.prescale);
  const double pre = m.prescale;
  double sum = -0.0, raw = -0.0;
  if (w) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[static_cast<std::ptrdiff_t>(i) * stride] * pre;
      sum = sum + v * w[i];
      raw = raw + (v * v) * w[i];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = x[static_cast<std::ptrdiff_t>(i) * stride] * pre;
      sum = sum + v;
      raw = raw + v * v;
    }
  }
  m.scaled_mean = sum / static_cast<double>(n);
  const double mean = m.scaled_mean;
  double cen = -0.0;
  if (w) {
    for (std::size_t i = 0; i < n; ++i) {
      const double d = x[static_cast<std::ptrdiff_t>(i) * stride] * pre - mean;
      cen = cen + (d * d) * w[i];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const double d = x[static_cast<std::ptrdiff_t>(i) * stride] * pre - mean;
      cen = cen + d * d;
    }
  }
  m.centered_sum_sq = cen;
  m.raw_sum_sq = raw;
  return m;
}

// Mean, scale and norm of c columns from the kernels' moment sums over n rows.
void store_moments(const simd::MomentSums* m, std::size_t c, std::size_t n, double* mean,
                   double* scale, double* norm);

}  // namespace vexlor::core::detail
