#pragma once
// The summary half of the subsample intervals: from the replicate outcomes to the rate
// tests and the intervals. Split from the replicates so that it can be checked on outcomes
// chosen by hand.

#include <cstdint>
#include <span>

#include "vexlor/core/subsample.hpp"

namespace vexlor::core::detail {

// outcomes: one per replicate, in replicate order (opts.n_boot of them); n, p, m: rows,
// columns and subsample size; beta_obs and leverage_obs at least p entries (else Panic).
Result<SubsampleCiOutput> summarize_subsample(std::span<const ReplicateOutcome> outcomes,
                                              std::uint64_t n,
                                              std::uint64_t p,
                                              std::uint64_t m,
                                              const VecView& beta_obs,
                                              const VecView& leverage_obs,
                                              const SubsampleCiOpts& opts);

}  // namespace vexlor::core::detail
