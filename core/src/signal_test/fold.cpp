// One split's standardised blocks, the per-fold PLS1 fit with its holdout correlation, and
// the prescaled Pearson correlation. Sums run in index order from -0.0 as written; do not
// reassociate them.

#include "vexlor/core/fold.hpp"

#include <cmath>
#include <string>

#include "linalg/weight_scale.hpp"
#include "signal_test/pearson.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Weights this close to 1 everywhere are no weights at all.
constexpr double kFlatWeights = 1e-12;

// Takes the largest |w_i − 1|. Below 1e-12 the weights are dropped, so later steps take the
// unweighted path; for example, weights within 1e-13 of 1 give nullopt.
std::optional<Vec> flat_to_none(std::optional<Vec> w) {
  if (!w) return w;
  double dev = 0.0;
  for (Eigen::Index i = 0; i < w->size(); ++i) {
    const double d = std::fabs((*w)[i] - 1.0);
    if (d > dev) dev = d;  // NaN never compares greater, so it is ignored
  }
  if (dev < kFlatWeights) return std::nullopt;
  return w;
}

}  // namespace

// Reads column c of a column-major matrix with stride 1, starting c·rows entries in. A column past
// the last one panics.
ResponseAccessor ResponseAccessor::column(const Mat& m, std::size_t c) {
  if (c >= static_cast<std::size_t>(m.cols()))
    panic("ResponseAccessor: column " + std::to_string(c) + " of " + std::to_string(m.cols()));
  return {
      m.data() + static_cast<std::ptrdiff_t>(c) * m.rows(), static_cast<std::size_t>(m.rows()), 1};
}

// A row past len_ panics; otherwise the entry is row·stride_ from the start.
double ResponseAccessor::operator()(std::uint64_t row) const {
  if (row >= len_)
    panic("ResponseAccessor: row " + std::to_string(row) + " of " + std::to_string(len_));
  return data_[static_cast<std::ptrdiff_t>(row) * stride_];
}

// Gathers the weights of the given rows, panicking on a row outside them. A subset whose prescaled
// sum is 0 gives nullopt; otherwise the weights are rescaled to unit mean over the subset.
std::optional<Vec> subset_unit_weights(std::span<const std::uint64_t> rows,
                                       const VecView& weights) {
  Vec v(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= weights.len)
      panic("subset_unit_weights: row " + std::to_string(rows[i]) + " of " +
            std::to_string(weights.len));
    v[static_cast<Eigen::Index>(i)] = weights[rows[i]];
  }
  const VecView vv = VecView::of(v);
  if (detail::weight_sums(vv, detail::weight_prescale(vv)).sum == 0.0) return std::nullopt;
  return unit_mean_weights(vv);
}

FoldWeights fold_weights(const RowSplit& split, const std::optional<VecView>& weights) {
  FoldWeights fw;
  if (!weights) return fw;
  fw.w_train = subset_unit_weights(split.first, *weights);
  fw.w_test = subset_unit_weights(split.rest, *weights);
  // A part whose weights sum to 0 has no observation to fit or to score.
  fw.scorable = fw.w_train.has_value() && fw.w_test.has_value();
  // Flattening comes only after scorable is set: its nullopt means "no weights", which must not
  // read as a part whose weights sum to 0.
  fw.w_train = flat_to_none(std::move(fw.w_train));
  fw.w_test = flat_to_none(std::move(fw.w_test));
  if (fw.w_train) fw.f_train = sqrt_entries(VecView::of(*fw.w_train));
  if (fw.w_test) fw.f_test = sqrt_entries(VecView::of(*fw.w_test));
  return fw;
}

FoldData prepare_fold(const MatView& x,
                      const RowSplit& split,
                      const std::optional<VecView>& weights) {
  FoldWeights fw = fold_weights(split, weights);
  // The test rows are standardised with the training rows' mean and scale, so no statistic of the
  // held-out rows enters their own scaling.
  Standardized train =
      standardize_rows_weighted(x, split.first, view_of(fw.w_train), view_of(fw.f_train));
  FoldData fold;
  fold.x_test = standardize_rows(
      x, split.rest, VecView::of(train.mean), VecView::of(train.scale), view_of(fw.f_test));
  fold.x_train = std::move(train.xs);
  fold.w_train = std::move(fw.w_train);
  fold.w_test = std::move(fw.w_test);
  fold.f_test = std::move(fw.f_test);
  fold.scorable = fw.scorable;
  // The norm is computed once here so that every fit on this fold can reuse it.
  fold.all_finite = fold.x_train.allFinite() && fold.x_test.allFinite();
  fold.x_train_norm = stable_norm(MatView::of(fold.x_train));
  return fold;
}

// The training response is standardised with the training weights, then each entry is multiplied
// by sqrt(w) to match the rows of x_train.
Vec fold_train_response(const FoldData& fold,
                        std::span<const std::uint64_t> rows,
                        const ResponseAccessor& y) {
  Vec raw(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) raw[static_cast<Eigen::Index>(i)] = y(rows[i]);
  Vec ys = standardize1_weighted(VecView::of(raw), view_of(fold.w_train)).ys;
  if (fold.w_train) {
    for (Eigen::Index i = 0; i < ys.size(); ++i) ys[i] = ys[i] * std::sqrt((*fold.w_train)[i]);
  }
  return ys;
}

// The held-out response stays unstandardised, scaled by f_test only. pearson_corr centres it with
// the same factors, so its location and scale drop out.
Vec fold_test_response(const FoldData& fold,
                       std::span<const std::uint64_t> rows,
                       const ResponseAccessor& y) {
  Vec out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    out[ii] = y(rows[i]);
    if (fold.f_test) out[ii] = out[ii] * (*fold.f_test)[ii];
  }
  return out;
}

double fold_holdout_corr(const FoldData& fold,
                         const RowSplit& split,
                         const ResponseAccessor& y,
                         std::uint64_t k,
                         std::optional<std::uint64_t> keep) {
  // Returns 0 when a fold cannot be fitted or scored, including when check_fit_args rejects the
  // arguments.
  if (!fold.all_finite || !fold.scorable) return 0.0;
  const Vec ys = fold_train_response(fold, split.first, y);
  const auto p = static_cast<std::uint64_t>(fold.x_train.cols());
  if (!check_fit_args(p, VecView::of(ys), k, keep)) return 0.0;
  const NipalsFit fit = pls1_nipals_x(MatView::of(fold.x_train),
                                      VecView::of(ys),
                                      k,
                                      keep,
                                      /*sequential=*/false,
                                      fold.x_train_norm);
  const Vec pred = matvec(MatView::of(fold.x_test), VecView::of(fit.coef), Par::Sequential);
  const Vec y_test = fold_test_response(fold, split.rest, y);
  return pearson_corr(VecView::of(pred), VecView::of(y_test), view_of(fold.f_test));
}

double split_holdout_score(const MatView& x,
                           const ResponseAccessor& y,
                           std::uint64_t k,
                           const RowSplit& split,
                           const std::optional<VecView>& weights,
                           std::optional<std::uint64_t> keep) {
  const FoldData fold = prepare_fold(x, split, weights);
  return fold_holdout_corr(fold, split, y, k, keep);
}

namespace detail {

// A vector counts as constant when its centred sum of squares is at most te² times its raw sum of
// squares, with te = 2n·2^-52. For n=100 that is te ≈ 4.4e-14.
bool numerically_constant(const ScaledMoments& m, std::size_t n) {
  const double te = 2.0 * static_cast<double>(n) * 0x1p-52;
  return te * te * m.raw_sum_sq >= m.centered_sum_sq;
}

// With factors f, the mean is Σ f_i·a_i / Σ f_i², the least-squares multiple of f, and the spread
// is Σ (a_i − f_i·mean)². Both are taken on values times prescale, and a factor count unequal to
// a.len panics.
ScaledMoments factored_moments(const VecView& a, const std::optional<VecView>& f) {
  ScaledMoments m = scaled_moments(a.len, a);
  if (!f) return m;
  if (f->len != a.len)
    panic("factored_moments: " + std::to_string(f->len) + " factors for " +
          std::to_string(a.len) + " values");
  double s = -0.0, w = -0.0;
  for (std::size_t i = 0; i < a.len; ++i) {
    s = s + (*f)[i] * (a[i] * m.prescale);
    w = w + (*f)[i] * (*f)[i];
  }
  m.scaled_mean = s / w;
  double h = -0.0;
  for (std::size_t i = 0; i < a.len; ++i) {
    const double d = a[i] * m.prescale - (*f)[i] * m.scaled_mean;
    h = h + d * d;
  }
  m.centered_sum_sq = h;
  return m;
}

double centred_correlation(const VecView& a,
                           const ScaledMoments& ma,
                           const VecView& b,
                           const ScaledMoments& mb,
                           const std::optional<VecView>& f) {
  double s = -0.0;
  for (std::size_t i = 0; i < a.len; ++i) {
    const double fi = f ? (*f)[i] : 1.0;  // 1.0 * mean is exact: the unfactored sum
    s = s + (a[i] * ma.prescale - fi * ma.scaled_mean) * (b[i] * mb.prescale - fi * mb.scaled_mean);
  }
  // Rounding can push the ratio slightly past ±1, so it is clamped to that range.
  const double r = s / std::sqrt(ma.centered_sum_sq * mb.centered_sum_sq);
  if (r < -1.0) return -1.0;
  if (r > 1.0) return 1.0;
  return r;  // NaN stays NaN
}

// The factored bound is 2n+6 and the plain bound is n+2, so n=10 gives 26 and 12.
double centring_rounding(std::size_t n, bool factored) {
  const double nd = static_cast<double>(n);
  return factored ? 2.0 * nd + 6.0 : nd + 2.0;
}

}  // namespace detail

// Returns 0 for empty input or when either side is numerically constant. Both sides are centred
// with the same factors f.
double pearson_corr(const VecView& a, const VecView& b, const std::optional<VecView>& f) {
  const std::size_t n = a.len;
  if (b.len != n)
    panic("pearson_corr: lengths " + std::to_string(n) + " and " + std::to_string(b.len));
  if (n == 0) return 0.0;
  const ScaledMoments ma = detail::factored_moments(a, f);
  const ScaledMoments mb = detail::factored_moments(b, f);
  if (detail::numerically_constant(ma, n) || detail::numerically_constant(mb, n)) return 0.0;
  return detail::centred_correlation(a, ma, b, mb, f);
}

}  // namespace vexlor::core
