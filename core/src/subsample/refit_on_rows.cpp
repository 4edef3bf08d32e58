// PLS1 refits on row subsets: the subset is standardised with its own weighted moments and
// fitted as a strict, pre-standardised model, so a refit has exactly k components or fails.

#include <utility>

#include "vexlor/core/fit.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/subsample.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {

namespace {

// What a subset refit yields. When the input was already standardised, x_mean and x_scale stay
// empty and y_scale stays 1.
struct RefitParts {
  Pls1Model model;
  // Filled only when the subset was standardised here.
  Vec x_mean;
  Vec x_scale;
  double y_scale = 1.0;
};

// Picks out the subset's y entries, prepares its weights, and fits k components. Any weight or fit
// error passes through unchanged so callers can classify it.
Result<RefitParts> refit_parts(const MatView& x,
                               const VecView& y,
                               std::span<const std::uint64_t> rows,
                               std::uint64_t k,
                               bool pre_standardized,
                               const std::optional<VecView>& weights) {
  const Vec y_sub = select_entries(y, rows);
  // Unweighted default: no weight vector, with the subset's row count as the second field.
  PreparedWeights prepared{std::nullopt, static_cast<double>(rows.size())};
  if (weights) {
    const Vec w_sub = select_entries(*weights, rows);
    // Weights are prepared again on the subset alone, so a subset can fail here even when the full
    // weights were acceptable.
    auto p = prepare_weights(VecView::of(w_sub), rows.size());
    if (!p) return fail(std::move(p.error()));
    prepared = std::move(*p);
  }
  const std::optional<VecView> w = view_of(prepared.weights);
  // The fit is always told its input is pre-standardised, because the subset is either
  // standardised below or arrived that way.
  const FitOpts opts{
      std::nullopt, /*pre_standardized=*/true, /*strict=*/true, /*sequential=*/false};

  RefitParts out;
  auto fit = [&](const Mat& xs, const Vec& ys) {
    return pls1_fit_model(MatView::of(xs), VecView::of(ys), k, w, opts);
  };
  Result<Pls1Model> model = [&] {
    // Already standardised: the rows are fitted as they are and no moments are recorded.
    if (pre_standardized) return fit(select_rows(x, rows), y_sub);
    // Both the X and y moments use the subset's prepared weights w. They are stored in out before
    // the fit, but out is only returned if the fit succeeds.
    Standardized xs = standardize_rows_weighted(x, rows, w, std::nullopt);
    const Standardized1 ys = standardize1_weighted(VecView::of(y_sub), w);
    out.x_mean = std::move(xs.mean);
    out.x_scale = std::move(xs.scale);
    out.y_scale = ys.scale;
    return fit(xs.xs, ys.ys);
  }();
  if (!model) return fail(std::move(model.error()));
  out.model = std::move(*model);
  return out;
}

}  // namespace

// Consumes draws from stream, so calling it earlier or later than other draws changes every later
// value.
RowSplit draw_subsample(std::uint64_t n, std::uint64_t m, ChaCha8Stream& stream) {
  return random_split(n, m, stream);
}

Result<SubsetRefit> refit_on_rows(const MatView& x,
                                  const VecView& y,
                                  std::span<const std::uint64_t> rows,
                                  std::uint64_t k,
                                  bool pre_standardized,
                                  const std::optional<VecView>& weights) {
  auto parts = refit_parts(x, y, rows, k, pre_standardized, weights);
  if (!parts) return fail(std::move(parts.error()));
  SubsetRefit out;
  out.W = std::move(parts->model.W);
  out.beta = std::move(parts->model.beta);
  // Identity moments (zero means, unit scales, y_scale 1) let callers unscale coefficients and
  // standardise holdout rows the same way in both cases.
  if (pre_standardized) {
    out.x_mean = Vec::Zero(static_cast<Eigen::Index>(x.cols));
    out.x_scale = Vec::Ones(static_cast<Eigen::Index>(x.cols));
    out.y_scale = 1.0;
  } else {
    out.x_mean = std::move(parts->x_mean);
    out.x_scale = std::move(parts->x_scale);
    out.y_scale = parts->y_scale;
  }
  return out;
}

// Same refit as refit_on_rows but keeps only W; the moments and beta are discarded.
Result<Mat> refit_w_on_rows(const MatView& x,
                            const VecView& y,
                            std::span<const std::uint64_t> rows,
                            std::uint64_t k,
                            bool pre_standardized,
                            const std::optional<VecView>& weights) {
  auto parts = refit_parts(x, y, rows, k, pre_standardized, weights);
  if (!parts) return fail(std::move(parts.error()));
  return std::move(parts->model.W);
}

}  // namespace vexlor::core
