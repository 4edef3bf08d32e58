// The PLS1 component loop on the Gram form, with its rounding gates.

#include <algorithm>
#include <cmath>
#include <span>

#include "fit/products.hpp"
#include "gram_p/gram_fit_state.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/keep.hpp"
#include "vexlor/core/nipals.hpp"

namespace vexlor::core {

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

std::optional<GramFit> pls1_nipals_gram_from_cross(const GramP& gp, Vec c, double y_norm,
                                                   std::uint64_t k,
                                                   std::optional<std::uint64_t> keep) {
  const std::uint64_t n = gp.x.rows, p = gp.x.cols;
  if (static_cast<std::uint64_t>(c.size()) != p)
    panic("pls1_nipals_gram_from_cross: X'y has a length other than the columns of X");
  const double raw_floor =
      ((static_cast<double>(std::max(n, p)) * 2.220446049250313e-16) * gp.x_norm) * y_norm;
  const double floor = std::isnan(raw_floor) ? 1e-14 : std::max(raw_floor, 1e-14);
  detail::GramFitState st = detail::gram_fit_state_new(gp, y_norm, raw_floor);
  const std::uint64_t keep_eff = keep.value_or(p);

  const auto pi = static_cast<Eigen::Index>(p), ki = static_cast<Eigen::Index>(k);
  Mat R = Mat::Zero(pi, ki), P = Mat::Zero(pi, ki), W = Mat::Zero(pi, ki);
  Vec Q = Vec::Zero(ki);
  std::uint64_t k_used = 0;
  for (std::uint64_t j = 0; j < k; ++j) {
    const auto [u, margin] =
        kept_norm(std::span<const double>(c.data(), static_cast<std::size_t>(c.size())), keep);
    st.c_norm = stable_norm(VecView::of(c));
    if (j == 0) {
      st.c0_norm = st.c_norm;
      st.c_rel_err = 0.0;
    } else {
      st.c_rel_err = (static_cast<double>(p) + 2.0) * 1.1102230246251565e-16 +
                     (st.c_err + st.c_err) / u;
      if (std::isnan(u) || u < 8.0 * st.c_err || u < 4.0 * raw_floor || u < 1e-12 ||
          margin < 8.0 * st.c_err) {
        return std::nullopt;
      }
    }
    Vec w = c;
    if (!select_keep_and_normalize(w, keep_eff, floor)) break;
    const Vec r = pls1_x_weight(w, R, P, j);
    const double tt = detail::gram_times_dot(st, r);
    if (detail::gram_floor_gate(st, j + 1, r, tt)) return std::nullopt;
    if (tt < 1e-14) break;
    const double inv = 1.0 / tt;
    const Vec pj = st.gu * inv;
    const double q = detail::gram_dot_accumulate(st, c, w, inv);
    const double f = tt * q;
    for (Eigen::Index i = 0; i < pi; ++i) c[i] = c[i] - pj[i] * f;
    const auto jj = static_cast<Eigen::Index>(j);
    R.col(jj) = r;
    P.col(jj) = pj;
    W.col(jj) = w;
    Q[jj] = q;
    k_used = j + 1;
  }
  if (k_used > 0 && k_used < k) return std::nullopt;

  GramFit out;
  out.k_used = k_used;
  out.coef = pls1_coefficients(W, P, Q, k_used, Par::Sequential);
  const double ku = static_cast<double>(k_used);
  const double inner =
      ((static_cast<double>(p) + 3.0 * ku + 4.0) * 1.1102230246251565e-16) * std::sqrt(ku);
  out.coef_bound =
      (std::sqrt(st.sum_r_norm_sq) * (std::sqrt(st.sum_p_norm_sq) * inner)) * st.coef_err_b +
      st.coef_err_a;
  return out;
}

}  // namespace vexlor::core
