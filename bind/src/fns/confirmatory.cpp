// Wrappers of the PLS1 confirmatory test and of the split_nb gate diagnostic. Arguments are
// taken in the registry's order (the first failure ends the call); every check of the data
// belongs to the core.

#include "vexlor/core/confirmatory.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/confirmatory_records.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/reroute.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/split_gate.hpp"

namespace vexlor::bind::fns {

// Takes every argument in the fixed order below, checks the test method against its args record,
// fills the core options, runs the core test in the pool, and returns the result record with up to
// three warnings: reroute, p-value bound and constant response.
BindResult<CallOutput> pls1_confirmatory_test(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Floats y, take_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::string test_method, take_optional_string(args, "test_method"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> method_args,
                          take_optional_record(args, "args"));
  VEXLOR_ASSIGN_OR_RETURN(const bool ci, take_bool(args, "ci"));
  VEXLOR_ASSIGN_OR_RETURN(const auto n_boot, take_optional_count(args, "n_boot"));
  VEXLOR_ASSIGN_OR_RETURN(const auto m_rate, take_optional_number(args, "m_rate"));
  VEXLOR_ASSIGN_OR_RETURN(const auto level, take_optional_number(args, "level"));
  VEXLOR_ASSIGN_OR_RETURN(const auto max_failure_rate,
                          take_optional_number(args, "max_failure_rate"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized, take_bool(args, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(const auto seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(const bool verbose, take_bool(args, "verbose"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_ASSIGN_OR_RETURN(const auto max_skip_rate, take_optional_number(args, "max_skip_rate"));
  // It sits after every taker, so any failure it reports comes only once all the named arguments
  // were taken without error.
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // The method options are parsed only after finish_args, so an argument failure is reported
  // before any fault in test_method or its args record.
  VEXLOR_ASSIGN_OR_RETURN(const ConfirmatoryArgs parsed,
                          parse_confirmatory_args(test_method, args_ptr(method_args)));

  // Without ci the subsample options are accepted as taken and never read.
  const core::ConfirmatoryTestOpts dflt;
  // Each option left unset takes the value of a default-constructed core options object, so the
  // defaults live in the core alone: with n_boot absent, opts.n_boot is dflt.n_boot. keep is never
  // set from here.
  const core::ConfirmatoryTestOpts opts{
      .seed = seed,
      .ci = ci,
      .n_boot = n_boot.value_or(dflt.n_boot),
      .m_rate = m_rate.value_or(dflt.m_rate),
      .level = level.value_or(dflt.level),
      .max_failure_rate = max_failure_rate.value_or(dflt.max_failure_rate),
      .keep = std::nullopt,
      .args = core_test_method_args(parsed),
      .max_skip_rate = max_skip_rate.value_or(dflt.max_skip_rate),
      .pre_standardized = pre_standardized,
      .verbose = verbose};
  // x.view() and y.column() point into x and y, or into the memory those borrow, and both stay
  // alive as locals until the run returns.
  const core::ConfirmatoryData data{
      .x = x.view(), .y = y.column(), .k = k, .weights = optional_column(weights)};
  auto outcome = core::run_in_pool(core::run_pls1_confirmatory_test, data, opts, false);
  // A core failure is converted and returned at once, and no warning is built for it.
  if (!outcome) return bind_fail(BindError::from_core(std::move(outcome.error())));

  // All three warnings read *outcome, so they are built before build_confirmatory_test_result
  // moves it. The reroute warning compares the method asked for with the one the outcome reports.
  std::optional<Record> warning = reroute_warning(
      test_method, outcome->test_method, outcome->n_perm, outcome->stable_rank, outcome->n_eff);
  std::optional<Record> bound = pvalue_bound_warning(*outcome);
  std::optional<Record> constant = constant_response_warning(*outcome);
  CallOutput out = CallOutput::with_warning(build_confirmatory_test_result(std::move(*outcome)),
                                            std::move(warning));
  // The bound and constant-response warnings follow the reroute one, in that order, each only when
  // present.
  if (bound) out.warnings.push_back(std::move(*bound));
  if (constant) out.warnings.push_back(std::move(*constant));
  return out;
}

// Takes X and optional weights, runs the gate in the pool, and reports fires, stable_rank and
// n_eff in a typed SplitNbGateResult record.
BindResult<CallOutput> split_nb_gate(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  auto outcome = core::run_in_pool(core::run_split_nb_gate, x.view(), optional_column(weights));
  if (!outcome) return bind_fail(BindError::from_core(std::move(outcome.error())));
  Record r = Record::typed("SplitNbGateResult");
  r.with("fires", Value::boolean(outcome->fires))
      .with("stable_rank", Value::number(outcome->stable_rank))
      .with("n_eff", Value::number(outcome->n_eff));
  return CallOutput{{}, Value(std::move(r))};
}

}  // namespace vexlor::bind::fns
