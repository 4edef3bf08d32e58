// Cross-validation of the sparse keep at a fixed number of components: one
// fit per fold and keep, scored on the fold's held-out rows.

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "find_k/cv_fold.hpp"
#include "find_k/cv_passes.hpp"
#include "find_keep/keep_cv_fold.hpp"
#include "vexlor/core/find_keep.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace detail {
namespace {

// One keep's R², or none when the first pass leaves it to the refill. `m`
// caches the fold's materialised rows for the fold's further keeps.
Result<std::optional<double>> keep_cv_fit_and_score(const KeepCvContext& ctx,
                                                    const CvFold& fold,
                                                    std::uint64_t keep,
                                                    double sst,
                                                    CvPass pass,
                                                    std::optional<MaterializedFold>& m) {
  const MatView& x = ctx.x;
  if (auto st = check_fit_args(x.cols, VecView::of(fold.ys_train), ctx.k, keep); !st) {
    return fail(std::move(st.error()));
  }
  Vec prediction;
  if (pass == CvPass::First) {
    const auto fit = implicit_fold_fit(x, fold, ctx.k, keep);
    if (!fit) return std::nullopt;
    const Vec coefs[] = {fit->coef};
    prediction = std::move(
        held_out_predictions(fold, x, coefs, fit_par(x.rows, x.cols, ctx.k, false)).front());
    if (!prediction.allFinite()) return std::nullopt;
  } else {
    if (!m) m = materialize_cv_fold(x, fold);
    auto model = materialized_fold_fit(*m, fold, ctx.k, keep);
    if (!model) return fail(std::move(model.error()));
    // Non-finite predictions still give their (possibly NaN) R²; the summary
    // leaves non-finite scores out.
    prediction = predict_materialized(m->xh, model->coef);
  }
  return held_out_r2(fold, prediction, sst);
}

}  // namespace

CvFoldAnswer keep_cv_fold(const KeepCvContext& ctx,
                          std::uint64_t f,
                          std::span<const std::uint64_t> columns,
                          CvPass pass) {
  auto fold = prepare_cv_fold(ctx.x, ctx.y, ctx.weights, *ctx.folds, static_cast<std::size_t>(f));
  if (!fold) return fail(std::move(fold.error()));
  if (!fold->scorable) {
    return std::vector<std::optional<double>>(columns.size(),
                                              std::numeric_limits<double>::quiet_NaN());
  }
  const double sst = held_out_sst(*fold);
  std::optional<MaterializedFold> m;
  std::vector<std::optional<double>> out;
  out.reserve(columns.size());
  for (std::uint64_t c : columns) {
    auto r2 = keep_cv_fit_and_score(ctx, *fold, ctx.grid[c], sst, pass, m);
    if (!r2) return fail(std::move(r2.error()));
    if (pass == CvPass::Refill && !*r2) panic("a fit on the blocks always predicts");
    out.push_back(*r2);
  }
  return out;
}

}  // namespace detail

Result<CvSummary> find_keep_cv(const MatView& x,
                               const VecView& y,
                               const std::optional<VecView>& weights,
                               std::uint64_t v,
                               std::span<const std::uint64_t> grid,
                               std::uint64_t k,
                               ChaCha8Stream& stream) {
  const std::uint64_t n = x.rows, p = x.cols;
  auto has_component = detail::has_first_component(x, y, weights, std::nullopt);
  if (!has_component) return fail(std::move(has_component.error()));
  // y is constant or orthogonal to X: nothing to score, nothing drawn.
  if (!*has_component) return CvSummary{};

  const detail::CvFolds folds = detail::shuffled_folds(n, v, stream);
  const detail::KeepCvContext ctx{x, y, weights, &folds, k, grid};
  auto table = detail::run_cv_passes(
      v,
      grid.size(),
      detail::cv_first_pass_bytes(p, k, folds),
      detail::cv_refill_bytes(n, p, k, folds, weights.has_value()),
      [&](std::uint64_t f, std::span<const std::uint64_t> columns, detail::CvPass pass) {
        return detail::keep_cv_fold(ctx, f, columns, pass);
      });
  if (!table) return fail(std::move(table.error()));
  return summarize_cv_scores(*table, grid, /*one_se=*/true);
}

}  // namespace vexlor::core
