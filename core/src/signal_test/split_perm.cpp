// The refit route of split_exact (k > 1, or a keep): not built in this version.

#include "vexlor/core/confirmatory.hpp"

namespace vexlor::core {

Result<RouteResult> run_split_perm(std::uint8_t,
                                   const MatView&,
                                   const VecView&,
                                   std::uint64_t,
                                   std::uint64_t,
                                   std::uint64_t,
                                   const std::optional<VecView>&,
                                   std::optional<std::uint64_t>,
                                   ChaCha8Stream&) {
  return fail(CoreError::Internal{
      "test_method='split_exact' with k > 1 or a keep is not available in this version"});
}

}  // namespace vexlor::core
