#pragma once
// P(e'Ce > 0) for a symmetric C and e ~ N(0, I), by the second-order saddlepoint
// approximation (Lugannani and Rice, with Daniels' next term) on the exact cumulant
// generating function K(s) = -1/2 log det(I - 2sC) of e'Ce.
//
// Against exact inversion it stays within 6 % at every level measured (1/2 down to 1e-13),
// also where one eigenvalue of C carries the tail, where the first-order formula drifts
// past +10 %. Nothing in it depends on the size of C or on the number of predictors.

#include <optional>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// K and its first four derivatives at one s.
struct FormCumulants {
  double k0 = 0.0, k1 = 0.0, k2 = 0.0, k3 = 0.0, k4 = 0.0;
};

// The cumulant generating function of one form. `at` gives nothing where I - 2sC is not
// positive definite (outside K's domain); with `all` false only k1 and k2 need be right.
// low and high bound the domain from outside (or at its ends): every s <= low and every
// s >= high is outside; -inf and +inf when no bound is known.
class FormCgf {
 public:
  virtual ~FormCgf() = default;
  virtual std::optional<FormCumulants> at(double s, bool all) const = 0;
  double low = 0.0, high = 0.0;
};

// C given by its eigenvalues (the zero ones may be left out).
class SpectrumCgf final : public FormCgf {
 public:
  explicit SpectrumCgf(Vec eigenvalues);
  std::optional<FormCumulants> at(double s, bool all) const override;

 private:
  Vec lambda_;
};

// C = G G' - τ (D - w w' / Σw), D = diag(w), w >= 0: G n x p with p < n, evaluated through
// the determinant lemma in (p + 1) x (p + 1), never n x n.
class LowRankCgf final : public FormCgf {
 public:
  LowRankCgf(const Mat& g, const Vec& w, double tau);
  std::optional<FormCumulants> at(double s, bool all) const override;

 private:
  Mat u_;  // [G, sqrt(τ / Σw) w], n x (p + 1)
  Vec w_;
  double tau_;
};

// Q(a, x), the upper regularised incomplete gamma function, for a > 0 and x > 0: the series
// of P below x = a + 1, the continued fraction of Q from there on (gamma_fraction, which
// leaves out the front factor e^-x x^a / Γ(a)).
double upper_gamma_q(double a, double x);
double gamma_fraction(double a, double x);

// P(e'Ce > 0) from K; 0 when C has no positive and 1 when it has no negative eigenvalue
// in reach of the solver, nullopt when K fails at s = 0 (a non-finite form).
std::optional<double> form_upper_tail(const FormCgf& cgf);

}  // namespace vexlor::core::detail
