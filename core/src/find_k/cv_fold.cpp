// Fold preparation, predictions and held-out R² of the cross-validations.

#include "find_k/cv_fold.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "linalg/eigen_view.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core::detail {
namespace {

// Above this many elements of training data the moments run 8-way parallel.
constexpr std::uint64_t kParallelMomentsElements = 1'000'000;

// Sum of w_i * v_i (w_i = 1 without weights), left to right from -0.0: the
// order is part of the result.
template <class Term>
double weighted_sum(const std::optional<Vec>& w, Eigen::Index m, Term term) {
  double s = -0.0;
  // Without weights, every term counts with weight 1.0.
  for (Eigen::Index i = 0; i < m; ++i) s = s + (w ? (*w)[i] : 1.0) * term(i);
  return s;
}

}  // namespace

// Builds the fold from the index lists: training rows and held-out rows, X moments and the
// implicit-fit inputs taken from the training rows only, and the y standardisation.
Result<CvFold> prepare_cv_fold(const MatView& x,
                               const VecView& y,
                               const std::optional<VecView>& weights,
                               std::span<const std::vector<std::uint64_t>> folds,
                               std::size_t f) {
  // f must be below folds.size(); any other value throws Panic.
  if (f >= folds.size()) {
    panic("prepare_cv_fold: fold " + std::to_string(f) + " of " + std::to_string(folds.size()));
  }
  const std::size_t n = x.rows, p = x.cols;
  CvFold out;
  // Training rows follow fold order: with folds {0,3}, {1,4}, {2} and f=1, train is {0,3,2} and
  // the held-out rows are {1,4}.
  for (std::size_t g = 0; g < folds.size(); ++g) {
    if (g != f) out.train_rows.insert(out.train_rows.end(), folds[g].begin(), folds[g].end());
  }
  out.held_out_rows = folds[f];
  const std::size_t nt = out.train_rows.size();

  // Without weights, both weight optionals stay empty and the fold is scored unweighted.
  if (weights) {
    out.train_weights = subset_unit_weights(out.train_rows, *weights);
    out.held_out_weights = subset_unit_weights(out.held_out_rows, *weights);
    // A part whose weights sum to 0 holds no observation.
    if (!out.train_weights || !out.held_out_weights) {
      // An unscorable fold returns here, so its moments, y values, factors and targets stay
      // default and empty.
      out.scorable = false;
      return out;
    }
  }
  const std::optional<VecView> tw = view_of(out.train_weights);

  // For example, 2000 training rows times 500 columns is 1,000,000 elements, which runs in
  // parallel. sat_mul keeps a huge product from wrapping below the threshold.
  const Par par = sat_mul(nt, p) >= kParallelMomentsElements ? Par::Parallel : Par::Sequential;
  ColumnMoments mom = column_moments(x, RowList(out.train_rows), tw, par);
  out.mean = std::move(mom.mean);
  out.scale = std::move(mom.scale);
  out.xs_norm = mom.xs_norm;
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    // With mean 0 and scale 0 the quotient is NaN and is skipped. A nonzero mean over a zero scale
    // gives inf, which is kept and makes implicit_fold_fit decline the fold.
    const double q = std::abs(out.mean[jj]) / out.scale[jj];
    if (!std::isnan(q) && q > out.ratio) out.ratio = q;
  }

  const Vec y_train = select_entries(y, out.train_rows);
  Standardized1 ys = standardize1_weighted(VecView::of(y_train), tw);
  out.ys_train = std::move(ys.ys);
  out.y_mean = ys.mean;
  out.y_scale = ys.scale;
  // The held-out y uses the training mean and scale, so predictions and targets share one scale.
  out.ys_held_out.resize(static_cast<Eigen::Index>(out.held_out_rows.size()));
  for (std::size_t i = 0; i < out.held_out_rows.size(); ++i) {
    out.ys_held_out[static_cast<Eigen::Index>(i)] =
        (y[out.held_out_rows[i]] - out.y_mean) / out.y_scale;
  }

  // This is the only error this function returns; it is passed on unchanged.
  auto prepared = prepare_weights(tw, nt);
  if (!prepared) return fail(std::move(prepared.error()));
  // Without prepared weights, every training row gets factor 1.
  const std::optional<Vec> factors =
      prepared->weights ? std::optional(sqrt_entries(VecView::of(*prepared->weights)))
                        : std::nullopt;
  // Both vectors are n long and start at zero, so held-out rows, and rows in no fold, carry factor
  // 0 and target 0 and add nothing to the implicit fit.
  out.row_factor = Vec::Zero(static_cast<Eigen::Index>(n));
  out.target = Vec::Zero(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < nt; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    const auto r = static_cast<Eigen::Index>(out.train_rows[i]);
    const double factor = factors ? (*factors)[ii] : 1.0;
    out.row_factor[r] = factor;
    out.target[r] = factor * out.ys_train[ii];
  }
  return out;
}

std::optional<NipalsFit> implicit_fold_fit(const MatView& x,
                                           const CvFold& fold,
                                           std::uint64_t k,
                                           std::optional<std::uint64_t> keep) {
  // The test is written as a negation of "at most the limit", so any larger ratio, an infinite one
  // included, sends the fold to the refill.
  if (!(fold.ratio <= kCvImplicitRatioLimit)) return std::nullopt;
  // The floor sees the training rows only: their count and their norm, as the
  // refit on the materialised rows does.
  auto fit = pls1_nipals_implicit(x,
                                  VecView::of(fold.target),
                                  VecView::of(fold.mean),
                                  VecView::of(fold.scale),
                                  VecView::of(fold.row_factor),
                                  k,
                                  keep,
                                  /*sequential=*/false,
                                  fold.xs_norm,
                                  fold.ratio,
                                  fold.train_rows.size());
  // A failed fit or any non-finite coefficient also sends the fold to the refill on materialised
  // rows.
  if (!fit || !fit->coef.allFinite()) return std::nullopt;
  return fit;
}

std::vector<Vec> coefficients_by_k(const Mat& w, const Mat& p, const Vec& q, std::uint64_t k_used) {
  std::vector<Vec> out;
  out.reserve(static_cast<std::size_t>(k_used));
  for (std::uint64_t b = 1; b <= k_used; ++b) {
    out.push_back(pls1_coefficients(w, p, q, b, Par::Sequential));
  }
  return out;
}

std::vector<Vec> held_out_predictions(const CvFold& fold,
                                      const MatView& x,
                                      std::span<const Vec> coefs,
                                      Par par) {
  const std::size_t p = x.cols, m = fold.held_out_rows.size();
  const auto pi = static_cast<Eigen::Index>(p);
  const auto kk = static_cast<Eigen::Index>(coefs.size());
  // An unscorable fold has empty moments, so calling this function on one throws here.
  if (fold.mean.size() != pi || fold.scale.size() != pi) {
    panic("held_out_predictions: the fold's moments do not match the columns of X");
  }
  std::vector<Vec> out;
  if (coefs.empty()) return out;

  // The standardisation folded into the coefficients: B_jb = coef_bj / s_j,
  // o_b = sum_j m_j B_jb (left to right from -0.0, not reassociated).
  Mat b(pi, kk);
  Vec offsets(kk);
  // A worked case with one column: mean 2, scale 4 and coef 8 give B=2 and o=4. Then x=6 gives
  // 12-4=8, which equals (6-2)/4*8.
  for (Eigen::Index c = 0; c < kk; ++c) {
    const Vec& coef = coefs[static_cast<std::size_t>(c)];
    if (coef.size() != pi) panic("held_out_predictions: a coefficient vector of another length");
    double o = -0.0;
    for (Eigen::Index j = 0; j < pi; ++j) {
      b(j, c) = coef[j] / fold.scale[j];
      o = o + fold.mean[j] * b(j, c);
    }
    offsets[c] = o;
  }
  // Each column holds m entries and is filled block by block below. With m=0 the loop is skipped
  // and every column stays empty.
  out.assign(coefs.size(), Vec(static_cast<Eigen::Index>(m)));

  const std::size_t block = static_cast<std::size_t>(cv_row_block(p));
  // The buffer holds at most one block, and taking the minimum with m keeps small folds from
  // allocating a full block.
  std::vector<double> rows_buf(std::min(block, m) * p);
  for (std::size_t start = 0; start < m; start += block) {
    const std::size_t len = std::min(block, m - start);
    // The block is gathered in X's own layout, so a row-major X is read by rows.
    MatView chunk;
    if (x.is_row_major()) {
      for (std::size_t i = 0; i < len; ++i) {
        std::copy_n(elem_ptr(x, fold.held_out_rows[start + i], 0), p, rows_buf.data() + i * p);
      }
      chunk = MatView::row_major(rows_buf.data(), len, p);
    } else {
      // For column-major X, the buffer is filled column by column as a len x p column-major block.
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t i = 0; i < len; ++i) {
          rows_buf[i + j * len] = x(fold.held_out_rows[start + i], j);
        }
      }
      chunk = MatView::col_major(rows_buf.data(), len, p);
    }
    // One product yields every coefficient vector's predictions for the whole block.
    const Mat prod = matmul(chunk, MatView::of(b), par);
    for (Eigen::Index c = 0; c < kk; ++c) {
      Vec& pred = out[static_cast<std::size_t>(c)];
      for (std::size_t i = 0; i < len; ++i) {
        pred[static_cast<Eigen::Index>(start + i)] =
            prod(static_cast<Eigen::Index>(i), c) - offsets[c];
      }
    }
  }
  return out;
}

MaterializedFold materialize_cv_fold(const MatView& x, const CvFold& fold) {
  // The training rows use weighted moments. The held-out rows reuse those same means and scales,
  // matching the implicit path's scale.
  Standardized s =
      standardize_rows_weighted(x, fold.train_rows, view_of(fold.train_weights), std::nullopt);
  Mat xh = standardize_rows(
      x, fold.held_out_rows, VecView::of(s.mean), VecView::of(s.scale), std::nullopt);
  return {std::move(s.xs), std::move(xh)};
}

Result<Pls1Model> materialized_fold_fit(const MaterializedFold& m,
                                        const CvFold& fold,
                                        std::uint64_t k,
                                        std::optional<std::uint64_t> keep) {
  const FitOpts opts{.keep = keep, .pre_standardized = true, .strict = false, .sequential = false};
  // Both xs and ys_train are already standardised, which is why the fit is marked
  // pre-standardised.
  return pls1_fit_model(
      MatView::of(m.xs), VecView::of(fold.ys_train), k, view_of(fold.train_weights), opts);
}

Vec predict_materialized(const Mat& xh, const Vec& coef) {
  return matvec(MatView::of(xh), VecView::of(coef), Par::Sequential);
}

double held_out_sst(const CvFold& fold) {
  const Vec& ys = fold.ys_held_out;
  const Eigen::Index m = ys.size();
  // Dividing by m gives the weighted mean, because the held-out weights have unit mean and so sum
  // to m. With m=0 this is NaN, the sum below is -0.0, and held_out_r2 then returns 0.
  const double mean =
      weighted_sum(fold.held_out_weights, m, [&](Eigen::Index i) { return ys[i]; }) /
      static_cast<double>(m);
  return weighted_sum(fold.held_out_weights, m, [&](Eigen::Index i) {
    const double d = ys[i] - mean;
    return d * d;
  });
}

double held_out_r2(const CvFold& fold, const Vec& prediction, double sst) {
  const Vec& ys = fold.ys_held_out;
  if (prediction.size() != ys.size()) panic("held_out_r2: one prediction per held-out row");
  const double sse = weighted_sum(fold.held_out_weights, ys.size(), [&](Eigen::Index i) {
    const double d = prediction[i] - ys[i];
    return d * d;
  });
  // Zero, negative and NaN SST all give 0. Otherwise the result can be negative: SSE 3 over SST 2
  // gives -0.5.
  if (!(sst > 0.0)) return 0.0;
  return 1.0 - sse / sst;
}

}  // namespace vexlor::core::detail
