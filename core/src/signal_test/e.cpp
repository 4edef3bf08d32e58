// The e route: not built in this version.

#include "vexlor/core/confirmatory.hpp"

namespace vexlor::core {

Result<RouteResult> run_e_test(const MatView&,
                               const VecView&,
                               std::uint64_t,
                               const std::optional<VecView>&,
                               std::optional<std::uint64_t>,
                               ChaCha8Stream&) {
  return fail(CoreError::Internal{"test_method='e' is not available in this version"});
}

}  // namespace vexlor::core
