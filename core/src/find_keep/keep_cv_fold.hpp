#pragma once
// One fold of the cross-validation of keep.

#include <cstdint>
#include <optional>
#include <span>

#include "find_k/cv_passes.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// Read-only context shared by the fold tasks.
struct KeepCvContext {
  MatView x;
  VecView y;
  std::optional<VecView> weights;  // unit-mean over all rows
  const CvFolds* folds = nullptr;
  std::uint64_t k = 0;
  std::span<const std::uint64_t> grid;  // column c belongs to keep grid[c]
};

// Fold f's R² for the keep of each requested column, keeps one after another.
// First pass: a fit on the raw X through the implicit backend; a keep stays
// pending when the fold's moment ratio is not at most 1000, the backend cannot
// decide a component, or a coefficient or a prediction is not finite.
// Refill: fits on the fold's materialised rows (made once, at the first keep
// that needs them), which always answer. The first error stops the fold:
// check_fit_args, the fold preparation's, the refit's.
CvFoldAnswer keep_cv_fold(const KeepCvContext& ctx,
                          std::uint64_t f,
                          std::span<const std::uint64_t> columns,
                          CvPass pass);

}  // namespace vexlor::core::detail
