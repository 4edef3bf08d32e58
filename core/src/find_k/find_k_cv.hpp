#pragma once
// One fold of the cross-validation of k.

#include <cstdint>
#include <optional>
#include <span>

#include "find_k/cv_passes.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// Read-only context shared by the fold tasks.
struct KCvContext {
  MatView x;
  VecView y;
  std::optional<VecView> weights;  // unit-mean over all rows
  const CvFolds* folds = nullptr;
  std::uint64_t k = 0;  // K: every fold fits this many components
  std::optional<std::uint64_t> keep;
};

// Fold f's R² for each requested column c (k = c + 1): NaN for k beyond the
// components its fit produced. First pass: a fit on the raw X through the
// implicit backend, leaving every column pending when the fold's moment ratio
// exceeds 1000, the backend cannot decide a component, or a coefficient is
// not finite. Refill: a fit on the materialised standardised rows, which
// always answers. Errors: the fold preparation's, check_fit_args on the
// fold's training y, and (refill) the fit's.
CvFoldAnswer k_cv_fold(const KCvContext& ctx,
                       std::uint64_t f,
                       std::span<const std::uint64_t> columns,
                       CvPass pass);

}  // namespace vexlor::core::detail
