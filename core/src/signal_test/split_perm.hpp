#pragma once
// The Gram-form step of split_exact's refit route (route code 3), apart so that its
// acceptance can be tested against the direct fit it stands in for.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/fold.hpp"
#include "vexlor/core/gram.hpp"

namespace vexlor::core::detail {

// The holdout correlations of materialised response columns (n entries each, full-data row
// order) from pls1_nipals_gram_from_cross on the fold's training cross-product (gram:
// gram_p_fit_state of x_train and x_test). Per column: 0 when the fit has no component or
// the held-out response is constant within rounding; nullopt when the Gram form cannot
// settle the fit or the spread of its held-out predictions does not clear their rounding
// bound, and the caller then uses fold_holdout_corr; otherwise the prescaled Pearson
// correlation. X'y and the predictions of all the columns come from one pass over each
// block, by kernels in which a column's entries have the same bits whatever columns share
// the call.
std::vector<std::optional<double>> gram_holdout_correlations(const GramPFitState& gram,
                                                             const FoldData& fold,
                                                             const RowSplit& split,
                                                             std::span<const Vec> columns,
                                                             std::uint64_t k,
                                                             std::optional<std::uint64_t> keep);

}  // namespace vexlor::core::detail
