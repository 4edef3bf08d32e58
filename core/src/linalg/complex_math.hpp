#pragma once
// Complex arithmetic with the same bits on every platform. std::complex leaves
// multiplication and division to the runtime library, whose NaN checks and scalings
// differ between libraries and may contract into fused multiply-adds; these spell every
// operation out, and the elementary functions go through fixed_math.

namespace vexlor::core::detail {

struct Cx {
  double re = 0.0;
  double im = 0.0;
};

inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx operator*(double a, Cx b) { return {a * b.re, a * b.im}; }
// |z|, the larger part times √(1 + q²) (q the ratio of the parts): free of overflow and
// underflow wherever |z| itself is.
double modulus(Cx z);

// a / b by Smith's method: the larger part of b is divided out first, so neither
// |b|² nor the products overflow or underflow before the quotient does.
Cx divide(Cx a, Cx b);
inline Cx reciprocal(Cx b) { return divide(Cx{1.0, 0.0}, b); }

// Principal logarithm: log|z| + i arg z, arg in (-π, π].
Cx log(Cx z);
// log(1 + z) for z = a + ib, accurate when 1 + z is near 1.
Cx log1p(Cx z);
Cx exp(Cx z);

}  // namespace vexlor::core::detail
