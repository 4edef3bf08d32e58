#pragma once
// Choice of the number of PLS1 components: V-fold cross-validation of k = 1..K
// with the selectors r2_se (one standard error) and r2_max (best mean), the
// BIC of the full-data fit, and the summary of fold scores that the search
// over the sparse keep shares.
//
// The cross-validation takes its only random numbers from the stream passed
// in: one shuffle of the rows (exactly what random_permutation draws), on the
// calling thread, before any fold runs; nothing is drawn when the data hold no
// first component. Folds then run in two passes of ordered, memory-budgeted
// parallel batches: a cheap fit on the raw X through the implicit backend,
// and a refit on materialised standardised rows for the folds the first pass
// cannot settle. Results depend on the data and the stream alone, never on
// VEXLOR_NUM_THREADS or VEXLOR_MEMORY_BUDGET. X, y and the weights are read
// through their views and never written.
//
// Sums whose order the results depend on are written by hand and never
// reassociated. A broken invariant (no key, a short row of scores) throws
// Panic.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/rng.hpp"

namespace vexlor::core {

// An ordered map key -> score (k or keep -> mean R², standard error or BIC).
using ScoreMap = std::map<std::uint64_t, double>;

struct CvSummary {
  std::uint64_t chosen = 0;
  ScoreMap mean;            // mean of the finite fold scores; NaN when a key has none
  ScoreMap standard_error;  // of that mean; 0 for one finite score, NaN for none
  bool operator==(const CvSummary&) const = default;
};

// rows: one list of scores per fold, one entry per key in key order; keys:
// ascending, at least one. Non-finite scores are left out. The best key is the
// largest key among those with the highest finite mean; without the one-SE
// flag it is chosen, with it the smallest key whose finite mean reaches
// mean[best] - se[best]. Without any finite mean the first key is chosen.
// Panics on an empty key list or a row shorter than the keys.
CvSummary summarize_cv_scores(std::span<const std::vector<double>> rows,
                              std::span<const std::uint64_t> keys,
                              bool one_se);

struct BicScores {
  std::uint64_t k_star = 0;  // smallest k of least BIC; 0 when no component was fitted
  ScoreMap bic;              // k -> BIC(k) for k = 1..k_used of the full-data fit
  bool operator==(const BicScores&) const = default;
};

// One fit of k_max components on all rows (keep, the unit-mean weights, not
// pre-standardised, not strict) and BIC(k) = k ln(n_eff) + n_eff ln(RSS_k /
// n_eff) of each prefix, RSS_k the (weighted) residual sum of squares of the
// standardised y. A NaN BIC is never chosen; with none below +inf k_star is 1.
// Errors: those of the fit.
Result<BicScores> score_bic(const MatView& x,
                            const VecView& y,
                            std::uint64_t k_max,
                            const std::optional<VecView>& weights,
                            double n_eff,
                            std::optional<std::uint64_t> keep);

// V = max(2, min(n_folds, n - 2)), with n - 2 taken as 0 below n = 2.
std::uint64_t cv_fold_count(std::uint64_t n, std::uint64_t n_folds);

// invalid_argument "cross-validation needs n >= 3 (got n={}): the fold count
// (requested {}, capped at max(2, n - 2) = {}) would make every validation
// fold a single row (leave-one-out)" when V >= n (that is, for n <= 2).
Status check_cv_fold_count(std::uint64_t n, std::uint64_t n_folds, std::uint64_t v);

struct FindKCvOutput {
  std::uint64_t k_star = 0;                // 0 when the full-data fit has no first component
  ScoreMap mean;                           // k -> mean fold R², k = 1..K
  std::optional<ScoreMap> standard_error;  // present exactly when one_se was set
  bool operator==(const FindKCvOutput&) const = default;
};

// Scores k = 1..K, K = max(1, min(k_max, n - V - 2)), by V-fold cross-validated
// R² of the held-out rows (V = cv_fold_count(n, n_folds)) and chooses k with
// the one-SE rule (one_se) or the best mean. Each fold fits K components once
// (with the optional keep) and scores every k up to what the fit produced;
// larger k get NaN in that fold. weights: unit-mean, one per row, or none.
// Errors, in order: the fold-count check; the errors of the full-data
// first-component fit; then the first failing fold's error (fold order).
Result<FindKCvOutput> find_k_cv(const MatView& x,
                                const VecView& y,
                                std::uint64_t k_max,
                                std::uint64_t n_folds,
                                bool one_se,
                                const std::optional<VecView>& weights,
                                std::optional<std::uint64_t> keep,
                                ChaCha8Stream& stream);

}  // namespace vexlor::core
