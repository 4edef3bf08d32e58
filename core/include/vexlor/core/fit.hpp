#pragma once
// The PLS1 and sparse PLS1 fit: the one entry through which every PLS1 model
// of the system is fitted.
//
// pls1_fit_model reads X (any strides; row-major and column-major views are
// read in place, never transposed), y and the optional weights; it never
// writes them. Not pre-standardised, X is standardised implicitly (column
// means and scales applied inside each product); an n x p standardised copy is
// formed only for badly centred columns or when the implicit products cannot
// decide a component at their precision.

#include <cstdint>
#include <optional>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

struct FitOpts {
  // Sparse PLS1: every weight vector keeps only its `keep` largest entries in
  // magnitude. nullopt keeps all p.
  std::optional<std::uint64_t> keep;
  // X and y are already centred and scaled: means 0, scales 1, beta = coef,
  // intercept exactly 0.
  bool pre_standardized = false;
  // Fits behind user-facing results: n_eff >= k + 1 is required, and a
  // pre-standardised fit with fewer than k components is an error.
  bool strict = false;
  // Never use the parallel product setting.
  bool sequential = false;
};

struct Pls1Model {
  std::optional<std::uint64_t> keep;
  Mat T;  // n x k_used scores of the standardised (row-scaled) X
  Mat P;  // p x k_used X-loadings
  Mat W;  // p x k_used unit-norm weight vectors
  Vec Q;  // k_used y-loadings
  Vec coef;  // p coefficients on the standardised scale
  Vec beta;  // p coefficients on the scale of the given X and y
  double intercept = 0.0;
  std::uint64_t k_used = 0;
  // Weights of mean 1 over the rows of positive weight (0 elsewhere); nullopt when
  // unweighted.
  std::optional<Vec> weights;
  double n_eff = 0.0;
  bool pre_standardized = false;
};

// Fits k components (fewer when the data are exhausted at the rounding floor;
// an error only for a strict pre-standardised fit). Errors, in check order:
// dimension_mismatch (y length != rows of X, reported before anything else);
// the argument and weight checks (check_fit_args, then check_weights_for_k
// when strict, else prepare_weights), any of which is replaced by
// non_finite_input when X holds NaN or infinity; non_finite_input for
// non-finite data found later; invalid_input for the strict truncation.
// Rows of weight 0 are no observations: the model is that of the other rows
// alone, with scores and weight 0 at the rows left out (their X is still
// checked for non-finite values).
// Runs on the calling thread; products run 8-way parallel on the current pool
// when fit_par says so, with results independent of the thread count.
Result<Pls1Model> pls1_fit_model(const MatView& x, const VecView& y, std::uint64_t k,
                                 const std::optional<VecView>& weights, const FitOpts& opts);

}  // namespace vexlor::core
