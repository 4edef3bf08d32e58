#pragma once
// The PLS1 component loop on the cross-product form G = X'X of a fixed
// (standardised) design, for the many refits in which only y changes. After
// c = X'y nothing reads X again: every step works on p-vectors and G, and a
// running bound on the rounding error decides whether each component can be
// told apart from rounding. The fit has exactly k components or none.

#include <cstdint>
#include <optional>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

// Built once, read-only afterwards; may be shared by concurrent fits. Borrows
// X, which must outlive it.
struct GramP {
  MatView x;  // n x p
  Mat gram;  // p x p, X'X
  double x_norm = 0.0;  // ||X||_F
  double lambda_bound = 0.0;  // upper estimate of the largest eigenvalue of G
  bool sequential = false;  // every product of pls1_nipals_gram runs sequentially
};

struct GramPFitState {
  double y_norm = 0.0;  // Frobenius (Euclidean for one column) norm of the second matrix
  GramP gram_p;
};

struct GramFit {
  Vec coef;  // p coefficients on the scale of the given X and y
  std::uint64_t k_used = 0;  // k or 0
  double coef_bound = 0.0;  // bound on the rounding error of coef
};

// G = X'X (setting par), ||X||_F, power_bound.
GramP gram_p_new(const MatView& x, Par par, bool sequential);

// The GramP of `x` (not sequential) and the norm of `y` (a response column, or
// any second matrix whose Frobenius norm the caller needs).
GramPFitState gram_p_fit_state(const MatView& x, const MatView& y, Par par);

// Upper estimate of the largest eigenvalue of G by at most 50 power steps:
// min(F^2, 2h) for the last Rayleigh quotient h > 0, F^2 otherwise (F = ||X||_F).
double power_bound(const MatView& g, double x_norm);

// nullopt when a component cannot be resolved at the bound's precision, or
// when the fit stops after at least one and fewer than k components. Panics
// when y.len differs from the rows of X.
std::optional<GramFit> pls1_nipals_gram(const GramP& gp, const VecView& y, std::uint64_t k,
                                        std::optional<std::uint64_t> keep);

// The same fit from c = X'y and ||y|| computed by the caller (many responses
// can then share one pass over X). Panics when c.size() differs from p.
std::optional<GramFit> pls1_nipals_gram_from_cross(const GramP& gp, Vec c, double y_norm,
                                                   std::uint64_t k,
                                                   std::optional<std::uint64_t> keep);

}  // namespace vexlor::core
