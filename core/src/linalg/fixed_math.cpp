#include "linalg/fixed_math.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "linalg/double_double.hpp"

// Textbook methods throughout: table-driven argument reduction that is exact
// or carried as a head and a tail, short Taylor series on the reduced range,
// and head-and-tail (double-double) sums where a plain double would lose the
// last bit. The operation order is part of the results: do not reassociate.
namespace vexlor::core::detail {
namespace {

#include "linalg/fixed_math_tables.inc"

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// y * 2^k for y in [0.5, 2]: exact unless the result overflows or is
// subnormal, where it is rounded once more.
double scale_by_pow2(double y, int k) {
  if (k > 1023) {
    y = y * 0x1p1023;
    k -= 1023;
  } else if (k < -1022) {
    y = y * 0x1p-1022;
    k += 1022;
  }
  return y * std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// exp(x + x_lo) = 2^k (hi + lo) to about 2^-59 relative, for |x| <= 746 and
// |x_lo| <= 2^-40 |x|. x = (64 k + j) ln2/64 + r with |r| <= ln2/128.
struct Scaled {
  double hi;
  double lo;
  int k;
};

Scaled exp_core(double x, double x_lo) {
  // Round to the nearest integer by the 1.5 * 2^52 shifter.
  const double t = (x * kInvStep + 0x1.8p52) - 0x1.8p52;
  const int n = static_cast<int>(t);
  const int j = n & 63;
  // t * kStepHi is exact and so is the difference (its 36-bit head keeps
  // every reachable multiple on the grid of x).
  const double r_hi = x - t * kStepHi;
  const DoubleDouble r = two_sum(r_hi, x_lo - t * kStepLo);
  // expm1(r) = r + r^2 (1/2 + r/6 + ...).
  double p = kExpTaylor[4];
  for (int i = 3; i >= 0; --i) p = p * r.hi + kExpTaylor[i];
  const double s = r.hi + (r.lo + r.hi * r.hi * p);
  const DoubleDouble f = kExp2Frac[j];
  return {f.hi, f.hi * s + (f.lo + f.lo * s), (n - j) / 64};
}

// log(x + x_lo) as head and tail, to about 2^-66 relative, for positive
// finite x and |x_lo| <= ulp(x). x = 2^e m, m = (1 + r) / c with c from the
// table, so log x = e ln2 - log c + log1p(r).
DoubleDouble log_core(double x, double x_lo) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  int e = 0;
  if (bits < (std::uint64_t{1} << 52)) {  // subnormal
    x = x * 0x1p54;
    bits = std::bit_cast<std::uint64_t>(x);
    e = -54;
  }
  const int j = static_cast<int>((bits >> 45) & 127);
  // Mantissas from 1 + 53/128 up are halved, so that both sides of 1 use c = 1.
  const std::uint64_t biased = j >= 53 ? 1022 : 1023;
  e += static_cast<int>(bits >> 52) - static_cast<int>(biased);
  const double m = std::bit_cast<double>((bits & ((std::uint64_t{1} << 52) - 1)) | (biased << 52));
  const double c = kLogInv[j];
  // c has 24 bits and the head of m 26, so both products are exact, and so
  // is t, a multiple of 2^-50 below 2^-6.
  const double m_hi =
      std::bit_cast<double>(std::bit_cast<std::uint64_t>(m) & ~((std::uint64_t{1} << 27) - 1));
  const double t = m_hi * c - 1.0;
  DoubleDouble r = two_sum(t, (m - m_hi) * c);
  if (x_lo != 0.0) r = two_sum(r.hi, r.lo + std::ldexp(x_lo, -e) * c);

  // log1p(r) = r - r^2/2 + r^3 (1/3 - r/4 + ...) + r_lo / (1 + r).
  const double rh = r.hi;
  const DoubleDouble sq = two_prod(rh, rh);
  double q = kLog1pTaylor[6];
  for (int i = 5; i >= 0; --i) q = q * rh + kLog1pTaylor[i];
  const double tail = rh * sq.hi * q;

  const double de = static_cast<double>(e);
  const DoubleDouble a = two_sum(de * kLn2Hi, kLogOfInv[j].hi);
  const DoubleDouble b = two_sum(a.hi, rh);
  const DoubleDouble d = two_sum(b.hi, -0.5 * sq.hi);
  const double lo = ((a.lo + b.lo) + d.lo) + (de * kLn2Lo + kLogOfInv[j].lo) +
                    ((tail - 0.5 * sq.lo) + (r.lo - r.lo * rh));
  return fast_two_sum(d.hi, lo);
}

// atan(z + z_lo) for 0 <= z <= 1 as head and tail, to about 2^-65 relative:
// atan z = atan c + atan t with c = j/32 and t = (z - c) / (1 + z c), |t| <= 1/64.
DoubleDouble atan_core(double z, double z_lo) {
  const int j = static_cast<int>(z * 32.0 + 0.5);
  DoubleDouble t{z, z_lo};
  if (j != 0) {
    const double c = static_cast<double>(j) / 32.0;
    const DoubleDouble zc = two_prod(z, c);
    DoubleDouble den = fast_two_sum(1.0, zc.hi);
    den.lo = den.lo + (zc.lo + z_lo * c);
    // z - c is exact: z lies within a factor 2 of c.
    t = dd_div({z - c, z_lo}, den);
  }
  const double w = t.hi * t.hi;
  double q = kAtanTaylor[3];
  for (int i = 2; i >= 0; --i) q = q * w + kAtanTaylor[i];
  const DoubleDouble s = two_sum(kAtanOfStep[j].hi, t.hi);
  const double lo = (s.lo + kAtanOfStep[j].lo) + (t.hi * w * q + (t.lo - t.lo * w));
  return fast_two_sum(s.hi, lo);
}

// sin and cos of r + r_lo for |r| <= pi/4 (slightly above is fine).
double sin_kernel(double r, double r_lo) {
  const double w = r * r;
  double p = kSinTaylor[7];
  for (int i = 6; i >= 0; --i) p = p * w + kSinTaylor[i];
  return r + (r * w * p + r_lo * (1.0 - 0.5 * w));
}

double cos_kernel(double r, double r_lo) {
  const DoubleDouble sq = two_prod(r, r);
  const double w = sq.hi;
  double p = kCosTaylor[6];
  for (int i = 5; i >= 0; --i) p = p * w + kCosTaylor[i];
  const DoubleDouble d = fast_two_sum(1.0, -0.5 * w);
  return d.hi + ((d.lo - 0.5 * sq.lo) + (w * w * p - r * r_lo));
}

// 256-bit unsigned integer, least significant word first.
struct Wide {
  std::uint64_t w[4];
};

// Low 64 bits of v >> s, for s < 256 (negative s shifts left).
std::uint64_t bits_from(const Wide& v, int s) {
  if (s <= -64) return 0;
  if (s < 0) return v.w[0] << -s;
  const int i = s / 64, o = s % 64;
  std::uint64_t out = v.w[i] >> o;
  if (o != 0 && i + 1 < 4) out |= v.w[i + 1] << (64 - o);
  return out;
}

struct Reduced {
  double r;
  double r_lo;
  int quadrant;
};

// x = q pi/2 + r with |r| <= pi/4, for finite |x| > pi/4: x 2/pi is formed
// exactly modulo 4 from a 192-bit window of the bits of 2/pi chosen by x's
// exponent, so r keeps over 120 good bits however close x is to a multiple
// of pi/2.
Reduced reduce_half_pi(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x) & ~(std::uint64_t{1} << 63);
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int s = static_cast<int>(bits >> 52) - 1075;  // |x| = m 2^s
  // Bits of 2/pi before j0 only add multiples of 4 to x 2/pi.
  const int j0 = s - 1 > 1 ? s - 1 : 1;
  const int word = (j0 - 1) / 64, off = (j0 - 1) % 64;
  std::uint64_t win[3];  // most significant first
  for (int i = 0; i < 3; ++i) {
    win[i] = kTwoOverPiWords[word + i] << off;
    if (off != 0) win[i] |= kTwoOverPiWords[word + i + 1] >> (64 - off);
  }
  using U128 = unsigned __int128;
  Wide prod{};
  U128 acc = static_cast<U128>(m) * win[2];
  prod.w[0] = static_cast<std::uint64_t>(acc);
  acc = (acc >> 64) + static_cast<U128>(m) * win[1];
  prod.w[1] = static_cast<std::uint64_t>(acc);
  acc = (acc >> 64) + static_cast<U128>(m) * win[0];
  prod.w[2] = static_cast<std::uint64_t>(acc);
  prod.w[3] = static_cast<std::uint64_t>(acc >> 64);
  // x 2/pi = prod / 2^point modulo 4. Move the point to bit 254, dropping
  // the multiples of 4 above it.
  const int point = j0 + 191 - s;
  const int shift = 254 - point;  // 9 .. 64
  Wide f;
  for (int i = 3; i >= 0; --i) f.w[i] = bits_from(prod, 64 * i - shift);
  int q = static_cast<int>(f.w[3] >> 62);
  f.w[3] &= (std::uint64_t{1} << 62) - 1;
  bool negative = false;
  if (f.w[3] >> 61) {  // fraction at least 1/2: round the quotient up
    q += 1;
    negative = true;
    std::uint64_t borrow = 1;  // f = 2^254 - f
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t v = ~f.w[i] + borrow;
      borrow = (borrow && v == 0) ? 1 : 0;
      f.w[i] = v;
    }
    f.w[3] &= (std::uint64_t{1} << 62) - 1;
  }
  int top = 255;
  while (top > 0 && ((f.w[top / 64] >> (top % 64)) & 1) == 0) --top;
  const std::uint64_t mask53 = (std::uint64_t{1} << 53) - 1;
  const double hi =
      std::ldexp(static_cast<double>(bits_from(f, top - 52) & mask53), top - 52 - 254);
  const double lo =
      std::ldexp(static_cast<double>(bits_from(f, top - 105) & mask53), top - 105 - 254);
  DoubleDouble r = two_prod(hi, kHalfPi.hi);
  r = fast_two_sum(r.hi, r.lo + (hi * kHalfPi.lo + lo * kHalfPi.hi));
  if (negative != std::signbit(x)) r = {-r.hi, -r.lo};
  if (std::signbit(x)) q = -q;
  return {r.hi, r.lo, q & 3};
}

// Largest |x| the kernels take without reduction: pi/4 rounded up.
constexpr double kQuarterPiUp = 0x1.921fb54442d19p-1;

bool is_odd_integer(double y) {
  if (std::fabs(y) >= 0x1p53) return false;
  const double h = 0.5 * y;
  return std::floor(y) == y && std::floor(h) != h;
}

}  // namespace

double fixed_exp(double x) {
  if (std::isnan(x)) return x;
  if (x > 710.0) return kInf;
  if (x < -746.0) return 0.0;
  const Scaled e = exp_core(x, 0.0);
  return scale_by_pow2(e.hi + e.lo, e.k);
}

double fixed_log(double x) {
  if (std::isnan(x)) return x;
  if (x < 0.0) return kNaN;
  if (x == 0.0) return -kInf;
  if (x == kInf) return x;
  const DoubleDouble l = log_core(x, 0.0);
  return l.hi + l.lo;
}

double fixed_log1p(double x) {
  if (std::isnan(x) || x == 0.0 || x == kInf) return x;
  if (x < -1.0) return kNaN;
  if (x == -1.0) return -kInf;
  const DoubleDouble u = two_sum(1.0, x);
  const DoubleDouble l = log_core(u.hi, u.lo);
  return l.hi + l.lo;
}

double fixed_pow(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (std::isnan(x) || std::isnan(y)) return x + y;
  const double ax = std::fabs(x);
  if (std::isinf(y)) {
    if (ax == 1.0) return 1.0;
    return (ax < 1.0) == (y < 0.0) ? kInf : 0.0;
  }
  const bool odd = is_odd_integer(y);
  if (x == 0.0 || std::isinf(x)) {
    // Zero to a negative power and infinity to a positive one are infinite;
    // an odd power keeps the sign of x.
    const bool big = (x == 0.0) == (y < 0.0);
    const double mag = big ? kInf : 0.0;
    return odd && std::signbit(x) ? -mag : mag;
  }
  if (x < 0.0 && std::floor(y) != y) return kNaN;
  const double sign = x < 0.0 && odd ? -1.0 : 1.0;
  // -1 to an integer power: the product below would split a y beyond 2^996
  // into infinities and return NaN.
  if (ax == 1.0) return sign;
  const DoubleDouble l = log_core(ax, 0.0);
  const double z = y * l.hi;
  // Beyond these exp overflows or underflows for any tail; below them y is
  // small enough for the exact product.
  if (z > 710.0) return sign * kInf;
  if (z < -746.0) return sign * 0.0;
  DoubleDouble yl = two_prod(y, l.hi);
  yl = fast_two_sum(yl.hi, yl.lo + y * l.lo);
  const Scaled e = exp_core(yl.hi, yl.lo);
  return sign * scale_by_pow2(e.hi + e.lo, e.k);
}

double fixed_tanh(double x) {
  const double a = std::fabs(x);
  if (!(a >= 0x1p-27)) return x;  // NaN, zeros, and x - x^3/3 rounding to x
  if (a > 22.0) return std::copysign(1.0, x);
  double t;
  if (a < 0.25) {
    const double w = a * a;
    double p = kTanhTaylor[11];
    for (int i = 10; i >= 0; --i) p = p * w + kTanhTaylor[i];
    t = a + a * w * p;
  } else {
    // tanh a = 1 - 2 / (e^(2a) + 1), with e^(2a) >= e^0.5 carried as head and tail.
    const Scaled e = exp_core(2.0 * a, 0.0);
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(e.k + 1023) << 52);
    // Renormalised: the tail of exp_core is up to 2^-7 of its head.
    DoubleDouble d = two_sum(e.hi * scale, 1.0);
    d = two_sum(d.hi, d.lo + e.lo * scale);
    const DoubleDouble q = dd_div({2.0, 0.0}, d);
    const DoubleDouble s = fast_two_sum(1.0, -q.hi);
    t = s.hi + (s.lo - q.lo);
  }
  return std::copysign(t, x);
}

double fixed_sin(double x) {
  if (!std::isfinite(x)) return x - x;
  const double a = std::fabs(x);
  if (a < 0x1p-26) return x;  // x - x^3/6 rounds to x
  if (a <= kQuarterPiUp) return sin_kernel(x, 0.0);
  const Reduced rd = reduce_half_pi(x);
  switch (rd.quadrant) {
    case 0: return sin_kernel(rd.r, rd.r_lo);
    case 1: return cos_kernel(rd.r, rd.r_lo);
    case 2: return -sin_kernel(rd.r, rd.r_lo);
    default: return -cos_kernel(rd.r, rd.r_lo);
  }
}

double fixed_cos(double x) {
  if (!std::isfinite(x)) return x - x;
  const double a = std::fabs(x);
  if (a < 0x1p-27) return 1.0;  // 1 - x^2/2 rounds to 1
  if (a <= kQuarterPiUp) return cos_kernel(x, 0.0);
  const Reduced rd = reduce_half_pi(x);
  switch (rd.quadrant) {
    case 0: return cos_kernel(rd.r, rd.r_lo);
    case 1: return -sin_kernel(rd.r, rd.r_lo);
    case 2: return -cos_kernel(rd.r, rd.r_lo);
    default: return sin_kernel(rd.r, rd.r_lo);
  }
}

double fixed_atan2(double y, double x) {
  if (std::isnan(x) || std::isnan(y)) return x + y;
  const double ay = std::fabs(y), ax = std::fabs(x);
  const bool x_negative = std::signbit(x);
  if (ay == 0.0) return std::copysign(x_negative ? kPi.hi : 0.0, y);
  if (ax == 0.0) return std::copysign(kHalfPi.hi, y);
  if (std::isinf(ay)) {
    if (std::isinf(ax)) return std::copysign(x_negative ? kThreeQuarterPi : kQuarterPi, y);
    return std::copysign(kHalfPi.hi, y);
  }
  if (std::isinf(ax)) return std::copysign(x_negative ? kPi.hi : 0.0, y);

  // atan2 = atan(a/b) with a <= b, then moved to its octant.
  const bool swap = ay > ax;
  const double a = swap ? ax : ay, b = swap ? ay : ax;
  const int eb = std::ilogb(b);
  DoubleDouble v;
  if (eb - std::ilogb(a) > 60) {
    // atan z = z (1 - z^2/3 ...) with z < 2^-59: the rounded quotient is the answer.
    v = {a / b, 0.0};
    if (!swap && !x_negative) return std::copysign(v.hi, y);
  } else {
    // Scaled to b in [1, 2) (exact: a stays normal) so that the quotient's
    // tail can be formed exactly.
    const double as = std::ldexp(a, -eb), bs = std::ldexp(b, -eb);
    const double zh = as / bs;
    const DoubleDouble p = two_prod(zh, bs);
    v = atan_core(zh, ((as - p.hi) - p.lo) / bs);
  }
  if (swap) v = dd_sub(kHalfPi, v);
  if (x_negative) v = dd_sub(kPi, v);
  return std::copysign(v.hi + v.lo, y);
}

}  // namespace vexlor::core::detail
