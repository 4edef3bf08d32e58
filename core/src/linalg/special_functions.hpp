#pragma once
// Special functions of the inference code. Pure functions; none reports an error.

namespace vexlor::core {

// ln Gamma(x) by the g = 7 Lanczos approximation (reflection below 0.5).
double ln_gamma(double x);

// I_x(a, b) by Lentz's continued fraction; 0 for x <= 0, 1 for x >= 1. The
// symmetry I_x(a,b) = 1 - I_{1-x}(b,a) is applied at most once.
double incomplete_beta(double a, double b, double x);

// Inverse standard normal distribution function (AS 241, PPND16). No special handling of
// q outside (0, 1).
double normal_quantile(double q);

}  // namespace vexlor::core
