#pragma once
// Choice of the sparse keep of a sparse PLS1 model with a fixed number of
// components k: every keep of a doubling grid (1, 2, 4, ... then p) is scored
// by V-fold cross-validated R² of the held-out rows, and the smallest keep
// whose mean lies within one standard error of the best mean is chosen.
//
// find_keep_optimal is the core of spls1_find_keep_optimal. It draws all its
// random numbers from the master stream of the seed (one shuffle of the rows,
// on the calling thread, before any fold runs), runs the folds in ordered,
// memory-budgeted parallel batches like the cross-validation of k, and
// returns the same result for a seed whatever VEXLOR_NUM_THREADS and
// VEXLOR_MEMORY_BUDGET say. With verbose it writes one line to standard error
// (file descriptor 2, one write, from the calling thread) before the sweep;
// nothing else is ever printed. X, y and the weights are only read.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/rng.hpp"

namespace vexlor::core {

struct FindKeepOptimalOpts {
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  std::uint64_t n_folds = 5;          // requested; capped to max(2, min(n_folds, n - 2))
  bool verbose = false;
  bool operator==(const FindKeepOptimalOpts&) const = default;
};

struct FindKeepOptimalOutput {
  std::vector<std::uint64_t> keep_grid;  // empty when no component could be fitted
  std::uint64_t keep_star = 0;           // 0 when no component could be fitted
  std::uint64_t k = 0;
  ScoreMap cv_scores;      // keep -> mean held-out R²
  ScoreMap cv_scores_se;   // keep -> standard error of that mean
  std::uint64_t seed = 0;  // the seed of the master stream actually used
  double n_eff = 0.0;
  bool operator==(const FindKeepOptimalOutput&) const = default;
};

// 1, 2, 4, ... (every power of two below p), then p; [1] for p = 1.
std::vector<std::uint64_t> keep_grid_doubling(std::uint64_t p);

// The cross-validation of keep at fixed k over v folds (v already capped and
// checked) with the unit-mean weights. Each fold fits, for each keep, k
// components on its training rows (first on the raw X, refitted on
// materialised rows when that cannot settle the fit) and scores the held-out
// rows. Returns the one-standard-error summary over the grid, or chosen keep 0
// and empty maps, without drawing, when the full-data fit has no first
// component. Errors: that fit's, then the first failing fold's (fold order,
// then keep order within the fold).
Result<CvSummary> find_keep_cv(const MatView& x,
                               const VecView& y,
                               const std::optional<VecView>& weights,
                               std::uint64_t v,
                               std::span<const std::uint64_t> grid,
                               std::uint64_t k,
                               ChaCha8Stream& stream);

// The check of k against the p columns that find_keep_optimal makes after
// y's length: invalid_argument "k must be >= 1"; k_exceeds_max.
Status check_find_keep_k(std::uint64_t k, std::uint64_t p);

// Errors, in order: dimension_mismatch (y length != rows); check_find_keep_k;
// non_finite_input (X scanned
// before y); the weight checks of check_weights_for_k; no OS entropy; (after
// the verbose line) the fold-count check, failing for n <= 2; then the errors
// of find_keep_cv.
Result<FindKeepOptimalOutput> find_keep_optimal(const MatView& x,
                                                const VecView& y,
                                                std::uint64_t k,
                                                const std::optional<VecView>& weights,
                                                const FindKeepOptimalOpts& opts);

}  // namespace vexlor::core
