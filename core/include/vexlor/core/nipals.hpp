#pragma once
// The PLS1 component loop on two backends that differ only in how they
// multiply by the standardised matrix X~:
//   explicit: X~ is the given matrix (pre-standardised, or materialised Xs);
//   implicit: X~ = diag(rs) (X - 1 m') diag(s)^-1 applied inside each product
//             on the raw X, so X~ is never formed.
// Each weight vector is the current cross-product c (made sparse with keep,
// then unit-norm); only c is deflated, X never is.
//
// Neither backend reports an error: a fit that runs out of signal stops early
// (k_used < k); non-finite data show up as non-finite coef. Products run 8-way
// parallel under fit_par(n, p, k, sequential); results never depend on the
// thread count.

#include <cstdint>
#include <optional>
#include <utility>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

struct NipalsFit {
  Mat T;  // n x k_used scores
  Mat P;  // p x k_used loadings X~'t / t't
  Mat W;  // p x k_used unit-norm (sparse with keep) weight vectors
  Vec Q;  // k_used y-loadings y't / t't
  Vec coef;  // pls1_coefficients(W, P, Q, k_used)
  std::uint64_t k_used = 0;
};

enum class Gate { Proceed, Stop, Unresolved };

// The data of the implicit products.
struct ImplicitContext {
  MatView x;  // raw n x p
  VecView mean;  // p column means
  VecView scale;  // p column scales
  std::optional<VecView> row_scale;  // n row factors (0 takes a row out)
  Par par = Par::Sequential;
};

// Rounding floor max(((max(n, p) * 2^-52) * x_norm) * y_norm, 1e-14); a NaN
// product gives 1e-14.
double nipals_floor(std::uint64_t n, std::uint64_t p, double x_norm, double y_norm);

// Explicit backend on a standardised (row-scaled) X. x_norm is ||X||_F.
NipalsFit pls1_nipals_x(const MatView& x, const VecView& y, std::uint64_t k,
                        std::optional<std::uint64_t> keep, bool sequential, double x_norm);

// Implicit backend on the raw X. y is the standardised, row-scaled response;
// x_norm = ||X~||_F; ratio = max_j |m_j| / s_j; n_floor the row count used in
// the floor. nullopt means Gate::Unresolved: a kept cross-product norm fell
// below the band 2 (ratio + 1) floor, and the fit must be redone explicitly.
std::optional<NipalsFit> pls1_nipals_implicit(const MatView& x, const VecView& y,
                                              const VecView& mean, const VecView& scale,
                                              const std::optional<VecView>& row_scale,
                                              std::uint64_t k, std::optional<std::uint64_t> keep,
                                              bool sequential, double x_norm, double ratio,
                                              std::uint64_t n_floor);

// r = w - R_a (P_a' w) over the first a columns (left-to-right sums); a copy
// of w for a = 0. Panics when a exceeds the columns of R or P.
Vec pls1_x_weight(const Vec& w, const Mat& r, const Mat& p, std::uint64_t a);

// alpha X'v (p entries).
Vec pls1_xt_times(const MatView& x, const VecView& v, double alpha, Par par);
// (t't, t) with t = X r.
std::pair<double, Vec> pls1_scores_x(const MatView& x, const VecView& r, Par par);
// alpha X~'v.
Vec pls1_implicit_xt_times(const ImplicitContext& ctx, const VecView& v, double alpha);
// (t't, t) with t = X~ r.
std::pair<double, Vec> pls1_implicit_scores(const ImplicitContext& ctx, const VecView& r);

// coef = W_b (P_b' W_b)^-1 q_b (p entries; zeros for b = 0). No singularity
// test: a singular P_b'W_b gives non-finite entries. Panics when b exceeds the
// columns of W or P or the length of q.
Vec pls1_coefficients(const Mat& w, const Mat& p, const Vec& q, std::uint64_t b, Par par);

}  // namespace vexlor::core
