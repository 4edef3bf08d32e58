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

BindResult<CallOutput> spls1_find_keep_optimal(CallArgs& args) {
  auto x = take_matrix(args, "X");
  if (!x) return bind_fail(std::move(x.error()));
  auto y = take_y(args);
  if (!y) return bind_fail(std::move(y.error()));
  auto k = take_count(args, "k");
  if (!k) return bind_fail(std::move(k.error()));
  auto method_args = take_optional_record(args, "args");
  if (!method_args) return bind_fail(std::move(method_args.error()));
  auto seed = take_seed(args);
  if (!seed) return bind_fail(std::move(seed.error()));
  auto verbose = take_bool(args, "verbose");
  if (!verbose) return bind_fail(std::move(verbose.error()));
  auto weights = take_weights(args);
  if (!weights) return bind_fail(std::move(weights.error()));
  if (auto ok = finish_args(args); !ok) return bind_fail(std::move(ok.error()));

  // n_folds is not range-checked here; the core caps it.
  auto opts = parse_keep_optimal_args(args_ptr(*method_args), *seed, *verbose);
  if (!opts) return bind_fail(std::move(opts.error()));

  std::optional<core::VecView> w;
  if (*weights) w = (*weights)->column();
  auto out = core::run_in_pool(core::find_keep_optimal, x->view(), y->column(), *k, w, *opts);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  return CallOutput{{}, Value(build_find_keep_optimal_result(std::move(*out)))};
}

}  // namespace vexlor::bind::fns
