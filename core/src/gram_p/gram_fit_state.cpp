/*
 * Builds and advances the working record of one Gram-form fit. gram_fit_state_new copies the
 * sizes, norms and eigenvalue bound from a GramP and leaves every error accumulator at zero. For
 * each component the caller then calls three functions in order. gram_dot_product stores the
 * caller's G r and forms t't. gram_floor_gate stores r's norm and the error bounds of t't, and
 * decides whether t't is lost in rounding. gram_dot_accumulate reads the values the gate stored,
 * so it must come after the gate; it forms the loading q and folds this component into the running
 * sums.
 */
#include "gram_p/gram_fit_state.hpp"

#include <cmath>
#include <utility>

#include "vexlor/core/linalg.hpp"

namespace vexlor::core::detail {
namespace {
constexpr double kE53 = 1.1102230246251565e-16;  // 2^-53
constexpr double kE52 = 2.220446049250313e-16;   // 2^-52
double d(std::uint64_t v) { return static_cast<double>(v); }
}  // namespace

GramFitState gram_fit_state_new(const GramP& gp, double y_norm, double raw_floor) {
  GramFitState s;
  s.gu = Vec::Zero(gp.gram.rows());
  s.n = gp.x.rows;
  s.p = gp.x.cols;
  s.x_norm = gp.x_norm;
  s.lambda_bound = gp.lambda_bound;
  s.y_norm = y_norm;
  s.raw_floor = raw_floor;
  return s;
}

double gram_dot_product(GramFitState& state, const Vec& r, Vec gu) {
  state.gu = std::move(gu);
  double tt = -0.0;
  // Starting from -0.0, the additive identity even for a -0.0 term, and adding strictly left to
  // right keeps the bits fixed whatever the vector width.
  for (Eigen::Index i = 0; i < r.size(); ++i) tt = tt + r[i] * state.gu[i];
  return tt;
}

bool gram_floor_gate(GramFitState& state, std::uint64_t a, const Vec& r, double tt) {
  const double f2 = state.x_norm * state.x_norm;
  const double lam = state.lambda_bound;
  const double n = d(state.n), p = d(state.p);
  const double e = stable_norm(VecView::of(r));
  double g = 0.0;
  // The first component's r carries no error bound, so g stays 0. Later ones scale with the square
  // roots of the sums of squared norms gathered by gram_dot_accumulate.
  if (a != 1) {
    const double l = std::sqrt(state.sum_p_norm_sq) * std::sqrt(state.sum_r_norm_sq) + 1.0;
    g = (((d(a) + p) + 2.0) * kE53) * l + (state.c_rel_err * l + state.r_err_acc);
  }
  const double m =
      (g * lam) * ((e + e) + g) + ((((((p + p) + n) + 4.0) * kE53) * f2) * e) * e;
  // l is the norm of G r over t't and is kept as p_norm for the loading's bounds.
  const double l = stable_norm(VecView::of(state.gu)) / tt;
  const double p_err =
      (m * l) / tt + ((g * lam) / tt + (kE52 * l + ((((n + p) + 2.0) * kE53 * f2) * e) / tt));
  state.r_norm = e;
  state.tt = tt;
  state.p_norm = l;
  state.r_err = g;
  state.tt_err = m;
  state.p_err = p_err;
  // A NaN t't fails every comparison below, so it is sent to the gate here.
  if (std::isnan(tt)) return true;
  // The gate is true when t't is within 8 times its bound m, below 1e-12, or below 1e-6 of x_norm²
  // r_norm². For example, x_norm = 10 and r_norm = 1 give a relative floor of 1e-4.
  return tt < 8.0 * m || tt < 1e-12 || tt < ((f2 * 1e-6) * e) * e;
}

double gram_dot_accumulate(GramFitState& s, const Vec& c, const Vec& w, double inv) {
  double dot = -0.0;
  for (Eigen::Index i = 0; i < c.size(); ++i) dot = dot + c[i] * w[i];
  const double q = dot * inv;
  const double n = d(s.n), p = d(s.p);
  const double a = (((((n + n) + p) + 3.0) * kE53 * s.y_norm) * s.x_norm) * s.r_norm;
  const double b = ((p + 3.0) * kE53) * s.c_norm;
  // dd bounds the error of c'w from c's own errors, r's error and the rounding of both products.
  const double dd = (s.c0_norm * s.r_err + (s.c_rel_err * s.c_norm + s.c_err)) + (b + a);
  const double aq = std::abs(q);
  const double q_err = dd / s.tt + (s.tt_err * aq) / s.tt;
  const double qtt = std::abs(q * s.tt);
  s.c_err = ((qtt * s.p_norm + s.c_norm) * kE52 + (dd * s.p_norm + qtt * s.p_err)) + s.c_err;
  // These sums feed g in the next call of gram_floor_gate.
  s.sum_r_norm_sq = s.sum_r_norm_sq + s.r_norm * s.r_norm;
  s.sum_p_norm_sq = s.sum_p_norm_sq + s.p_norm * s.p_norm;
  s.r_err_acc = (s.p_err * s.r_norm + s.p_norm * s.r_err) + s.r_err_acc;
  s.coef_err_a = s.coef_err_a + (q_err * s.r_norm + s.r_err * aq);
  s.coef_err_b = s.coef_err_b + aq * s.r_norm;
  return q;
}

}  // namespace vexlor::core::detail
