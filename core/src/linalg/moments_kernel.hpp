#pragma once
// The exponent rule and the fixed-order sums shared by every moments kernel.
// Every kernel (per vector, per column, row-blocked) feeds each accumulator
// the same terms in row order, which keeps them bit-identical.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "linalg/lanes.hpp"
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

// The same moments for 2G columns side by side, lane l of vector g being
// column 2g + l: load(i, g) gives those lanes of selected row i. Each lane's
// accumulators get exactly the terms, in the order, of moments_strided, so
// each column's result is bit-identical to it; the lanes only let the
// independent sums of several columns run at once.
template <int G, class Load>
void moments_lanes(const Load& load, std::size_t n, const double* w, ScaledMoments* out) {
  V2 m[G], pre[G], sum[G], raw[G], mean[G], cen[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) m[g] = splat2(0.0);
  for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) m[g] = max_keep(m[g], abs2(load(i, g)));
  }
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < 2; ++l)
      prescale_of(m[g][l], out[2 * g + l].unscale, out[2 * g + l].prescale);
    pre[g] = V2{out[2 * g].prescale, out[2 * g + 1].prescale};
    sum[g] = raw[g] = cen[g] = splat2(-0.0);
  }
  if (w) {
    for (std::size_t i = 0; i < n; ++i) {
      const V2 wi = splat2(w[i]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const V2 v = load(i, g) * pre[g];
        sum[g] = sum[g] + v * wi;
        raw[g] = raw[g] + (v * v) * wi;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const V2 v = load(i, g) * pre[g];
        sum[g] = sum[g] + v;
        raw[g] = raw[g] + v * v;
      }
    }
  }
  const V2 nf = splat2(static_cast<double>(n));
  for (int g = 0; g < G; ++g) mean[g] = sum[g] / nf;
  if (w) {
    for (std::size_t i = 0; i < n; ++i) {
      const V2 wi = splat2(w[i]);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const V2 d = load(i, g) * pre[g] - mean[g];
        cen[g] = cen[g] + (d * d) * wi;
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const V2 d = load(i, g) * pre[g] - mean[g];
        cen[g] = cen[g] + d * d;
      }
    }
  }
  for (int g = 0; g < G; ++g)
    for (int l = 0; l < 2; ++l) {
      ScaledMoments& o = out[2 * g + l];
      o.scaled_mean = mean[g][l];
      o.centered_sum_sq = cen[g][l];
      o.raw_sum_sq = raw[g][l];
    }
}

// moments_lanes for c <= 8 columns, col(i, j) giving column j of selected row
// i; an odd last column fills both lanes of its vector.
template <class Col>
void moments_upto8(const Col& col, std::size_t c, std::size_t n, const double* w,
                   ScaledMoments* out) {
  ScaledMoments tmp[8];
  auto load = [&](std::size_t i, int g) {
    const std::size_t j = 2 * static_cast<std::size_t>(g);
    return V2{col(i, j), col(i, j + 1 < c ? j + 1 : j)};
  };
  switch ((c + 1) / 2) {
    case 4: moments_lanes<4>(load, n, w, tmp); break;
    case 3: moments_lanes<3>(load, n, w, tmp); break;
    case 2: moments_lanes<2>(load, n, w, tmp); break;
    case 1: moments_lanes<1>(load, n, w, tmp); break;
    default: return;
  }
  for (std::size_t j = 0; j < c; ++j) out[j] = tmp[j];
}

}  // namespace vexlor::core::detail
