// Cross-validation of the number of components: one fit of K components per
// fold serves every k through the coefficients of its prefixes.

#include "find_k/find_k_cv.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "find_k/cv_fold.hpp"
#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace detail {

CvFoldAnswer k_cv_fold(const KCvContext& ctx,
                       std::uint64_t f,
                       std::span<const std::uint64_t> columns,
                       CvPass pass) {
  const MatView& x = ctx.x;
  // A fold preparation error ends the fold and fills its row in the table.
  auto fold = prepare_cv_fold(x, ctx.y, ctx.weights, *ctx.folds, static_cast<std::size_t>(f));
  if (!fold) return fail(std::move(fold.error()));
  // An unscorable fold answers NaN for every column rather than leaving them pending, so the
  // refill never revisits it and the summary skips its scores as non-finite.
  if (!fold->scorable) {
    return std::vector<std::optional<double>>(columns.size(),
                                              std::numeric_limits<double>::quiet_NaN());
  }
  if (auto st = check_fit_args(x.cols, VecView::of(fold->ys_train), ctx.k, ctx.keep); !st) {
    return fail(std::move(st.error()));
  }

  std::vector<Vec> predictions;
  if (pass == CvPass::First) {
    const auto fit = implicit_fold_fit(x, *fold, ctx.k, ctx.keep);
    // A failed implicit fit leaves every asked column pending (nullopt), which sends this fold to
    // the refill pass.
    if (!fit) return std::vector<std::optional<double>>(columns.size());
    const std::vector<Vec> coefs = coefficients_by_k(fit->W, fit->P, fit->Q, fit->k_used);
    // coefficients_by_k gives one coefficient vector per k up to k_used, so predictions[b] belongs
    // to k = b + 1.
    predictions = held_out_predictions(*fold, x, coefs, fit_par(x.rows, x.cols, ctx.k, false));
  } else {
    const MaterializedFold m = materialize_cv_fold(x, *fold);
    auto model = materialized_fold_fit(m, *fold, ctx.k, ctx.keep);
    // In the refill a fit error is the fold's answer, since a refilled fold must answer every
    // column it is asked.
    if (!model) return fail(std::move(model.error()));
    for (const Vec& coef : coefficients_by_k(model->W, model->P, model->Q, model->k_used)) {
      predictions.push_back(predict_materialized(m.xh, coef));
    }
  }

  // k beyond the fit's components keeps NaN.
  std::vector<double> r2(static_cast<std::size_t>(ctx.k), std::numeric_limits<double>::quiet_NaN());
  const double sst = held_out_sst(*fold);
  for (std::size_t b = 0; b < predictions.size(); ++b) {
    r2[b] = held_out_r2(*fold, predictions[b], sst);
  }
  std::vector<std::optional<double>> out;
  out.reserve(columns.size());
  // Column c reads r2[c], the score of k = c + 1; at() stops a column beyond K.
  for (std::uint64_t c : columns) out.emplace_back(r2.at(static_cast<std::size_t>(c)));
  return out;
}

}  // namespace detail

Result<FindKCvOutput> find_k_cv(const MatView& x,
                                const VecView& y,
                                std::uint64_t k_max,
                                std::uint64_t n_folds,
                                bool one_se,
                                const std::optional<VecView>& weights,
                                std::optional<std::uint64_t> keep,
                                ChaCha8Stream& stream) {
  const std::uint64_t n = x.rows, p = x.cols;
  const std::uint64_t v = cv_fold_count(n, n_folds);
  if (auto st = check_cv_fold_count(n, n_folds, v); !st) return fail(std::move(st.error()));
  // Training rows of a fold number at least n - V - 1; K leaves one to spare.
  const std::uint64_t room = n > v + 2 ? n - v - 2 : 0;
  const std::uint64_t k = std::max<std::uint64_t>(1, std::min(k_max, room));

  // This is judged on all rows before the shuffle, so an early return leaves the stream untouched.
  auto has_component = detail::has_first_component(x, y, weights, keep);
  if (!has_component) return fail(std::move(has_component.error()));
  if (!*has_component) {
    // y is constant or orthogonal to X: nothing to score, nothing drawn.
    FindKCvOutput none;
    // Under r2_se the standard errors are present but empty, so the output's shape follows the
    // selector even with nothing scored.
    if (one_se) none.standard_error.emplace();
    return none;
  }

  const detail::CvFolds folds = detail::shuffled_folds(n, v, stream);
  // The context holds a pointer to folds, which outlives both passes because run_cv_passes returns
  // before folds goes out of scope.
  const detail::KCvContext ctx{x, y, weights, &folds, k, keep};
  // The table is V rows by K columns; both byte estimates use this shuffle's fold sizes, and the
  // weighted refill adds the cost of the scaled copy.
  auto table = detail::run_cv_passes(
      v,
      k,
      detail::cv_first_pass_bytes(p, k, folds),
      detail::cv_refill_bytes(n, p, k, folds, weights.has_value()),
      [&](std::uint64_t f, std::span<const std::uint64_t> columns, detail::CvPass pass) {
        return detail::k_cv_fold(ctx, f, columns, pass);
      });
  if (!table) return fail(std::move(table.error()));

  std::vector<std::uint64_t> keys(static_cast<std::size_t>(k));
  // Keys are 1..K, so key i + 1 labels column i, the same k = c + 1 mapping the folds use.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = i + 1;
  CvSummary summary = summarize_cv_scores(*table, keys, one_se);
  FindKCvOutput out;
  out.k_star = summary.chosen;
  out.mean = std::move(summary.mean);
  // r2_max leaves standard_error unset.
  if (one_se) out.standard_error = std::move(summary.standard_error);
  return out;
}

}  // namespace vexlor::core
