#pragma once
// The Gram-form step of split_exact's refit route (route code 3), apart so that its
// acceptance can be tested against the direct fit it stands in for.

#include <cstdint>
#include <optional>

#include "vexlor/core/fold.hpp"
#include "vexlor/core/gram.hpp"

namespace vexlor::core::detail {

// The holdout correlation of one response column from pls1_nipals_gram on the fold's
// training cross-product (gram: gram_p_fit_state of x_train and x_test): 0 when the fit has
// no component or the held-out response is constant within rounding; nullopt when the Gram
// form cannot settle the fit or the spread of its held-out predictions does not clear their
// rounding bound, and the caller then uses fold_holdout_corr.
std::optional<double> gram_holdout_corr(const GramPFitState& gram,
                                        const FoldData& fold,
                                        const RowSplit& split,
                                        const ResponseAccessor& y,
                                        std::uint64_t k,
                                        std::optional<std::uint64_t> keep);

}  // namespace vexlor::core::detail
