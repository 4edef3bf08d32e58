/*
 * Standardises an optional X block and an optional Y, either a vector or a matrix, with optional
 * row weights, and returns the standardised data together with the means and scales used. Both
 * public entry points share one template, run. It checks lengths, finiteness and n, then
 * normalises the weights. When detail::positive_weight_rows yields a row list, run recurses on a
 * copy of those rows and reapplies the resulting moments to every original row, padding the
 * weights back to full length with zeros. Otherwise X and Y are standardised directly with the
 * unit-mean weights, and n_eff is recorded.
 */
#include "vexlor/core/preprocess.hpp"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

#include "fit/observations.hpp"
#include "linalg/weight_scale.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// These overloads let run treat a vector Y and a matrix Y alike: the length is the entry count for
// a vector and the row count for a matrix.
std::size_t len_of(const VecView& y) { return y.len; }
std::size_t len_of(const MatView& y) { return y.rows; }

Status non_finite(const VecView& y) { return find_non_finite(y); }
Status non_finite(const MatView& y) { return find_non_finite(y); }

PreprocessYVec standardize_y(const VecView& y, const std::optional<VecView>& w) {
  Standardized1 s = standardize1_weighted(y, w);
  return {std::move(s.ys), s.mean, s.scale};
}
PreprocessYMat standardize_y(const MatView& y, const std::optional<VecView>& w) {
  StandardizedNoNorm s = standardize_weighted(y, w);
  return {std::move(s.xs), std::move(s.mean), std::move(s.scale)};
}

// Every row of y standardised with the mean and scale of `part`, in place of its rows.
void standardize_every_row(const VecView& y, PreprocessYVec& part) {
  // On entry part.ys holds only the selected rows; after the swap it holds all y.len entries,
  // zero-weight rows included.
  Vec ys(static_cast<Eigen::Index>(y.len));
  for (std::size_t i = 0; i < y.len; ++i)
    ys[static_cast<Eigen::Index>(i)] = (y[i] - part.mean) / part.scale;
  part.ys.swap(ys);
}
void standardize_every_row(const MatView& y, PreprocessYMat& part) {
  Mat ys = standardize_with(y, VecView::of(part.mean), VecView::of(part.scale));
  part.ys.swap(ys);
}

template <class YPart, class YView>
Result<PreprocessOutputOf<YPart>> run(const std::optional<MatView>& x,
                                      const std::optional<YView>& y,
                                      const std::optional<VecView>& weights) {
  // The checks run in this order: X and Y lengths, weight length, finiteness, then n. A length
  // mismatch is therefore reported before any non-finite value.
  if (x && y && len_of(*y) != x->rows)
    return fail(CoreError::DimensionMismatch{x->rows, x->cols, len_of(*y)});
  if (weights && ((x && weights->len != x->rows) || (y && weights->len != len_of(*y))))
    return fail(CoreError::InvalidWeights{"length_mismatch"});
  if (x)
    if (auto s = find_non_finite(*x); !s) return fail(s.error());
  if (y)
    if (auto s = non_finite(*y); !s) return fail(s.error());
  // Without X, n is Y's length. With neither block, n is 0 and no error is raised, so weights
  // alone are still normalised.
  const std::size_t n = x ? x->rows : (y ? len_of(*y) : 0);
  if ((x || y) && n == 0)
    return fail(CoreError::InvalidArgument{"insufficient n: need n >= 1 (got n=0)"});
  // Non-finite, negative or all-zero weights fail here, before any rows are selected.
  auto nw = normalize_weights_checked(weights);
  if (!nw) return fail(std::move(nw.error()));
  if (const auto rows = detail::positive_weight_rows(weights)) {
    // Rows of weight 0 are no observations: the moments and weights are those of the other
    // rows alone, and those moments then standardise every row.
    std::optional<detail::RowCopy> xc;
    if (x) xc.emplace(*x, *rows);
    std::optional<Vec> yv;
    std::optional<detail::RowCopy> ym;
    std::optional<YView> yc;
    // yv and ym own the copied rows that the yc view reads during the recursive call, so they must
    // outlive that call.
    if constexpr (std::is_same_v<YView, VecView>) {
      if (y) yc = VecView::of(yv.emplace(select_entries(*y, *rows)));
    } else {
      if (y) yc = ym.emplace(*y, *rows).view();
    }
    const Vec wc = select_entries(*weights, *rows);
    auto part = run<YPart, YView>(xc ? std::optional(xc->view()) : std::nullopt, yc,
                                  VecView::of(wc));
    if (!part) return part;
    if (x) {
      // Uses the original *x rather than the copy, so xs gets all x->rows rows while the mean and
      // scale come from the kept rows only.
      Mat xs = standardize_with(*x, VecView::of(part->x->mean), VecView::of(part->x->scale));
      part->x->xs.swap(xs);
    }
    if (y) standardize_every_row(*y, *part->y);
    // One weight per row: with neither X nor Y there are as many rows as weights.
    part->weights = detail::spread_rows(*part->weights, *rows, weights->len, 0.0);
    return part;
  }

  PreprocessOutputOf<YPart> out;
  std::optional<VecView> wv;
  // With no weights, weights_given stays false and out.weights is never set.
  if (*nw) {
    out.weights_given = true;
    out.n_eff = (*nw)->n_eff;
    wv = VecView::of((*nw)->weights);
  }
  if (x) {
    StandardizedNoNorm s = standardize_weighted(*x, wv);
    out.x = PreprocessX{std::move(s.xs), std::move(s.mean), std::move(s.scale)};
  }
  if (y) out.y = standardize_y(*y, wv);
  if (*nw) out.weights = std::move((*nw)->weights);
  return out;
}

}  // namespace

Result<PreprocessOutput> run_preprocess(const std::optional<MatView>& x,
                                        const std::optional<VecView>& y,
                                        const std::optional<VecView>& weights) {
  return run<PreprocessYVec>(x, y, weights);
}

Result<PreprocessOutputMatrixY> run_preprocess_matrix_y(const std::optional<MatView>& x,
                                                        const std::optional<MatView>& y,
                                                        const std::optional<VecView>& weights) {
  return run<PreprocessYMat>(x, y, weights);
}

Result<std::optional<NormalizedWeights>> normalize_weights_checked(
    const std::optional<VecView>& weights) {
  // An absent weight vector is not an error: an empty optional means the data are unweighted.
  if (!weights) return std::optional<NormalizedWeights>{};
  const VecView& w = *weights;
  for (std::size_t i = 0; i < w.len; ++i) {
    if (!std::isfinite(w[i])) return fail(CoreError::NonFiniteInput{});
    if (w[i] < 0) return fail(CoreError::InvalidWeights{"negative"});
  }
  // Scale-free results; the power-of-two prescale is 1.0 for ordinary weights
  // and keeps the sums finite and normal for extreme ones.
  const double f = detail::weight_prescale(w);
  const detail::WeightSums s = detail::weight_sums(w, f);
  // Both a zero-length vector and an all-zero one such as {0, 0} fail here.
  if (w.len == 0 || s.sum == 0) return fail(CoreError::InvalidWeights{"all_zero"});
  NormalizedWeights out;
  out.weights = unit_mean_weights(w);
  double dev = 0.0;
  for (Eigen::Index i = 0; i < out.weights.size(); ++i) {
    const double d = std::fabs(out.weights(i) - 1.0);
    if (d > dev) dev = d;
  }
  // n_eff is (Σw)²/Σw², and any common factor cancels in the ratio. For weights {1, 1, 2} this
  // gives 16/6 ≈ 2.67. When every unit-mean weight lies within 1e-12 of 1, n_eff is exactly the
  // length instead.
  out.n_eff = dev < 1e-12 ? static_cast<double>(w.len) : s.sum * s.sum / s.sum_sq;
  return std::optional<NormalizedWeights>(std::move(out));
}

}  // namespace vexlor::core
