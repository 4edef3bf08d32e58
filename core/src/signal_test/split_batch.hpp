#pragma once
// One-component holdout correlations of many random splits of the same rows at once, for
// one unweighted response: shared passes over X instead of a standardised copy per split.
//
// X is standardised once on its own column moments (z = (x - g) / s), tile by tile where
// the products consume it. Every split is an affine re-standardisation of z, so one pass
// gives all splits' training sums Z'M, (Z*Z)'M and Z'R (M the training memberships, R the
// response centred on each split's training mean), and a second pass the held-out
// predictions Z C. Each split's correlation is accepted only under the certificate of
// split_k1_replicate on bounds of both routes' rounding (split_batch_bounds.hpp): what the
// two routes do not share must stay 2^31 times below the prediction's spread, so that the
// value is within 1e-9 of the refit's; every other split is returned pending, for the
// caller to refit with fold_holdout_corr. A split's values do not depend on
// the other splits, the thread count or the memory budget.

#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

// One row of one slot per split, in split order, for the response r (prescaled by a power
// of two). nullopt when the shared standardisation cannot serve X: a column whose mean lies
// more than 2^16 of its scale away from zero would lose too many digits to it.
std::optional<std::vector<std::vector<std::optional<double>>>> split_k1_batched(
    const MatView& x, const VecView& r, std::span<const RowSplit> splits);

}  // namespace vexlor::core
