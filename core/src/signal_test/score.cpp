// The score route: not built in this version.

#include "vexlor/core/confirmatory.hpp"

namespace vexlor::core {

Result<RouteResult> run_score_test(const MatView&,
                                   const VecView&,
                                   const std::optional<VecView>&,
                                   bool) {
  return fail(CoreError::Internal{"test_method='score' is not available in this version"});
}

}  // namespace vexlor::core
