// The dense two-block fit: preparation, SVD components (redone on a
// materialised X when implicit standardisation keeps fewer than k), scores
// and the model.

#include <algorithm>

#include "linalg/multiply.hpp"
#include "vexlor/core/pls3.hpp"

namespace vexlor::core {

Mat pls3_x_scores(const Pls3Prepared& prep, const MatView& x, const MatView& w) {
  // Every entry a running sum over the columns in order (linalg/multiply.hpp).
  if (!prep.implicit_x) return detail::multiply(prep.x_block(x), w, prep.parallel);
  // Xs W = X (W / scale) - 1 (mean' (W / scale)): the weights are rescaled
  // and one offset per column is taken off, so Xs is never formed.
  Mat ws = as_col_major_map(w);
  const std::size_t rows = std::min<std::size_t>({w.rows,
                                                  static_cast<std::size_t>(prep.x_mean.size()),
                                                  static_cast<std::size_t>(prep.x_scale.size())});
  for (std::size_t j = 0; j < rows; ++j)
    ws.row(static_cast<Eigen::Index>(j)) /= prep.x_scale[static_cast<Eigen::Index>(j)];
  Mat t = detail::multiply(x, MatView::of(ws), prep.parallel);
  for (Eigen::Index c = 0; c < ws.cols(); ++c) {
    // Summed in row order from -0.0; the order is deliberate.
    double offset = -0.0;
    for (std::size_t j = 0; j < rows; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      offset = offset + prep.x_mean[jj] * ws(jj, c);
    }
    t.col(c).array() -= offset;
  }
  return t;
}

Pls3Model pls3_assemble_model(Pls3Prepared&& prep,
                              const MatView& x,
                              const MatView& y,
                              bool pre_standardized_x,
                              bool pre_standardized_y,
                              Pls3Components&& comps,
                              std::optional<Pls3SparseInfo> sparse) {
  Pls3Model model;
  model.x_scores = pls3_x_scores(prep, x, MatView::of(comps.u));
  model.y_scores = detail::multiply(prep.y_block(y), MatView::of(comps.v), prep.parallel);
  model.k_used = static_cast<std::uint64_t>(comps.s.size());
  model.u_saliences = std::move(comps.u);
  model.v_saliences = std::move(comps.v);
  model.singular_values = std::move(comps.s);
  model.x_mean = std::move(prep.x_mean);
  model.x_scale = std::move(prep.x_scale);
  model.y_mean = std::move(prep.y_mean);
  model.y_scale = std::move(prep.y_scale);
  model.pre_standardized_x = pre_standardized_x;
  model.pre_standardized_y = pre_standardized_y;
  if (sparse) {
    model.keep_x = sparse->keep_x;
    model.keep_y = sparse->keep_y;
    model.converged = std::move(sparse->converged);
    model.n_iter = std::move(sparse->n_iter);
  }
  prep.x_std.reset();
  prep.y_std.reset();
  return model;
}

Result<Pls3Model> pls3_fit_model(const MatView& x,
                                 const MatView& y,
                                 std::uint64_t k,
                                 const std::optional<VecView>& weights,
                                 const Pls3Opts& opts) {
  auto prep = pls3_prepare(x, y, k, weights, opts);
  if (!prep) return fail(std::move(prep.error()));
  auto comps = pls3_svd_components(MatView::of(prep->cross), k, prep->parallel, {*prep, x, y});
  if (!comps) return fail(std::move(comps.error()));
  if (static_cast<std::uint64_t>(comps->s.size()) < k && prep->implicit_x) {
    // The widened floor of the implicit products may have cut a component
    // that the materialised X keeps; the second run's result stands.
    prep->cross = pls3_materialize_x(*prep, x, y);
    comps = pls3_svd_components(MatView::of(prep->cross), k, prep->parallel, {*prep, x, y});
    if (!comps) return fail(std::move(comps.error()));
  }
  return pls3_assemble_model(std::move(*prep),
                             x,
                             y,
                             opts.pre_standardized_x,
                             opts.pre_standardized_y,
                             std::move(*comps),
                             std::nullopt);
}

}  // namespace vexlor::core
