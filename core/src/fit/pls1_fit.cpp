// The PLS1 fit driver: checks, weights, standardisation, backend choice,
// truncation and back-transformation.

#include <cmath>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "fit/observations.hpp"
#include "fit/products.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Above this mean/scale ratio the implicit products lose too much to
// cancellation, and the fit works on a materialised Xs instead.
constexpr double kImplicitRatioLimit = 1000.0;

bool all_finite(const Vec& v) { return v.allFinite(); }

// Xs_ij = ((X_ij - m_j) / s_j) * r_i, in the layout the moments were read in,
// filled in parts over rows (row-major) or columns (column-major).
struct Materialized {
  std::variant<Mat, RowMajorMatrix> data;
  MatView view() const {
    if (const Mat* m = std::get_if<Mat>(&data)) return MatView::of(*m);
    const auto& r = std::get<RowMajorMatrix>(data);
    return MatView::row_major(r.data(), static_cast<std::size_t>(r.rows()),
                              static_cast<std::size_t>(r.cols()));
  }
};

Materialized materialize(const MatView& x, const ColumnMoments& mom, const Vec* rs, Par par) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t parts = detail::product_parts(par);
  const auto cell = [&](std::size_t i, std::size_t j) {
    const auto jj = static_cast<Eigen::Index>(j);
    double v = (x(i, j) - mom.mean[jj]) / mom.scale[jj];
    if (rs != nullptr) v = v * (*rs)[static_cast<Eigen::Index>(i)];
    return v;
  };
  if (mom.row_major) {
    if (!x.is_row_major()) panic("the moments were read row-major");
    RowMajorMatrix out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    detail::run_parts(parts, [&](std::size_t a) {
      for (std::size_t i = detail::part_begin(a, n, parts); i < detail::part_begin(a + 1, n, parts); ++i)
        for (std::size_t j = 0; j < p; ++j)
          out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = cell(i, j);
    });
    return {std::move(out)};
  }
  Mat out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  detail::run_parts(parts, [&](std::size_t a) {
    for (std::size_t j = detail::part_begin(a, p, parts); j < detail::part_begin(a + 1, p, parts); ++j)
      for (std::size_t i = 0; i < n; ++i)
        out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = cell(i, j);
  });
  return {std::move(out)};
}

std::string truncation_message(std::uint64_t k_used, std::uint64_t k) {
  return fill_template(
      "pls1_fit(pre_standardized=true) truncated to k_used={} < requested k={}: NIPALS "
      "short-circuited on the {} component (norm < 1e-14, or at the rounding floor relative to "
      "\u2016X\u2016_F\u00b7\u2016y\u2016). Either X or y is exhausted (fewer than k informative "
      "directions: lower k; at k_used=0, y is orthogonal to X up to rounding), or the inputs "
      "violate the pre_standardized scale contract (see `FitOpts::pre_standardized`): re-fit "
      "with `pre_standardized=false` to let vexlor standardize, or rescale your inputs so that "
      "\u2016X\u2016_F \u2265 1e-6.",
      {format_count(k_used), format_count(k), format_count(k_used + 1)});
}

// The fit proper, once every argument and weight is checked. `unit` are the unit-mean weights
// (none when unweighted or uniform); they become the row scales, their square roots, in place,
// and the caller gives the model its weights. `y_copy`, when y views it, becomes the
// standardised y: the fit holds no more vectors of n entries than it needs at once.
Result<Pls1Model> fit_checked(const MatView& x, const VecView& y, Vec* y_copy, std::uint64_t k,
                              std::optional<Vec> unit, double n_eff, const FitOpts& opts);

// The model of the rows of positive weight alone; the rows of weight 0 get scores and
// weights 0 (an unweighted fit of the other rows gives them weight 1). Every row is still
// checked for non-finite values. The rows are found from the weights again where needed
// rather than listed, and the copies are let go as soon as the fit is done with them.
Result<Pls1Model> fit_observations(const MatView& x,
                                   const VecView& y,
                                   std::uint64_t k,
                                   const VecView& weights,
                                   const FitOpts& opts,
                                   std::size_t m) {
  if (auto st = find_non_finite(x); !st) return fail(st.error());
  const std::size_t n = x.rows;
  Result<Pls1Model> model;
  bool uniform = false;
  {
    const detail::RowCopy xc(x, weights, m);
    Vec yc = detail::observed_entries(y, weights, m);
    Vec wc = detail::observed_entries(weights, weights, m);
    const VecView wv = VecView::of(wc);
    Result<PreparedWeights> prepared =
        opts.strict ? check_weights_for_k(wv, m, k) : prepare_weights(wv, m);
    if (!prepared) return fail(prepared.error());
    wc = Vec();
    uniform = !prepared->weights;
    model = fit_checked(xc.view(), VecView::of(yc), &yc, k, std::move(prepared->weights),
                        prepared->n_eff, opts);
    if (!model) return model;
  }
  model->T = detail::spread_observed(model->T, weights, n);
  model->weights = detail::observed_unit_mean(weights, uniform);
  return model;
}

}  // namespace

Result<Pls1Model> pls1_fit_model(const MatView& x, const VecView& y, std::uint64_t k,
                                 const std::optional<VecView>& weights, const FitOpts& opts) {
  const std::size_t n = x.rows, p = x.cols;
  if (y.len != n) return fail(CoreError::DimensionMismatch{n, p, y.len});

  // Argument and weight checks; a non-finite X outranks any of their errors.
  Result<PreparedWeights> prepared = [&]() -> Result<PreparedWeights> {
    if (auto st = check_fit_args(p, y, k, opts.keep); !st) return fail(st.error());
    return opts.strict ? check_weights_for_k(weights, n, k) : prepare_weights(weights, n);
  }();
  if (!prepared) {
    if (auto st = find_non_finite(x); !st) return fail(st.error());
    return fail(prepared.error());
  }

  if (prepared->weights) {
    if (const std::size_t m = detail::positive_count(*weights); m < n) {
      prepared->weights.reset();
      return fit_observations(x, y, k, *weights, opts, m);
    }
  }
  const bool weighted = prepared->weights.has_value();
  auto model = fit_checked(x, y, nullptr, k, std::move(prepared->weights), prepared->n_eff, opts);
  // The unit-mean weights again, as prepare_weights gave them: the fit turned them into
  // their square roots.
  if (model && weighted) model->weights = unit_mean_weights(*weights);
  return model;
}

namespace {

Result<Pls1Model> fit_checked(const MatView& x, const VecView& y, Vec* y_copy, std::uint64_t k,
                              std::optional<Vec> unit, double n_eff, const FitOpts& opts) {
  const std::size_t n = x.rows, p = x.cols;
  const Par par = fit_par(n, p, k, opts.sequential);

  NipalsFit fit;
  double y_mean = 0.0, y_scale = 1.0;
  std::optional<ColumnMoments> mom;
  // The row scales, the square roots of the unit-mean weights, in their place.
  std::optional<Vec> rs;
  const auto take_roots = [&] {
    if (!unit) return;
    rs = std::move(unit);
    for (Eigen::Index i = 0; i < rs->size(); ++i) (*rs)[i] = std::sqrt((*rs)[i]);
  };
  if (!opts.pre_standardized) {
    // The weights the moments of X and y take, formed once for both; y standardised over its
    // copy when it has one.
    std::optional<Vec> moment_weights;
    if (unit) moment_weights = unit_mean_weights(VecView::of(*unit));
    const double* mw = moment_weights ? moment_weights->data() : nullptr;
    mom = column_moments_unit(x, std::nullopt, mw, par);
    Standardized1 ys = standardize1_unit(y, mw, y_copy != nullptr ? std::move(*y_copy) : Vec());
    moment_weights.reset();
    take_roots();
    y_mean = ys.mean;
    y_scale = ys.scale;
    Vec yfit = std::move(ys.ys);
    if (rs) yfit = (yfit.array() * rs->array()).matrix();

    if (!all_finite(mom->mean) || !all_finite(mom->scale)) {
      if (auto st = find_non_finite(x); !st) return fail(st.error());
    }
    double ratio = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      const double q = std::abs(mom->mean[jj]) / mom->scale[jj];
      if (!std::isnan(q) && q > ratio) ratio = q;
    }

    bool done = false;
    if (ratio <= kImplicitRatioLimit) {
      std::optional<VecView> rsv;
      if (rs) rsv = VecView::of(*rs);
      auto implicit = pls1_nipals_implicit(x, VecView::of(yfit), VecView::of(mom->mean),
                                           VecView::of(mom->scale), rsv, k, opts.keep,
                                           opts.sequential, mom->xs_norm, ratio, n);
      if (implicit && all_finite(implicit->coef)) {
        fit = std::move(*implicit);
        done = true;
      }
    }
    if (!done) {
      const Materialized xs = materialize(x, *mom, rs ? &*rs : nullptr, par);
      fit = pls1_nipals_x(xs.view(), VecView::of(yfit), k, opts.keep, opts.sequential,
                          mom->xs_norm);
      if (!all_finite(fit.coef)) {
        if (auto st = find_non_finite(xs.view()); !st) return fail(st.error());
      }
    }
  } else {
    take_roots();
    std::optional<Mat> xw;
    MatView xfit = x;
    Vec yfit;
    if (rs) {
      xw.emplace(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = 0; i < n; ++i)
          (*xw)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
              (*rs)[static_cast<Eigen::Index>(i)] * x(i, j);
      xfit = MatView::of(*xw);
      yfit.resize(static_cast<Eigen::Index>(n));
      for (std::size_t i = 0; i < n; ++i)
        yfit[static_cast<Eigen::Index>(i)] = (*rs)[static_cast<Eigen::Index>(i)] * y[i];
    }
    const VecView yv = rs ? VecView::of(yfit) : y;
    const double total = sum_squares_parts(xfit, par);
    double x_norm;
    if (!std::isfinite(total)) {
      if (auto st = find_non_finite(x); !st) return fail(st.error());
      x_norm = stable_norm(xfit);
    } else {
      x_norm = std::sqrt(total);
    }
    fit = pls1_nipals_x(xfit, yv, k, opts.keep, opts.sequential, x_norm);
    if (!all_finite(fit.coef)) {
      if (auto st = find_non_finite(xfit); !st) return fail(st.error());
    }
  }

  if (opts.pre_standardized && opts.strict && fit.k_used < k) {
    return fail(CoreError::InvalidInput{truncation_message(fit.k_used, k)});
  }

  Pls1Model model;
  model.keep = opts.keep;
  const auto pi = static_cast<Eigen::Index>(p);
  if (opts.pre_standardized) {
    model.beta = fit.coef;
    model.intercept = 0.0;
  } else {
    model.beta.resize(pi);
    double s = -0.0;
    // Left to right from -0.0: the order is part of the result.
    for (Eigen::Index j = 0; j < pi; ++j) {
      model.beta[j] = (fit.coef[j] * y_scale) / mom->scale[j];
      s = s + model.beta[j] * mom->mean[j];
    }
    model.intercept = y_mean - s;
  }
  model.T = std::move(fit.T);
  model.P = std::move(fit.P);
  model.W = std::move(fit.W);
  model.Q = std::move(fit.Q);
  model.coef = std::move(fit.coef);
  model.k_used = fit.k_used;
  model.n_eff = n_eff;
  model.pre_standardized = opts.pre_standardized;
  return model;
}

}  // namespace

}  // namespace vexlor::core
