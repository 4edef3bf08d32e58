/*
 * Sets up the Gram form of X: the Gram of transposed(x)'s rows, X's norm and an upper bound on the
 * Gram's largest eigenvalue, which gram_fit_state_new later copies.
 */
#include <cmath>

#include "vexlor/core/gram.hpp"

namespace vexlor::core {

GramP gram_p_new(const MatView& x, Par par, bool sequential) {
  GramP gp;
  gp.x = x;
  gp.gram = gram_of_rows(transposed(x), par);
  gp.x_norm = stable_norm(x);
  gp.lambda_bound = power_bound(MatView::of(gp.gram), gp.x_norm);
  gp.sequential = sequential;
  return gp;
}

GramPFitState gram_p_fit_state(const MatView& x, const MatView& y, Par par) {
  GramPFitState st;
  st.y_norm = stable_norm(y);
  st.gram_p = gram_p_new(x, par, false);
  return st;
}

double power_bound(const MatView& g, double x_norm) {
  const std::size_t p = g.rows;
  Vec v = Vec::Constant(static_cast<Eigen::Index>(p), 1.0 / std::sqrt(static_cast<double>(p)));
  double h = 0.0, h_prev = 0.0;
  // The power iteration starts from equal entries and stops after at most 50 steps, when h moves
  // by 0.1% or less, or when G v has no positive norm.
  for (int it = 0; it < 50; ++it) {
    const Vec w = matvec(g, VecView::of(v), Par::Sequential);
    h = -0.0;
    for (Eigen::Index i = 0; i < w.size(); ++i) h = h + v[i] * w[i];
    const double s = stable_norm(VecView::of(w));
    if (!(s > 0.0)) break;
    const double inv = 1.0 / s;
    for (Eigen::Index i = 0; i < w.size(); ++i) v[i] = w[i] * inv;
    if (0.001 * h >= std::abs(h - h_prev)) break;
    h_prev = h;
  }
  const double f2 = x_norm * x_norm;
  if (!(h > 0.0)) return f2;
  // std::min would return the NaN, so 2h is taken instead.
  if (std::isnan(f2)) return 2.0 * h;
  return std::min(f2, 2.0 * h);
}

}  // namespace vexlor::core
