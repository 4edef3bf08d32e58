// The one source of the kernels of simd/kernels.hpp. Each level's translation
// unit defines VEXLOR_SIMD_NS (the level's namespace), VEXLOR_SIMD_LEVEL,
// VEXLOR_SIMD_TABLE (the name of its table) and VEXLOR_SIMD_DOT_ROWS, and
// includes this file once, compiled with that level's instruction set.
//
// The code runs on 8-lane vectors of the compiler's generic vector type, which
// each level lowers to its own registers (four SSE2 halves, two AVX2 halves,
// one AVX-512 register); every lane operation is the scalar IEEE operation, and
// the build never contracts a multiply and an add, so the bits do not depend
// on the level. Everything here has internal linkage and uses no library
// header: nothing compiled for a wide instruction set may be shared with the
// baseline code by the linker.

#ifndef VEXLOR_SIMD_NS
#error "define VEXLOR_SIMD_NS before including kernels_impl.hpp"
#endif

#include "simd/kernels.hpp"

namespace vexlor::core::simd::VEXLOR_SIMD_NS {
namespace {

using V8 = double __attribute__((vector_size(64)));
using I8 = decltype(V8{} > V8{});  // the lane mask type of a comparison
using Size = std::size_t;

constexpr Size kDotRows = VEXLOR_SIMD_DOT_ROWS;

inline V8 load8(const double* p) {
  V8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
// The first c < 8 entries, the other lanes +0.0.
inline V8 load_part(const double* p, Size c) {
  V8 v = {};
  __builtin_memcpy(&v, p, c * sizeof(double));
  return v;
}
inline void store8(double* p, V8 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V8 splat8(double x) { return V8{x, x, x, x, x, x, x, x}; }

// |x| per lane: the sign bit cleared.
inline V8 abs8(V8 x) {
  const I8 m = I8{} + 0x7fffffffffffffff;
  return __builtin_bit_cast(V8, __builtin_bit_cast(I8, x) & m);
}

// a > m ? a : m per lane: a NaN in a never replaces m.
inline V8 max_keep(V8 m, V8 a) {
  const I8 gt = a > m;
  return __builtin_bit_cast(V8, (__builtin_bit_cast(I8, a) & gt) | (__builtin_bit_cast(I8, m) & ~gt));
}

// The fixed combining order of the 8 lanes; must not be reassociated.
inline double combine8(V8 l) {
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// The exponent rule of the column moments: e' the biased exponent of m
// clamped to [1, 2045], unscale 2^(e'-1023), prescale 2^(1023-e').
inline void exponent_rule(double m, double& unscale, double& prescale) {
  unsigned long long e = (__builtin_bit_cast(unsigned long long, m) >> 52) & 0x7ff;
  if (e < 1) e = 1;
  if (e > 2045) e = 2045;
  unscale = __builtin_bit_cast(double, e << 52);
  prescale = __builtin_bit_cast(double, (2046 - e) << 52);
}

// R rows at once: independent lanes per row, so R changes speed only.
template <Size R>
void dots_rows(const double* const* rows, Size len, const double* b, double* out) {
  V8 acc[R];
#pragma GCC unroll 8
  for (Size q = 0; q < R; ++q) acc[q] = V8{};
  const Size body = len / 8 * 8;
  for (Size k = 0; k < body; k += 8) {
    const V8 bv = load8(b + k);
#pragma GCC unroll 8
    for (Size q = 0; q < R; ++q) acc[q] = acc[q] + load8(rows[q] + k) * bv;
  }
  for (Size q = 0; q < R; ++q) {
    for (Size t = 0; body + t < len; ++t) acc[q][t] = acc[q][t] + rows[q][body + t] * b[body + t];
    out[q] = combine8(acc[q]);
  }
}

void dots(const double* const* rows, Size m, Size len, const double* b, double* out) {
  Size r = 0;
  for (; r + kDotRows <= m; r += kDotRows) dots_rows<kDotRows>(rows + r, len, b, out + r);
  for (; r < m; ++r) dots_rows<1>(rows + r, len, b, out + r);
}

void accumulate(const double* const* rows, const double* v, Size m, Size col0, double* out,
                Size width) {
  const Size body = width / 8 * 8;
  Size i = 0;
  for (; i + 8 <= m; i += 8) {
    const double* r[8];
    double s[8];
    for (Size q = 0; q < 8; ++q) {
      r[q] = rows[i + q] + col0;
      s[q] = v[i + q];
    }
    for (Size j = 0; j < body; j += 8) {
      // Row after row into each entry's running sum; must not be reassociated.
      V8 a = load8(out + j);
#pragma GCC unroll 8
      for (Size q = 0; q < 8; ++q) a = a + load8(r[q] + j) * s[q];
      store8(out + j, a);
    }
    for (Size j = body; j < width; ++j) {
      double a = out[j];
      for (Size q = 0; q < 8; ++q) a = a + r[q][j] * s[q];
      out[j] = a;
    }
  }
  for (; i < m; ++i) {
    const double* r = rows[i] + col0;
    const double s = v[i];
    for (Size j = 0; j < body; j += 8) store8(out + j, load8(out + j) + load8(r + j) * s);
    for (Size j = body; j < width; ++j) out[j] = out[j] + r[j] * s;
  }
}

double max_abs(const double* const* items, Size count, Size len) {
  V8 m = V8{};
  const Size body = len / 8 * 8;
  for (Size it = 0; it < count; ++it) {
    const double* x = items[it];
    for (Size k = 0; k < body; k += 8) m = max_keep(m, abs8(load8(x + k)));
    if (body < len) m = max_keep(m, abs8(load_part(x + body, len - body)));
  }
  double r = 0.0;
  for (int l = 0; l < 8; ++l) r = m[l] > r ? m[l] : r;
  return r;
}

double sum_squares(const double* const* items, Size count, Size len, double scale) {
  V8 acc = V8{};
  const Size body = len / 8 * 8;
  for (Size it = 0; it < count; ++it) {
    const double* x = items[it];
    for (Size k = 0; k < body; k += 8) {
      const V8 v = load8(x + k) * scale;
      acc = acc + v * v;
    }
    for (Size t = 0; body + t < len; ++t) {
      const double v = x[body + t] * scale;
      acc[t] = acc[t] + v * v;
    }
  }
  return combine8(acc);
}

// Columns of one row-moments block: 32 vectors of accumulators per sum stay
// in the first-level cache while the block's passes run over the rows.
constexpr Size kBlockVectors = 32;

void row_moments_block(const double* const* seg, Size n, Size j0, Size c, const double* w,
                       MomentSums* out) {
  constexpr Size H = kBlockVectors;
  V8 m[H], pre[H], sum[H], raw[H], cen[H];
  const Size h = (c + 7) / 8, full = c / 8, rest = c % 8;
  const Size n8 = n / 8 * 8;
  auto at = [&](Size i, Size g) {
    const double* p = seg[i] + j0 + 8 * g;
    return g < full ? load8(p) : load_part(p, rest);
  };
  // step(acc, row, vector) for the rows in order, eight rows per visit of
  // each vector's accumulator.
  auto sweep = [&](V8* acc, auto step) {
    Size i = 0;
    for (; i < n8; i += 8)
      for (Size g = 0; g < h; ++g) {
        V8 a = acc[g];
#pragma GCC unroll 8
        for (Size k = 0; k < 8; ++k) a = step(a, i + k, g);
        acc[g] = a;
      }
    for (; i < n; ++i)
      for (Size g = 0; g < h; ++g) acc[g] = step(acc[g], i, g);
  };
  for (Size g = 0; g < h; ++g) m[g] = V8{};
  sweep(m, [&](V8 a, Size i, Size g) { return max_keep(a, abs8(at(i, g))); });
  double unscale[8 * H], prescale[8 * H];
  for (Size g = 0; g < h; ++g) {
    for (Size l = 0; l < 8; ++l) exponent_rule(m[g][l], unscale[8 * g + l], prescale[8 * g + l]);
    pre[g] = load8(prescale + 8 * g);
    sum[g] = raw[g] = cen[g] = splat8(-0.0);
  }
  // The sum and the raw sum of squares side by side, in row order.
  auto sums = [&](auto weight) {
    Size i = 0;
    for (; i < n8; i += 8)
      for (Size g = 0; g < h; ++g) {
        V8 a = sum[g], b = raw[g];
#pragma GCC unroll 8
        for (Size k = 0; k < 8; ++k) {
          const V8 v = at(i + k, g) * pre[g];
          a = a + weight(v, i + k);
          b = b + weight(v * v, i + k);
        }
        sum[g] = a;
        raw[g] = b;
      }
    for (; i < n; ++i)
      for (Size g = 0; g < h; ++g) {
        const V8 v = at(i, g) * pre[g];
        sum[g] = sum[g] + weight(v, i);
        raw[g] = raw[g] + weight(v * v, i);
      }
  };
  if (w)
    sums([w](V8 t, Size i) { return t * w[i]; });
  else
    sums([](V8 t, Size) { return t; });
  const double nf = static_cast<double>(n);
  for (Size g = 0; g < h; ++g) sum[g] = sum[g] / nf;  // now the scaled mean
  if (w) {
    sweep(cen, [&](V8 a, Size i, Size g) {
      const V8 d = at(i, g) * pre[g] - sum[g];
      return a + (d * d) * w[i];
    });
  } else {
    sweep(cen, [&](V8 a, Size i, Size g) {
      const V8 d = at(i, g) * pre[g] - sum[g];
      return a + d * d;
    });
  }
  for (Size j = 0; j < c; ++j) {
    const Size g = j / 8, l = j % 8;
    out[j] = MomentSums{unscale[j], prescale[j], sum[g][l], cen[g][l], raw[g][l]};
  }
}

void row_moments(const double* const* seg, Size n, Size j0, Size c, const double* w,
                 MomentSums* out) {
  constexpr Size bw = 8 * kBlockVectors;
  for (Size b = 0; b < c; b += bw) {
    const Size bc = c - b < bw ? c - b : bw;
    row_moments_block(seg, n, j0 + b, bc, w, out + b);
  }
}

inline double standardized(double x, double mean, double scale, const double* f, Size i) {
  const double z = (x - mean) / scale;
  return f ? z * f[i] : z;
}

void standardize_rows(const double* const* rows, Size m, Size p, const double* mean,
                      const double* scale, const double* f, double* out, Size ld) {
  const Size mb = m / 8 * 8, pb = p / 8 * 8;
  double tile[8][8];
  for (Size i = 0; i < mb; i += 8) {
    // Eight rows by eight columns, turned through a tile so that the stores run
    // down the columns of the output.
    for (Size j = 0; j < pb; j += 8) {
      const V8 mv = load8(mean + j), sv = load8(scale + j);
#pragma GCC unroll 8
      for (Size q = 0; q < 8; ++q) {
        V8 z = (load8(rows[i + q] + j) - mv) / sv;
        if (f) z = z * f[i + q];
        store8(tile[q], z);
      }
#pragma GCC unroll 8
      for (Size c = 0; c < 8; ++c)
        store8(out + (j + c) * ld + i, V8{tile[0][c], tile[1][c], tile[2][c], tile[3][c],
                                          tile[4][c], tile[5][c], tile[6][c], tile[7][c]});
    }
    for (Size q = 0; q < 8; ++q)
      for (Size j = pb; j < p; ++j)
        out[j * ld + i + q] = standardized(rows[i + q][j], mean[j], scale[j], f, i + q);
  }
  for (Size i = mb; i < m; ++i)
    for (Size j = 0; j < p; ++j)
      out[j * ld + i] = standardized(rows[i][j], mean[j], scale[j], f, i);
}

}  // namespace

}  // namespace vexlor::core::simd::VEXLOR_SIMD_NS

namespace vexlor::core::simd {

const Kernels VEXLOR_SIMD_TABLE = {
    .level = VEXLOR_SIMD_LEVEL,
    .dots = VEXLOR_SIMD_NS::dots,
    .accumulate = VEXLOR_SIMD_NS::accumulate,
    .max_abs = VEXLOR_SIMD_NS::max_abs,
    .sum_squares = VEXLOR_SIMD_NS::sum_squares,
    .row_moments = VEXLOR_SIMD_NS::row_moments,
    .standardize_rows = VEXLOR_SIMD_NS::standardize_rows,
};

}  // namespace vexlor::core::simd
