// Wrapper of spls1_find_keep_optimal and its FindKeepOptimalResult record.

#include <optional>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/find_keep.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::bind::fns {
namespace {

// cv_scores and cv_scores_se are always written as integer-keyed maps here, with no Null case as
// in the k search records. keep_grid is written as an integer vector.
Record build_find_keep_optimal_result(core::FindKeepOptimalOutput&& out) {
  Record record = Record::typed("FindKeepOptimalResult");
  record.with("keep_star", saturating_int(out.keep_star))
      .with("k", saturating_int(out.k))
      .with("cv_scores", intmap_value(out.cv_scores))
      .with("cv_scores_se", intmap_value(out.cv_scores_se))
      .with("keep_grid", intvec_value(out.keep_grid))
      .with("seed", Value::uinteger(out.seed))
      .with("n_eff", Value::number(out.n_eff));
  return record;
}

}  // namespace

// Every argument is taken and finish_args runs before the args record is parsed, so a bad argument
// is reported ahead of a bad args key. Errors from the pool runner and from the core search come
// back through out alike.
BindResult<CallOutput> spls1_find_keep_optimal(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Floats y, take_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> method_args,
                          take_optional_record(args, "args"));
  VEXLOR_ASSIGN_OR_RETURN(const auto seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(const bool verbose, take_bool(args, "verbose"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // n_folds is not range-checked here; the core caps it.
  VEXLOR_ASSIGN_OR_RETURN(const FindKeepOptimalOpts opts,
                          parse_keep_optimal_args(args_ptr(method_args), seed, verbose));
  auto out = core::run_in_pool(
      core::find_keep_optimal, x.view(), y.column(), k, optional_column(weights), opts);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  // Unlike the k searches, this call attaches no rerouting warning; only the record is returned.
  return CallOutput{{}, Value(build_find_keep_optimal_result(std::move(*out)))};
}

}  // namespace vexlor::bind::fns
