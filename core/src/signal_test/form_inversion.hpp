#pragma once
// P(Q > 0) for a Gaussian quadratic form Q = e'Ce (quadratic_form.hpp), by numerical
// inversion of its exact moment generating function M = e^K:
//
//   P(Q > 0) = (1/2πi) ∫ M(s) / s ds  along a contour from c - i∞ to c + i∞, 0 < c < domain end,
//
// for a form whose mean tr C is at most 0, and 1 - P(-Q > 0) for one whose mean is above 0,
// so that the integral always gives the smaller side to its full relative accuracy (where
// that side fails, the larger is integrated directly: with the mean above 0 it is not
// small). The inversion works in units of the domain's end (a power of two), so a form and
// the same form times any factor give the same P (the same bits for a power of two). c is
// the saddle point of M(s)/s (K'(c) = 1/c). The contour is the vertical line through c,
// where the trapezoid rule's error is the aliasing of the points 2πk/h (k ≠ 0), bounded
// through M on either side of c; or, where one large eigenvalue leads the form and the
// rest of it would make the integrand oscillate along that line, the parabola that
// osculates the path of steepest descent at c (bending around the large eigenvalue's
// branch point, or away from it when the eigenvalue is negative), its error measured by
// halving the step. Either way the tail of the integral is bounded by the concavity of
// log|M| in log t, and a slowly decaying tail (a form of few eigenvalues) is integrated by
// adaptive Gauss-Kronrod panels of growing length after an end-corrected junction. The
// error is kept below 1e-10 of P (measured: at most 4e-11 against exact tails from 0.999
// down to 1e-250, at every scale from 1e-300 to 1e300), down to the smallest normal numbers;
// once M(c) < 2^-1075, P is 0. A parabola bending left turns vertical before the imaginary
// axis where the form cannot answer left of it. The nodes are evaluated several at a time,
// in parallel.
//
// Every elementary function goes through fixed_math and every sum runs in a fixed order,
// so the result has the same bits on every processor and thread count.

#include <optional>

#include "signal_test/quadratic_form.hpp"

namespace vexlor::core::detail {

struct FormTail {
  double p = 1.0;     // P(e'Ce > 0), or the bound that stands in for it
  bool exact = true;  // false: the inversion missed its error bound and p is that bound
};

// P(e'Ce > 0) in [0, 1]; 0 when C has no positive eigenvalue and 1 when it has no
// negative one. Where the quadrature fails to meet its target (with the mean above 0, on
// both sides), the conservative bound min(1, M) of the upper side stands in, M at the least
// K met on the real axis (M(c) once the saddle point is found): never below P, and far
// below 1 where P is small; exact is then false. With an exact K (a spectrum) no tested form
// reached it; a representation whose K fails off the real axis does, and so does one whose
// domain_end falls short of the saddle point (deep tails bring it within half a percent of
// the end).
FormTail form_upper_tail(const QuadraticForm& form);

// P(e'Ce > 0) where every positive eigenvalue of C is one value λ, r times, and the others
// are negative: nullopt for any other spectrum (or r beyond 1024). With S = Σ|λ_j| χ²_j
// and x = S / 2λ the tail is E Γ̄(r/2, x) (Γ̄ the regularised upper gamma function), a
// sum of positive terms: for even r = 2k, M(1) Σ_{i<k} β_i(1), M(v) = E e^{-vx} =
// Π (1 + vρ_j)^{-m_j/2} (ρ_j = |λ_j| / λ) and β_i(v) = E[x^i e^{-vx}] / (i! M(v)), from
// the cumulants of x in closed form; for odd r = 2k + 1, through erfc √x =
// (2/π) ∫ e^{-x(1+u²)} du / (1 + u²) and x^{i+½} e^{-x} = (2/√π) ∫ x^{i+1} e^{-x(1+u²)} du,
// the integral over u ≥ 0 of M(v) ((2/π)/v + Σ_{i<k} (2/√π) (i+1)! β_{i+1}(v) / Γ(i + 3/2)),
// v = 1 + u², a positive, smooth, decreasing integrand: the trapezoid rule in y with
// u = σ sinh y (σ its width at 0), its step halved until two steps agree to 1e-7 (the
// nearest singularities lie π/2 off the real axis in y, so the error then is far below
// 1e-10). Near-perfect fits give such forms (a top alone, or a tie taken as exact), whose
// deep tails took the inversion 136 to 263 complex evaluations where an ordinary form took
// 32 to 120; here every term is real, and sums of positive terms lose no digits.
std::optional<double> lone_top_tail(const SpectrumForm& form);

}  // namespace vexlor::core::detail
