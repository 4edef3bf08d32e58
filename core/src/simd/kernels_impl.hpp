// The one source of the kernels of simd/kernels.hpp. Each level's translation
// unit defines VEXLOR_SIMD_NS (the level's namespace), VEXLOR_SIMD_WIDTH (the
// doubles in one of its registers), VEXLOR_SIMD_LEVEL, VEXLOR_SIMD_TABLE (the
// name of its table) and the tile sizes, and includes this file once,
// compiled with that level's instruction set.
//
// The code runs on 8-lane values made of the level's own registers (four SSE2
// registers, two AVX2 ones, one AVX-512 one); every lane operation is the
// scalar IEEE operation, and the build never contracts a multiply and an add,
// so the bits do not depend on the level. Everything here has internal
// linkage and uses no library header: nothing compiled for a wide instruction
// set may be shared with the baseline code by the linker.

#ifndef VEXLOR_SIMD_NS
#error "define VEXLOR_SIMD_NS before including kernels_impl.hpp"
#endif

#include "simd/kernels.hpp"

namespace vexlor::core::simd::VEXLOR_SIMD_NS {
namespace {

using Size = std::size_t;
using Diff = std::ptrdiff_t;

// The lanes of one register of the level (VEXLOR_SIMD_WIDTH: 2, 4 or 8) and
// the registers that make one 8-lane value. An 8-lane value is a small array
// of the level's own registers rather than one 64-byte generic vector: a
// generic vector wider than the level's registers has no register of its own,
// and the compiler then keeps it in memory and splits every operation through
// loads and stores. The lanes and their operations are the same either way.
constexpr Size W = VEXLOR_SIMD_WIDTH;
constexpr Size K = 8 / W;
static_assert(W * K == 8);
using N = double __attribute__((vector_size(8 * W)));
using NI = decltype(N{} > N{});  // the lane mask type of a comparison

struct V8 {
  N h[K];
  double operator[](Size i) const { return h[i / W][i % W]; }
  void set(Size i, double x) { h[i / W][i % W] = x; }
};

// Lane by lane, each lane the scalar IEEE operation.
template <class F>
inline V8 lanewise(V8 a, V8 b, F op) {
  V8 r;
#pragma GCC unroll 4
  for (Size k = 0; k < K; ++k) r.h[k] = op(a.h[k], b.h[k]);
  return r;
}
inline V8 operator+(V8 a, V8 b) { return lanewise(a, b, [](N x, N y) { return x + y; }); }
inline V8 operator-(V8 a, V8 b) { return lanewise(a, b, [](N x, N y) { return x - y; }); }
inline V8 operator*(V8 a, V8 b) { return lanewise(a, b, [](N x, N y) { return x * y; }); }
inline V8 operator/(V8 a, V8 b) { return lanewise(a, b, [](N x, N y) { return x / y; }); }

// Register by register: a copy of the whole 64 bytes would go through memory.
inline V8 load8(const double* p) {
  V8 v;
#pragma GCC unroll 4
  for (Size k = 0; k < K; ++k) __builtin_memcpy(&v.h[k], p + k * W, sizeof(N));
  return v;
}
// The first c < 8 entries, the other lanes +0.0.
inline V8 load_part(const double* p, Size c) {
  V8 v = {};
  __builtin_memcpy(&v, p, c * sizeof(double));
  return v;
}
inline void store8(double* p, V8 v) {
#pragma GCC unroll 4
  for (Size k = 0; k < K; ++k) __builtin_memcpy(p + k * W, &v.h[k], sizeof(N));
}
// (T is N: a template parameter only so that the initialisers of the other
// widths are not compiled.)
template <Size L, class T>
inline T splat_native(double x) {
  if constexpr (L == 2)
    return T{x, x};
  else if constexpr (L == 4)
    return T{x, x, x, x};
  else
    return T{x, x, x, x, x, x, x, x};
}
inline V8 splat8(double x) {
  const N r = splat_native<W, N>(x);
  V8 v;
#pragma GCC unroll 4
  for (Size k = 0; k < K; ++k) v.h[k] = r;
  return v;
}
inline V8 operator*(V8 a, double s) { return a * splat8(s); }
inline V8 operator/(V8 a, double s) { return a / splat8(s); }

// |x| per lane: the sign bit cleared.
inline V8 abs8(V8 x) {
  const NI m = NI{} + 0x7fffffffffffffff;
#pragma GCC unroll 4
  for (Size k = 0; k < K; ++k) x.h[k] = __builtin_bit_cast(N, __builtin_bit_cast(NI, x.h[k]) & m);
  return x;
}

// a > m ? a : m per lane: a NaN in a never replaces m.
inline V8 max_keep(V8 m, V8 a) {
  return lanewise(m, a, [](N mk, N ak) {
    const NI gt = ak > mk;
    return __builtin_bit_cast(N, (__builtin_bit_cast(NI, ak) & gt) |
                                     (__builtin_bit_cast(NI, mk) & ~gt));
  });
}

// The L x L transpose of the registers r[0..L-1]: rounds of pairing lanes.
// (T is N: a template parameter only so that the branches of the other
// widths are not compiled.)
template <Size L, class T>
inline void transpose_native(T* r) {
  if constexpr (L == 2) {
    const T a = __builtin_shufflevector(r[0], r[1], 0, 2);
    r[1] = __builtin_shufflevector(r[0], r[1], 1, 3);
    r[0] = a;
  } else if constexpr (L == 4) {
    const T t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
    const T t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
    const T t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
    const T t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  } else {
    static_assert(L == 2 || L == 4, "blocks of two or four lanes");
  }
}

// The transposing kernels turn blocks of at most four lanes: a wider block
// takes more shuffles per value than it saves.
constexpr Size TW = W < 4 ? W : 4;
using NT = double __attribute__((vector_size(8 * TW)));

// A register stored two doubles at a time. Stores that run down the columns
// of a large output land on a new cache line each; a 16-byte aligned output
// (as the allocators give) then never has a store cross a line, which wider
// stores would do on every other or every line.
template <class T>
inline void store_pairs(double* p, T v) {
  using N2 = double __attribute__((vector_size(16)));
#pragma GCC unroll 4
  for (Size k = 0; k < sizeof(T) / sizeof(double); k += 2) {
    const N2 pair = {v[k], v[k + 1]};
    __builtin_memcpy(p + k, &pair, sizeof pair);
  }
}

// The smaller of s and a per lane, where a is neither zero nor a NaN.
inline V8 min_nonzero(V8 s, V8 a) {
  return lanewise(s, a, [](N sk, N ak) {
    const NI lt = (ak < sk) & (ak > N{});
    return __builtin_bit_cast(N, (__builtin_bit_cast(NI, ak) & lt) |
                                     (__builtin_bit_cast(NI, sk) & ~lt));
  });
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

constexpr Size kDotRows = VEXLOR_SIMD_DOT_ROWS;

// R rows at once: independent lanes per row, so R changes speed only. With
// Scaled, b's entries are b_k s_k, each product rounded as a stored one is.
template <Size R, bool Scaled = false>
void dots_rows(const double* const* rows, Size len, const double* b, const double* s,
               double* out) {
  V8 acc[R];
#pragma GCC unroll 8
  for (Size q = 0; q < R; ++q) acc[q] = V8{};
  const Size body = len / 8 * 8;
  for (Size k = 0; k < body; k += 8) {
    V8 bv = load8(b + k);
    if constexpr (Scaled) bv = bv * load8(s + k);
#pragma GCC unroll 8
    for (Size q = 0; q < R; ++q) acc[q] = acc[q] + load8(rows[q] + k) * bv;
  }
  for (Size q = 0; q < R; ++q) {
    for (Size t = 0; body + t < len; ++t) {
      double bt = b[body + t];
      if constexpr (Scaled) bt = bt * s[body + t];
      acc[q].set(t, acc[q][t] + rows[q][body + t] * bt);
    }
    out[q] = combine8(acc[q]);
  }
}

template <bool Scaled>
void dots_of(const double* const* rows, Size m, Size len, const double* b, const double* s,
             double* out) {
  Size r = 0;
  for (; r + kDotRows <= m; r += kDotRows)
    dots_rows<kDotRows, Scaled>(rows + r, len, b, s, out + r);
  for (; r < m; ++r) dots_rows<1, Scaled>(rows + r, len, b, s, out + r);
}

void dots(const double* const* rows, Size m, Size len, const double* b, double* out) {
  dots_of<false>(rows, m, len, b, nullptr, out);
}

void scaled_dots(const double* const* rows, Size m, Size len, const double* b, const double* s,
                 double* out) {
  dots_of<true>(rows, m, len, b, s, out);
}

// R columns at once, sharing the loads of x, v and w; each column's lanes are
// its own, so R changes speed only.
template <Size R, bool Update>
void update_dots_cols(double* a, Size ld, Size c, Size r0, Size len, const double* v,
                      const double* w, const double* x, double* out) {
  double* col[R];
  double wc[R], vc[R];
  V8 acc[R];
#pragma GCC unroll 4
  for (Size q = 0; q < R; ++q) {
    col[q] = a + (c + q) * ld + r0;
    wc[q] = Update ? w[c + q] : 0.0;
    vc[q] = Update ? v[c + q] : 0.0;
    acc[q] = V8{};
  }
  const double* xr = x + r0;
  const double* vr = Update ? v + r0 : nullptr;
  const double* wr = Update ? w + r0 : nullptr;
  const Size body = len / 8 * 8;
  for (Size k = 0; k < body; k += 8) {
    const V8 xv = load8(xr + k);
    if constexpr (Update) {
      const V8 vv = load8(vr + k), wv = load8(wr + k);
#pragma GCC unroll 4
      for (Size q = 0; q < R; ++q) {
        const V8 e = load8(col[q] + k) - (vv * wc[q] + wv * vc[q]);
        store8(col[q] + k, e);
        acc[q] = acc[q] + e * xv;
      }
    } else {
#pragma GCC unroll 4
      for (Size q = 0; q < R; ++q) acc[q] = acc[q] + load8(col[q] + k) * xv;
    }
  }
  for (Size q = 0; q < R; ++q) {
    for (Size t = 0; body + t < len; ++t) {
      double e = col[q][body + t];
      if constexpr (Update) {
        e = e - (vr[body + t] * wc[q] + wr[body + t] * vc[q]);
        col[q][body + t] = e;
      }
      acc[q].set(t, acc[q][t] + e * xr[body + t]);
    }
    out[c + q] = combine8(acc[q]);
  }
}

template <bool Update>
void update_dots_all(double* a, Size ld, Size c0, Size c1, Size r0, Size r1, const double* v,
                     const double* w, const double* x, double* out) {
  Size c = c0;
  for (; c + 4 <= c1; c += 4) update_dots_cols<4, Update>(a, ld, c, r0, r1 - r0, v, w, x, out);
  for (; c < c1; ++c) update_dots_cols<1, Update>(a, ld, c, r0, r1 - r0, v, w, x, out);
}

void update_dots(double* a, Size ld, Size c0, Size c1, Size r0, Size r1, const double* v,
                 const double* w, const double* x, double* out) {
  if (v != nullptr)
    update_dots_all<true>(a, ld, c0, c1, r0, r1, v, w, x, out);
  else
    update_dots_all<false>(a, ld, c0, c1, r0, r1, v, w, x, out);
}

// R groups of 8 shifts at once: independent chains hide the division's
// latency; every lane's chain is its own.
template <Size R>
void sturm_counts_group(const double* d, const double* e2, Size n, double pivmin, const double* x,
                        double* out) {
  const N floor = splat_native<W, N>(pivmin), minus = splat_native<W, N>(-pivmin);
  const N one = splat_native<W, N>(1.0);
  // The guard and the count of one pivot, per register.
  auto settle = [&](N& q, N& cnt) {
    const NI small = (q <= floor) & (q >= minus);
    q = __builtin_bit_cast(N, (__builtin_bit_cast(NI, minus) & small) |
                                  (__builtin_bit_cast(NI, q) & ~small));
    cnt = cnt + __builtin_bit_cast(N, __builtin_bit_cast(NI, one) & (q < N{}));
  };
  V8 xs[R], q[R], cnt[R];
#pragma GCC unroll 4
  for (Size g = 0; g < R; ++g) {
    xs[g] = load8(x + 8 * g);
    q[g] = splat8(d[0]) - xs[g];
    cnt[g] = V8{};
#pragma GCC unroll 4
    for (Size k = 0; k < K; ++k) settle(q[g].h[k], cnt[g].h[k]);
  }
  for (Size i = 1; i < n; ++i) {
    const V8 di = splat8(d[i]), ei = splat8(e2[i - 1]);
#pragma GCC unroll 4
    for (Size g = 0; g < R; ++g) {
      q[g] = (di - xs[g]) - ei / q[g];
#pragma GCC unroll 4
      for (Size k = 0; k < K; ++k) settle(q[g].h[k], cnt[g].h[k]);
    }
  }
#pragma GCC unroll 4
  for (Size g = 0; g < R; ++g) store8(out + 8 * g, cnt[g]);
}

void sturm_counts(const double* d, const double* e2, Size n, double pivmin, const double* x,
                  Size count, double* out) {
  Size s = 0;
  for (; s + 32 <= count; s += 32) sturm_counts_group<4>(d, e2, n, pivmin, x + s, out + s);
  for (; s + 8 <= count; s += 8) sturm_counts_group<1>(d, e2, n, pivmin, x + s, out + s);
  if (s < count) {
    double xt[8] = {}, ct[8];
    for (Size t = 0; s + t < count; ++t) xt[t] = x[s + t];
    sturm_counts_group<1>(d, e2, n, pivmin, xt, ct);
    for (Size t = 0; s + t < count; ++t) out[s + t] = ct[t];
  }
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
      acc.set(t, acc[t] + v * v);
    }
  }
  return combine8(acc);
}

// Columns of one row-moments block: 32 vectors of accumulators per sum stay
// in the first-level cache while the block's passes run over the rows.
constexpr Size kBlockVectors = 32;

// Row i's segment: seg[i], or base + i stride (no list of pointers needed).
struct SegmentList {
  const double* const* seg;
  const double* operator()(Size i) const { return seg[i]; }
};
struct StridedSegments {
  const double* base;
  std::ptrdiff_t stride;
  const double* operator()(Size i) const { return base + static_cast<std::ptrdiff_t>(i) * stride; }
};

template <class Segments>
void row_moments_block(Segments seg, Size n, Size j0, Size c, const double* w,
                       MomentSums* out) {
  constexpr Size H = kBlockVectors;
  V8 m[H], pre[H], sum[H], raw[H], cen[H];
  const Size h = (c + 7) / 8, full = c / 8, rest = c % 8;
  const Size n8 = n / 8 * 8;
  auto at = [&](Size i, Size g) {
    const double* p = seg(i) + j0 + 8 * g;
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
  // The first pass takes the largest magnitude and, beside it, the sums of
  // the values as they are (not yet prescaled) in the same row order, and
  // the smallest nonzero magnitude. Prescaling by a power of two commutes
  // exactly with every rounding of those sums while every value involved,
  // prescaled or not, stays in the normal range: that holds when the nonzero
  // magnitudes lie within 2^-400 .. 2^400 and within 2^400 of each other,
  // the weights (if any) are 0 or within 2^-60 .. 2^60, and the sums are
  // finite. Then the prescaled sums are the unscaled ones times the prescale
  // (its square for the squares), bit for bit, and the second pass over the
  // rows is skipped; otherwise it runs as written.
  V8 small[H];
  for (Size g = 0; g < h; ++g) {
    m[g] = V8{};
    small[g] = splat8(__builtin_inf());
    sum[g] = raw[g] = splat8(-0.0);
  }
  auto first = [&](auto weight) {
    Size i = 0;
    for (; i < n8; i += 8)
      for (Size g = 0; g < h; ++g) {
        V8 a = sum[g], b = raw[g], mx = m[g], sm = small[g];
#pragma GCC unroll 8
        for (Size k = 0; k < 8; ++k) {
          const V8 x = at(i + k, g), ax = abs8(x);
          mx = max_keep(mx, ax);
          sm = min_nonzero(sm, ax);
          a = a + weight(x, i + k);
          b = b + weight(x * x, i + k);
        }
        sum[g] = a;
        raw[g] = b;
        m[g] = mx;
        small[g] = sm;
      }
    for (; i < n; ++i)
      for (Size g = 0; g < h; ++g) {
        const V8 x = at(i, g), ax = abs8(x);
        m[g] = max_keep(m[g], ax);
        small[g] = min_nonzero(small[g], ax);
        sum[g] = sum[g] + weight(x, i);
        raw[g] = raw[g] + weight(x * x, i);
      }
  };
  bool exact = true;
  if (w) {
    first([w](V8 t, Size i) { return t * w[i]; });
    for (Size i = 0; i < n && exact; ++i)
      exact = w[i] == 0.0 || (w[i] >= 0x1p-60 && w[i] <= 0x1p60);
  } else {
    first([](V8 t, Size) { return t; });
  }
  double unscale[8 * H], prescale[8 * H];
  for (Size g = 0; g < h; ++g) {
    for (Size l = 0; l < 8; ++l) {
      const Size j = 8 * g + l;
      exponent_rule(m[g][l], unscale[j], prescale[j]);
      const double mx = m[g][l], sm = small[g][l], s = sum[g][l], r = raw[g][l];
      const bool finite = s - s == 0.0 && r - r == 0.0;
      if (!finite || (sm != __builtin_inf() &&
                      !(sm >= 0x1p-400 && mx <= 0x1p400 && mx <= sm * 0x1p400)))
        exact = exact && j >= c;  // lanes beyond the block's columns hold zeros
    }
    pre[g] = load8(prescale + 8 * g);
    cen[g] = splat8(-0.0);
  }
  if (exact) {
    for (Size g = 0; g < h; ++g)
      for (Size l = 0; l < 8; ++l) {
        // A column of zeros keeps its zero sums, signs and all.
        const double pl = prescale[8 * g + l];
        if (small[g][l] == __builtin_inf()) continue;
        sum[g].set(l, sum[g][l] * pl);
        raw[g].set(l, raw[g][l] * (pl * pl));
      }
  } else {
    for (Size g = 0; g < h; ++g) sum[g] = raw[g] = splat8(-0.0);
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
  }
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

template <class Segments>
void row_moments_of(Segments seg, Size n, Size j0, Size c, const double* w, MomentSums* out) {
  constexpr Size bw = 8 * kBlockVectors;
  for (Size b = 0; b < c; b += bw) {
    const Size bc = c - b < bw ? c - b : bw;
    row_moments_block(seg, n, j0 + b, bc, w, out + b);
  }
}

void row_moments(const double* const* seg, Size n, Size j0, Size c, const double* w,
                 MomentSums* out) {
  row_moments_of(SegmentList{seg}, n, j0, c, w, out);
}

void strided_row_moments(const double* base, std::ptrdiff_t stride, Size n, Size j0, Size c,
                         const double* w, MomentSums* out) {
  row_moments_of(StridedSegments{base, stride}, n, j0, c, w, out);
}

inline double standardized(double x, double mean, double scale, const double* f, Size i) {
  const double z = (x - mean) / scale;
  return f ? z * f[i] : z;
}

void standardize_rows(const double* const* rows, Size m, Size p, const double* mean,
                      const double* scale, const double* f, double* out, Size ld) {
  const Size mb = m / 8 * 8, pb = p / 8 * 8;
  for (Size i = 0; i < mb; i += 8) {
    // Eight rows by eight columns, in TW x TW blocks of registers turned so
    // that the stores run down the columns of the output.
    for (Size j = 0; j < pb; j += 8) {
#pragma GCC unroll 4
      for (Size b = 0; b < 8 / TW; ++b) {
        NT mv, sv;
        __builtin_memcpy(&mv, mean + j + b * TW, sizeof(NT));
        __builtin_memcpy(&sv, scale + j + b * TW, sizeof(NT));
#pragma GCC unroll 4
        for (Size a = 0; a < 8 / TW; ++a) {
          NT blk[TW];
#pragma GCC unroll 8
          for (Size q = 0; q < TW; ++q) {
            const Size r = i + a * TW + q;
            NT x;
            __builtin_memcpy(&x, rows[r] + j + b * TW, sizeof(NT));
            blk[q] = (x - mv) / sv;
            if (f) blk[q] = blk[q] * f[r];
          }
          transpose_native<TW>(blk);
#pragma GCC unroll 8
          for (Size c = 0; c < TW; ++c) store_pairs(out + (j + b * TW + c) * ld + i + a * TW, blk[c]);
        }
      }
    }
    for (Size q = 0; q < 8; ++q)
      for (Size j = pb; j < p; ++j)
        out[j * ld + i + q] = standardized(rows[i + q][j], mean[j], scale[j], f, i + q);
  }
  for (Size i = mb; i < m; ++i)
    for (Size j = 0; j < p; ++j)
      out[j * ld + i] = standardized(rows[i][j], mean[j], scale[j], f, i);
}


constexpr Size kMulRows = VEXLOR_SIMD_MUL_ROWS;
constexpr Size kMulVecs = VEXLOR_SIMD_MUL_VECS;

// R output rows by C vectors of output columns: the accumulators stay in
// registers over the whole inner run, each taking its terms in k order.
template <Size R, Size C>
void multiply_tile(const double* a, Diff ars, Diff acs, Size inner, const double* b, Size ldb,
                   double* out, Size ldo) {
  V8 acc[R][C];
#pragma GCC unroll 32
  for (Size r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (Size c = 0; c < C; ++c) acc[r][c] = load8(out + r * ldo + 8 * c);
  for (Size k = 0; k < inner; ++k) {
    const double* bk = b + k * ldb;
    const double* ak = a + static_cast<Diff>(k) * acs;
    V8 bv[C];
#pragma GCC unroll 4
    for (Size c = 0; c < C; ++c) bv[c] = load8(bk + 8 * c);
#pragma GCC unroll 32
    for (Size r = 0; r < R; ++r) {
      const V8 s = splat8(ak[static_cast<Diff>(r) * ars]);
#pragma GCC unroll 4
      for (Size c = 0; c < C; ++c) acc[r][c] = acc[r][c] + s * bv[c];
    }
  }
#pragma GCC unroll 32
  for (Size r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (Size c = 0; c < C; ++c) store8(out + r * ldo + 8 * c, acc[r][c]);
}

// R rows for all column vectors: groups of kMulVecs vectors, then the rest,
// so that the rows' run of A is read from cache by every group.
template <Size R>
void multiply_rows_all(const double* a, Diff ars, Diff acs, Size inner, const double* b,
                       Size ldb, Size vecs, double* out, Size ldo) {
  Size v = 0;
  for (; v + kMulVecs <= vecs; v += kMulVecs)
    multiply_tile<R, kMulVecs>(a, ars, acs, inner, b + 8 * v, ldb, out + 8 * v, ldo);
  for (; v < vecs; ++v) multiply_tile<R, 1>(a, ars, acs, inner, b + 8 * v, ldb, out + 8 * v, ldo);
}

void multiply_add(const double* a, Diff ars, Diff acs, Size rows, Size inner, const double* b,
                  Size ldb, Size vecs, double* out, Size ldo) {
  // Fewer vectors than a group: as many rows as the group's registers hold.
  if (vecs < kMulVecs) {
    Size r = 0;
    for (; r + kMulRows * kMulVecs <= rows; r += kMulRows * kMulVecs)
      multiply_rows_all<kMulRows * kMulVecs>(a + static_cast<Diff>(r) * ars, ars, acs, inner, b,
                                             ldb, vecs, out + r * ldo, ldo);
    for (; r < rows; ++r)
      multiply_rows_all<1>(a + static_cast<Diff>(r) * ars, ars, acs, inner, b, ldb, vecs,
                           out + r * ldo, ldo);
    return;
  }
  Size r = 0;
  for (; r + kMulRows <= rows; r += kMulRows)
    multiply_rows_all<kMulRows>(a + static_cast<Diff>(r) * ars, ars, acs, inner, b, ldb, vecs,
                                out + r * ldo, ldo);
  for (; r < rows; ++r)
    multiply_rows_all<1>(a + static_cast<Diff>(r) * ars, ars, acs, inner, b, ldb, vecs,
                         out + r * ldo, ldo);
}

// Output columns per tile of multiply_add_cols, and the level's vector
// registers: a tile takes as many vectors of rows as fit in them.
constexpr Size kColTile = VEXLOR_SIMD_COL_TILE;
constexpr Size kRegisters = VEXLOR_SIMD_REGISTERS;

// RV vectors of 8 output rows by C output columns, the accumulators in
// registers over the inner run, each taking its terms in k order.
template <Size RV, Size C>
void multiply_cols_tile(const double* a, Size lda, Size inner, const double* b, Size ldb,
                        double* out, Size ldo) {
  V8 acc[RV][C];
#pragma GCC unroll 8
  for (Size c = 0; c < C; ++c)
#pragma GCC unroll 8
    for (Size v = 0; v < RV; ++v) acc[v][c] = load8(out + c * ldo + 8 * v);
  for (Size k = 0; k < inner; ++k) {
    const double* ak = a + k * lda;
    const double* bk = b + k * ldb;
    V8 av[RV];
#pragma GCC unroll 8
    for (Size v = 0; v < RV; ++v) av[v] = load8(ak + 8 * v);
#pragma GCC unroll 8
    for (Size c = 0; c < C; ++c) {
      const V8 s = splat8(bk[c]);
#pragma GCC unroll 8
      for (Size v = 0; v < RV; ++v) acc[v][c] = acc[v][c] + av[v] * s;
    }
  }
#pragma GCC unroll 8
  for (Size c = 0; c < C; ++c)
#pragma GCC unroll 8
    for (Size v = 0; v < RV; ++v) store8(out + c * ldo + 8 * v, acc[v][c]);
}

// RV vectors of rows by C columns hold RV C accumulators and RV vectors of A,
// K registers each, beside one broadcast; more would spill to memory.
template <Size C>
constexpr Size kColFit = (kRegisters - 1) / (K * (C + 1));
template <Size C>
constexpr Size kColRowVecs = kColFit<C> < 1 ? 1 : (kColFit<C> > 6 ? 6 : kColFit<C>);

// RV vectors of rows (8 RV rows from a) for all columns: groups of kColTile,
// then the rest, so that the rows' run of A is read from cache by every group.
template <Size RV>
void multiply_cols_rows(const double* a, Size lda, Size inner, const double* b, Size ldb,
                        Size cols, double* out, Size ldo) {
  Size c = 0;
  for (; c + kColTile <= cols; c += kColTile)
    multiply_cols_tile<RV, kColTile>(a, lda, inner, b + c, ldb, out + c * ldo, ldo);
  const double* bc = b + c;
  double* oc = out + c * ldo;
  switch (cols - c) {
    case 1: multiply_cols_tile<RV, 1>(a, lda, inner, bc, ldb, oc, ldo); break;
    case 2: multiply_cols_tile<RV, 2>(a, lda, inner, bc, ldb, oc, ldo); break;
    case 3: multiply_cols_tile<RV, 3>(a, lda, inner, bc, ldb, oc, ldo); break;
    case 4: multiply_cols_tile<RV, 4>(a, lda, inner, bc, ldb, oc, ldo); break;
    case 5: multiply_cols_tile<RV, 5>(a, lda, inner, bc, ldb, oc, ldo); break;
    case 6: multiply_cols_tile<RV, 6>(a, lda, inner, bc, ldb, oc, ldo); break;
    case 7: multiply_cols_tile<RV, 7>(a, lda, inner, bc, ldb, oc, ldo); break;
    default: break;
  }
}

void multiply_add_cols(const double* a, Size lda, Size rows, Size inner, const double* b,
                       Size ldb, Size cols, double* out, Size ldo) {
  // Few columns leave registers for more rows per tile.
  Size r = 0;
  if (2 * cols <= kColTile) {
    constexpr Size RV = kColRowVecs<kColTile / 2>;
    for (; r + 8 * RV <= rows; r += 8 * RV)
      multiply_cols_rows<RV>(a + r, lda, inner, b, ldb, cols, out + r, ldo);
  } else {
    constexpr Size RV = kColRowVecs<kColTile>;
    for (; r + 8 * RV <= rows; r += 8 * RV)
      multiply_cols_rows<RV>(a + r, lda, inner, b, ldb, cols, out + r, ldo);
  }
  // The rest in tiles of two vectors, then one.
  for (; r + 16 <= rows; r += 16)
    multiply_cols_rows<2>(a + r, lda, inner, b, ldb, cols, out + r, ldo);
  for (; r + 8 <= rows; r += 8)
    multiply_cols_rows<1>(a + r, lda, inner, b, ldb, cols, out + r, ldo);
  for (; r < rows; ++r)
    for (Size c = 0; c < cols; ++c) {
      double s = out[c * ldo + r];
      for (Size k = 0; k < inner; ++k) s = s + a[r + k * lda] * b[k * ldb + c];
      out[c * ldo + r] = s;
    }
}

// Vectors of columns per tile of standardized_products.
constexpr Size kStdVecs = VEXLOR_SIMD_STD_VECS;

// JV vectors of columns from j0 by C right-hand columns: each row's values
// standardised as standardize_rows forms them, then added into the running
// sums, the accumulators in registers over the rows.
template <Size JV, Size C>
void standardized_tile(const double* const* rows, Size m, Size j0, const double* mean,
                       const double* scale, const double* f, const double* b, Size ldb,
                       double* out, Size ldo) {
  V8 mv[JV], sv[JV], acc[JV][C];
#pragma GCC unroll 4
  for (Size v = 0; v < JV; ++v) {
    mv[v] = load8(mean + j0 + 8 * v);
    sv[v] = load8(scale + j0 + 8 * v);
#pragma GCC unroll 8
    for (Size c = 0; c < C; ++c) acc[v][c] = load8(out + c * ldo + j0 + 8 * v);
  }
  for (Size i = 0; i < m; ++i) {
    const double* x = rows[i] + j0;
    const double* bi = b + i * ldb;
#pragma GCC unroll 4
    for (Size v = 0; v < JV; ++v) {
      V8 z = (load8(x + 8 * v) - mv[v]) / sv[v];
      if (f) z = z * f[i];
#pragma GCC unroll 8
      for (Size c = 0; c < C; ++c) acc[v][c] = acc[v][c] + z * bi[c];
    }
  }
#pragma GCC unroll 4
  for (Size v = 0; v < JV; ++v)
#pragma GCC unroll 8
    for (Size c = 0; c < C; ++c) store8(out + c * ldo + j0 + 8 * v, acc[v][c]);
}

template <Size C>
void standardized_columns(const double* const* rows, Size m, Size p, const double* mean,
                          const double* scale, const double* f, const double* b, Size ldb,
                          double* out, Size ldo) {
  Size j = 0;
  for (; j + 8 * kStdVecs <= p; j += 8 * kStdVecs)
    standardized_tile<kStdVecs, C>(rows, m, j, mean, scale, f, b, ldb, out, ldo);
  for (; j + 8 <= p; j += 8) standardized_tile<1, C>(rows, m, j, mean, scale, f, b, ldb, out, ldo);
  for (; j < p; ++j)
    for (Size i = 0; i < m; ++i) {
      const double z = standardized(rows[i][j], mean[j], scale[j], f, i);
      for (Size c = 0; c < C; ++c) out[c * ldo + j] = out[c * ldo + j] + z * b[i * ldb + c];
    }
}

void standardized_products(const double* const* rows, Size m, Size p, const double* mean,
                           const double* scale, const double* f, const double* b, Size ldb,
                           Size cols, double* out, Size ldo) {
  switch (cols) {
    case 1: standardized_columns<1>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 2: standardized_columns<2>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 3: standardized_columns<3>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 4: standardized_columns<4>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 5: standardized_columns<5>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 6: standardized_columns<6>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 7: standardized_columns<7>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    case 8: standardized_columns<8>(rows, m, p, mean, scale, f, b, ldb, out, ldo); break;
    default: break;
  }
}

void transpose_into(const double* const* cols, Size c, Size n, double* out, Size ld) {
  const Size cb = c / 8 * 8, nb = n / 8 * 8;
  for (Size j = 0; j < cb; j += 8) {
    for (Size i = 0; i < nb; i += 8)
      // Eight columns by eight rows in TW x TW blocks: block (b, a) of the
      // columns becomes block (a, b) of the rows.
#pragma GCC unroll 4
      for (Size b = 0; b < 8 / TW; ++b)
#pragma GCC unroll 4
        for (Size a = 0; a < 8 / TW; ++a) {
          NT blk[TW];
#pragma GCC unroll 8
          for (Size q = 0; q < TW; ++q)
            __builtin_memcpy(&blk[q], cols[j + b * TW + q] + i + a * TW, sizeof(NT));
          transpose_native<TW>(blk);
#pragma GCC unroll 8
          for (Size q = 0; q < TW; ++q)
            __builtin_memcpy(out + (i + a * TW + q) * ld + j + b * TW, &blk[q], sizeof(NT));
        }
    for (Size i = nb; i < n; ++i)
      for (Size q = 0; q < 8; ++q) out[i * ld + j + q] = cols[j + q][i];
  }
  for (Size j = cb; j < c; ++j)
    for (Size i = 0; i < n; ++i) out[i * ld + j] = cols[j][i];
}

// Rows standardised into a row-major block: the elementwise formula of
// standardize_rows, stored along the rows.
void standardize_into_rows(const double* const* rows, Size m, Size p, const double* mean,
                           const double* scale, const double* f, double* out, Size ldo) {
  const Size pb = p / 8 * 8;
  // AVX2 stores in pairs (a 32-byte store crossing a line cost it more than
  // the divisions); one AVX-512 store per value measured faster as it is.
  auto put = [](double* o, V8 v) {
    if (W == 8) {
      store8(o, v);
      return;
    }
#pragma GCC unroll 4
    for (Size k = 0; k < K; ++k) store_pairs(o + k * W, v.h[k]);
  };
  for (Size i = 0; i < m; ++i) {
    const double* x = rows[i];
    double* o = out + i * ldo;
    if (f) {
      const double fi = f[i];
      for (Size j = 0; j < pb; j += 8)
        put(o + j, ((load8(x + j) - load8(mean + j)) / load8(scale + j)) * fi);
    } else {
      for (Size j = 0; j < pb; j += 8)
        put(o + j, (load8(x + j) - load8(mean + j)) / load8(scale + j));
    }
    for (Size j = pb; j < p; ++j) o[j] = standardized(x[j], mean[j], scale[j], f, i);
  }
}

}  // namespace

}  // namespace vexlor::core::simd::VEXLOR_SIMD_NS

namespace vexlor::core::simd {

const Kernels VEXLOR_SIMD_TABLE = {
    .level = VEXLOR_SIMD_LEVEL,
    .dots = VEXLOR_SIMD_NS::dots,
    .scaled_dots = VEXLOR_SIMD_NS::scaled_dots,
    .accumulate = VEXLOR_SIMD_NS::accumulate,
    .max_abs = VEXLOR_SIMD_NS::max_abs,
    .sum_squares = VEXLOR_SIMD_NS::sum_squares,
    .row_moments = VEXLOR_SIMD_NS::row_moments,
    .strided_row_moments = VEXLOR_SIMD_NS::strided_row_moments,
    .standardize_rows = VEXLOR_SIMD_NS::standardize_rows,
    .multiply_add = VEXLOR_SIMD_NS::multiply_add,
    .standardize_into_rows = VEXLOR_SIMD_NS::standardize_into_rows,
    .multiply_add_cols = VEXLOR_SIMD_NS::multiply_add_cols,
    .transpose_into = VEXLOR_SIMD_NS::transpose_into,
    .standardized_products = VEXLOR_SIMD_NS::standardized_products,
    .update_dots = VEXLOR_SIMD_NS::update_dots,
    .sturm_counts = VEXLOR_SIMD_NS::sturm_counts,
};

}  // namespace vexlor::core::simd
