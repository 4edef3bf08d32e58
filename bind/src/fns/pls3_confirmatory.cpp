// Wrapper of the two-block confirmatory test. Arguments are taken in the registry's order
// (the first failure ends the call); every check of the data belongs to the core.

#include "vexlor/core/pls3_confirmatory.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/confirmatory_records.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/reroute.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::bind::fns {

// Each argument is read into a local const before any work starts. keep_X and keep_Y are not taken
// here, and opts below sets them to nullopt.
BindResult<CallOutput> pls3_confirmatory_test(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Matrix y, take_block_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::string test_method, take_optional_string(args, "test_method"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> method_args,
                          take_optional_record(args, "args"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized_x, take_bool(args, "pre_standardized_X"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized_y, take_bool(args, "pre_standardized_Y"));
  VEXLOR_ASSIGN_OR_RETURN(const auto seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(const bool verbose, take_bool(args, "verbose"));
  // finish_args runs after the last taker and before any parsing, so its error is reported ahead
  // of an invalid test_method or args record.
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // test_method and its args record are judged together, only after every argument is taken. A
  // failure here returns before the core runs.
  VEXLOR_ASSIGN_OR_RETURN(const ConfirmatoryArgs parsed,
                          parse_pls3_confirmatory_args(test_method, args_ptr(method_args)));

  // No keep, and the core's defaults for the sparse steps of the splits.
  const core::Pls3ConfirmatoryOpts opts{.keep_x = std::nullopt,
                                        .keep_y = std::nullopt,
                                        .seed = seed,
                                        .args = core_test_method_args(parsed),
                                        .pre_standardized_x = pre_standardized_x,
                                        .pre_standardized_y = pre_standardized_y,
                                        .verbose = verbose};
  // run_in_pool runs the core test on views of x and y, which stay alive in this frame until the
  // call returns. A core error becomes a BindError, and no warning is built.
  auto outcome = core::run_in_pool(core::run_pls3_confirmatory_test, x.view(), y.view(), k, opts);
  if (!outcome) return bind_fail(BindError::from_core(std::move(outcome.error())));

  // The warning compares the method that was asked for with the one the outcome reports, along
  // with its n_perm, stable_rank and n_eff. It reads outcome before outcome is moved below.
  std::optional<Record> warning = reroute_warning(
      test_method, outcome->test_method, outcome->n_perm, outcome->stable_rank, outcome->n_eff);
  return CallOutput::with_warning(build_confirmatory_test_result(std::move(*outcome)),
                                  std::move(warning));
}

}  // namespace vexlor::bind::fns
