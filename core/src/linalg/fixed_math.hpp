#pragma once
// Elementary functions whose bits do not depend on the processor. The C
// library picks among variants of these at run time (with and without fused
// multiply-add), and the variants differ in some last bits; these run one
// fixed sequence of double operations, never contracted, and call only
// library functions whose results are exact (fabs, ldexp, ilogb, floor,
// copysign). Every result is faithfully rounded (below one unit in the last
// place off the exact value; exactly representable results come out exact),
// and the special values (NaN, infinities, signed zeros, overflow to
// infinity, underflow to subnormals and zero) are those of the C library.

namespace vexlor::core::detail {

double fixed_exp(double x);
double fixed_log(double x);
double fixed_log1p(double x);
double fixed_pow(double x, double y);
double fixed_tanh(double x);
double fixed_sin(double x);
double fixed_cos(double x);
double fixed_atan2(double y, double x);

}  // namespace vexlor::core::detail
