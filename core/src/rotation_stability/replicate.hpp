#pragma once
// The pieces of the rotation stability: one replicate with its byte estimate,
// the orthogonal Procrustes step, and the summary of the replicates. Split from
// the driver so that each can be checked on inputs chosen by hand.

#include <cstdint>
#include <optional>
#include <span>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/rotation_stability.hpp"
#include "vexlor/core/varimax.hpp"

namespace vexlor::core::detail {

// Per axis (column of the full-data W), the squared distance of the matched
// replicate column before and after rotation. A failed replicate holds k NaN
// in each.
struct RotationDeviations {
  Vec dev_unrot;
  Vec dev_rot;
};

// What every replicate reads and nobody writes.
struct RotationReplicateInputs {
  MatView x{};
  VecView y{};
  std::uint64_t k = 0;
  std::uint64_t m = 0;
  bool pre_standardized = false;
  std::optional<VecView> weights{};  // unit-mean, or none
  MatView w_full{};                  // p x k, the full-data W
  MatView w_rot_full{};              // p x k, its varimax rotation
  RotationOpts rotation{};
  std::optional<MatView> l{};
};

// A subsample of m rows drawn from `stream`, its refit, the match to the
// full-data W (after the Procrustes turn onto it when L is given), the
// Procrustes turn, varimax, and the match to the rotated full-data W. The refit's and the rotation's errors are returned; a
// matcher error becomes non_finite_input (non-finite entries) or internal
// "procrustes alignment failed: {}".
Result<RotationDeviations> rotation_stability_replicate(const RotationReplicateInputs& in,
                                                        ChaCha8Stream& stream);

// Replicate i on its own stream from seeds[i] (i beyond seeds panics); an error
// becomes k NaN in both vectors.
RotationDeviations rotation_stability_replicate_task(const RotationReplicateInputs& in,
                                                     std::uint64_t i,
                                                     std::span<const std::uint64_t> seeds);

// Working memory of one replicate of m rows: its subsample of X (twice with
// weights, for the weighted copy) and the refit's model. Saturating.
std::uint64_t replicate_bytes_for(std::uint64_t m,
                                  std::uint64_t p,
                                  std::uint64_t k,
                                  bool weighted);

// Q = U V' from the SVD U S V' of A'B (A and B p x k): the orthogonal k x k
// matrix that turns A closest to B. A k x k NaN matrix when the decomposition
// fails.
Mat procrustes_rotation(const MatView& a, const MatView& b);

// Everything the summary needs besides the replicates.
struct RotationSummaryInputs {
  std::uint64_t k = 0;
  std::uint64_t n_boot = 0;
  std::uint64_t m = 0;
  double m_rate = 0.0;
  double level = 0.0;
  std::uint64_t seed = 0;
  std::uint64_t bootstrap_seed = 0;
  double n_eff = 0.0;
  double max_skip_rate = 0.0;
};

// Replicates in replicate order, each with k entries in both vectors (fewer
// panics). resampling_degenerate when none is finite or the share of the
// others exceeds max_skip_rate.
Result<RotationStabilityOutput> summarize_rotation_stability(
    std::span<const RotationDeviations> replicates, const RotationSummaryInputs& in);

}  // namespace vexlor::core::detail
