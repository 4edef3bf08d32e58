#pragma once
// One fold of a cross-validation, from the full data to fold R² values; shared
// by the search over k and the search over keep.
//
// Everything is on the training standardised scale: predictions and the
// held-out y are both in units of the training y's scale about the training
// y's mean, so R² is the same as on y's own scale. X is read through its view
// and never copied whole: a first-pass fit runs on the raw X with a row factor
// that is 0 on the held-out rows, and predictions fold the standardisation
// into the coefficients. Only `materialize_cv_fold` forms standardised copies.
//
// Index and length agreements between these pieces hold by construction; a
// broken one throws Panic.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/nipals.hpp"

namespace vexlor::core::detail {

// Above this mean/scale ratio of a fold's training moments, the implicit
// products lose too much to cancellation: the first pass leaves the fold to
// the refill on materialised rows.
inline constexpr double kCvImplicitRatioLimit = 1000.0;

struct CvFold {
  std::vector<std::uint64_t> train_rows;     // all other folds, in fold order
  std::vector<std::uint64_t> held_out_rows;  // the fold's own rows, in order
  Vec mean;                                  // training column means of X
  Vec scale;                                 // training column scales of X
  double xs_norm = 0.0;  // Frobenius norm of the weighted standardised training rows
  double ratio = 0.0;    // max_j |mean_j| / scale_j, NaN quotients skipped
  Vec ys_train;          // standardised training y
  double y_mean = 0.0;
  double y_scale = 1.0;
  Vec ys_held_out;                      // (y_i - y_mean) / y_scale at the held-out rows
  std::optional<Vec> train_weights;     // unit mean over the training rows
  std::optional<Vec> held_out_weights;  // unit mean over the held-out rows
  // n entries each: sqrt(w_i) (or 1) at the training rows and 0 elsewhere, and
  // that factor times ys_train at the training rows and 0 elsewhere.
  Vec row_factor;
  Vec target;
  // False when the weights of either part are all 0: with no observation to fit or to
  // score, the fold has no R² (NaN), and nothing else of it is filled in.
  bool scorable = true;
};

// Fold f of `folds` prepared from X (n x p), y and the optional unit-mean
// weights of all n rows. A part whose weights sum to 0 leaves the fold
// unscorable. The only error is that of prepare_weights on the training weights.
Result<CvFold> prepare_cv_fold(const MatView& x,
                               const VecView& y,
                               const std::optional<VecView>& weights,
                               std::span<const std::vector<std::uint64_t>> folds,
                               std::size_t f);

// k components (with the optional keep) fitted on the fold's training rows
// through the implicit backend on the raw X, the held-out rows at row factor
// 0. None when the fold's moment ratio is not at most kCvImplicitRatioLimit,
// when the backend cannot decide a component, or when a coefficient is not
// finite: the fold then goes to the refill.
std::optional<NipalsFit> implicit_fold_fit(const MatView& x,
                                           const CvFold& fold,
                                           std::uint64_t k,
                                           std::optional<std::uint64_t> keep);

// The coefficients of the first b components, b = 1..k_used (empty for 0).
std::vector<Vec> coefficients_by_k(const Mat& w, const Mat& p, const Vec& q, std::uint64_t k_used);

// One prediction column (held-out rows, in order) per coefficient vector:
// sum_j ((x_ij - mean_j) / scale_j) coef_j, computed as X_rows B - offsets
// over blocks of about 2 MiB of rows.
std::vector<Vec> held_out_predictions(const CvFold& fold,
                                      const MatView& x,
                                      std::span<const Vec> coefs,
                                      Par par);

// The standardised training rows (weighted moments) and the held-out rows on
// the same means and scales.
struct MaterializedFold {
  Mat xs;
  Mat xh;
};
MaterializedFold materialize_cv_fold(const MatView& x, const CvFold& fold);

// k components (with the optional keep) fitted on the materialised training
// rows with the fold's training weights: pre-standardised, not strict.
Result<Pls1Model> materialized_fold_fit(const MaterializedFold& m,
                                        const CvFold& fold,
                                        std::uint64_t k,
                                        std::optional<std::uint64_t> keep);

// xh coef, sequential.
Vec predict_materialized(const Mat& xh, const Vec& coef);

// Weighted sum of squares of the held-out y about its weighted mean.
double held_out_sst(const CvFold& fold);

// 1 - SSE / SST, or 0 when SST is not positive (NaN included). Not clipped.
double held_out_r2(const CvFold& fold, const Vec& prediction, double sst);

}  // namespace vexlor::core::detail
