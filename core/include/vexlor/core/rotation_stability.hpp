#pragma once
// Rotation stability of PLS1 weight loadings: how much of the subsample-to-
// subsample variation of W is left after a varimax rotation.
//
// run_rotation_stability fits PLS1 with k components on all rows, rotates its
// W by varimax, then refits on n_boot random subsamples of m = ceil(n^m_rate)
// rows. Each replicate's W is matched to the full-data W up to the order and
// signs of its columns and its squared deviations are taken per axis; it is
// then turned onto the full-data W (orthogonal Procrustes), rotated the same
// way, matched to the rotated full-data W, and the deviations taken again. The
// summary reports the mean deviations before and after rotation, their ratio
// with a percentile bootstrap band, and the same per axis.
//
// Contract: X, y, L and the weights are read through their views and never
// written. The master stream gives n_boot sub-seeds, then one seed for the
// bootstrap; replicate i draws only from its own stream and writes only its own
// slot, and the summary reads the replicates in order, so a seeded result has
// the same bits for every thread count and memory budget. A replicate that
// fails (a refit short of k components, a rotation refused) counts as not
// finite; too many of those fail the call with resampling_degenerate.

#include <cstdint>
#include <optional>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/stats.hpp"
#include "vexlor/core/varimax.hpp"

namespace vexlor::core {

struct RotationStabilityOpts {
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  std::uint64_t n_boot = 1000;        // subsample replicates, at least 100
  double m_rate = 0.7;                // m = ceil(n^m_rate), 0.5 < m_rate < 0.95
  double level = 0.95;                // of every band, 0.5 <= level <= 0.99
  double max_skip_rate = 0.01;        // tolerated share of failed replicates; not range-checked
  bool pre_standardized = false;      // X and y are used as given by every fit
  bool verbose = false;               // accepted; prints nothing
};

struct RotationStabilityOutput {
  std::uint64_t n_boot = 0;
  std::uint64_t m = 0;
  double m_rate = 0.0;
  double level = 0.0;
  std::uint64_t seed = 0;  // the seed used
  // Rotated over unrotated total deviation, with its bootstrap band.
  IntervalSummary variance_ratio;
  std::vector<IntervalSummary> variance_ratio_per_axis;  // k, in axis order
  double variance_unrot = 0.0;
  double variance_rot = 0.0;
  Vec variance_unrot_per_axis;  // k mean squared deviations before rotation
  Vec variance_rot_per_axis;    // k after rotation
  // No unrotated deviation at all, or one in more than 5 % of the bootstrap
  // resamples: the ratio then says little.
  bool degenerate_baseline = false;
  std::uint64_t n_boot_finite = 0;
  double n_eff = 0.0;  // of the observation weights; n when unweighted
};

// The checks of k against X's p columns, of L's columns (none without L)
// against k and of the options, in this order: invalid_argument "k must be
// >= 1"; k_exceeds_max; invalid_argument for k = 1 and for k > 7;
// shape_mismatch "L.ncols={} but k={}"; the range checks of m_rate, level and
// n_boot. A front end may make them before it copies the data.
Status check_rotation_stability_args(std::uint64_t k,
                                     std::uint64_t p,
                                     std::optional<std::uint64_t> l_cols,
                                     const RotationStabilityOpts& opts);

// n_boot's tables (count_tables.hpp): a sub-seed and the two deviations of k entries per
// replicate. A front end may check them before it copies the data.
Status check_rotation_stability_tables(std::uint64_t n_boot, std::uint64_t k);

// Errors, in this order: dimension_mismatch (y's length); those of
// check_rotation_stability_args; non_finite_input for X, then y; the weight
// checks; check_rotation_stability_tables (before any fit or draw); internal when no seed is
// given and no entropy is available; the
// full-data fit's error, and invalid_input when it stops short of k
// components; the baseline rotation's error; invalid_argument when m >= n or
// m < k + 2; resampling_degenerate.
// Runs on the calling thread with the replicates in ordered parallel batches
// sized by the memory budget.
Result<RotationStabilityOutput> run_rotation_stability(const MatView& x,
                                                       const VecView& y,
                                                       std::uint64_t k,
                                                       const std::optional<MatView>& l,
                                                       const std::optional<VecView>& weights,
                                                       const RotationOpts& rotation,
                                                       const RotationStabilityOpts& opts);

}  // namespace vexlor::core
