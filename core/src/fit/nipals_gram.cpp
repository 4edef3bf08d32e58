// The PLS1 component loop on the Gram form, with its rounding gates.

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "fit/gram_fit_steps.hpp"
#include "fit/products.hpp"
#include "gram_p/gram_fit_state.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/keep.hpp"
#include "vexlor/core/nipals.hpp"

namespace vexlor::core {

// Copies y contiguously, reads X once for X'y, and hands the rest to the Gram-form loop.
std::optional<GramFit> pls1_nipals_gram(const GramP& gp, const VecView& y, std::uint64_t k,
                                        std::optional<std::uint64_t> keep) {
  const std::uint64_t n = gp.x.rows, p = gp.x.cols;
  if (y.len != n) panic("pls1_nipals_gram: y has a length other than the rows of X");
  const Par par = gp.sequential ? Par::Sequential : fit_par(n, p, k, false);

  Vec yc(static_cast<Eigen::Index>(n));
  for (std::uint64_t i = 0; i < n; ++i) yc[static_cast<Eigen::Index>(i)] = y[i];
  Vec c = detail::xt_times_raw(gp.x, yc.data(), par);  // the only read of X
  return pls1_nipals_gram_from_cross(gp, std::move(c), stable_norm(y), k, keep);
}

// Each direction gets its G r from a sequential matvec on gp.gram; the loop ends once direction()
// gives nullptr.
std::optional<GramFit> pls1_nipals_gram_from_cross(const GramP& gp, Vec c, double y_norm,
                                                   std::uint64_t k,
                                                   std::optional<std::uint64_t> keep) {
  detail::GramFitSteps steps(gp, std::move(c), y_norm, k, keep);
  while (const Vec* r = steps.direction())
    steps.advance(matvec(MatView::of(gp.gram), VecView::of(*r), Par::Sequential));
  return steps.finish();
}

namespace detail {

GramFitSteps::GramFitSteps(const GramP& gp, Vec c, double y_norm, std::uint64_t k,
                           std::optional<std::uint64_t> keep)
    : gp_(&gp), c_(std::move(c)), k_(k), keep_eff_(keep.value_or(gp.x.cols)), keep_(keep) {
  const std::uint64_t n = gp.x.rows, p = gp.x.cols;
  if (static_cast<std::uint64_t>(c_.size()) != p)
    panic("pls1_nipals_gram_from_cross: X'y has a length other than the columns of X");
  // raw_floor_ keeps the unclamped product max(n, p) * 2^-52 * ||X|| * ||y|| for the rounding
  // gates; floor_, the normalization floor, is that value raised to at least 1e-14, or 1e-14 when
  // it is NaN.
  raw_floor_ =
      ((static_cast<double>(std::max(n, p)) * 2.220446049250313e-16) * gp.x_norm) * y_norm;
  floor_ = std::isnan(raw_floor_) ? 1e-14 : std::max(raw_floor_, 1e-14);
  st_ = gram_fit_state_new(gp, y_norm, raw_floor_);
  const auto pi = static_cast<Eigen::Index>(p), ki = static_cast<Eigen::Index>(k);
  r_all_ = Mat::Zero(pi, ki);
  p_all_ = Mat::Zero(pi, ki);
  w_all_ = Mat::Zero(pi, ki);
  q_all_ = Vec::Zero(ki);
}

const Vec* GramFitSteps::direction() {
  // Asked again before advance(), the waiting direction is returned unchanged.
  if (phase_ == Phase::Product) return &r_;
  if (phase_ != Phase::Direction) return nullptr;
  if (j_ == k_) {
    phase_ = Phase::Stopped;
    return nullptr;
  }
  const std::uint64_t p = gp_->x.cols;
  const auto [u, margin] =
      kept_norm(std::span<const double>(c_.data(), static_cast<std::size_t>(c_.size())), keep_);
  st_.c_norm = stable_norm(VecView::of(c_));
  // The first component's c is X'y itself, so its relative error is set to zero.
  if (j_ == 0) {
    st_.c0_norm = st_.c_norm;
    st_.c_rel_err = 0.0;
  } else {
    st_.c_rel_err = (static_cast<double>(p) + 2.0) * 1.1102230246251565e-16 +
                    (st_.c_err + st_.c_err) / u;
    // The component is unresolved when the kept norm is NaN or too small against the accumulated
    // error of c, the raw floor or 1e-12, or when the gap between kept and dropped entries is
    // within rounding, so rounding could change which entries are kept.
    if (std::isnan(u) || u < 8.0 * st_.c_err || u < 4.0 * raw_floor_ || u < 1e-12 ||
        margin < 8.0 * st_.c_err) {
      phase_ = Phase::Unresolved;
      return nullptr;
    }
  }
  w_ = c_;
  // A w below the floor ends the fit cleanly with j_ components.
  if (!select_keep_and_normalize(w_, keep_eff_, floor_)) {
    phase_ = Phase::Stopped;
    return nullptr;
  }
  r_ = pls1_x_weight(w_, r_all_, p_all_, j_);
  phase_ = Phase::Product;
  return &r_;
}

void GramFitSteps::advance(Vec gu) {
  if (phase_ != Phase::Product) panic("GramFitSteps: a product without a direction");
  const double tt = gram_dot_product(st_, r_, std::move(gu));
  // gram_floor_gate can declare the component unresolved before the stop threshold is even looked
  // at.
  if (gram_floor_gate(st_, j_ + 1, r_, tt)) {
    phase_ = Phase::Unresolved;
    return;
  }
  // Same 1e-14 stop threshold as the explicit loop's t't test.
  if (tt < 1e-14) {
    phase_ = Phase::Stopped;
    return;
  }
  const double inv = 1.0 / tt;
  const Vec pj = st_.gu * inv;
  const double q = gram_dot_accumulate(st_, c_, w_, inv);
  const double f = tt * q;
  // Deflates c by the loading times f = t't * q, as the explicit loop does.
  for (Eigen::Index i = 0; i < c_.size(); ++i) c_[i] = c_[i] - pj[i] * f;
  const auto jj = static_cast<Eigen::Index>(j_);
  r_all_.col(jj) = r_;
  p_all_.col(jj) = pj;
  w_all_.col(jj) = w_;
  q_all_[jj] = q;
  // j_ and k_used_ advance only on a completed component.
  k_used_ = ++j_;
  phase_ = Phase::Direction;
}

std::optional<GramFit> GramFitSteps::finish() const {
  if (phase_ == Phase::Product) panic("GramFitSteps: finished while a product is waiting");
  if (phase_ == Phase::Unresolved) return std::nullopt;
  // Zero components give a fit with zero coefficients; stopping after one to k - 1 components
  // gives none.
  if (k_used_ > 0 && k_used_ < k_) return std::nullopt;
  GramFit out;
  out.k_used = k_used_;
  out.coef = pls1_coefficients(w_all_, p_all_, q_all_, k_used_, Par::Sequential);
  const double ku = static_cast<double>(k_used_);
  const double p = static_cast<double>(gp_->x.cols);
  // The coefficient bound grows with sqrt(k_used) and with p + 3 k_used + 4 unit roundoffs, scaled
  // by the accumulated r and p norms.
  const double inner = ((p + 3.0 * ku + 4.0) * 1.1102230246251565e-16) * std::sqrt(ku);
  out.coef_bound =
      (std::sqrt(st_.sum_r_norm_sq) * (std::sqrt(st_.sum_p_norm_sq) * inner)) * st_.coef_err_b +
      st_.coef_err_a;
  return out;
}

}  // namespace detail

}  // namespace vexlor::core
