// Wrappers of the two-block family: pls3_fit (also plssvd_fit), spls3_fit and
// pls3_transform (also plssvd_transform). Arguments are taken in registry
// order; the values of k, the keeps, max_iter, tol and the weights are judged
// by the core.

#include "vexlor/core/pls3.hpp"

#include <optional>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/pls3_records.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::bind::fns {
namespace {

constexpr std::uint64_t kDefaultMaxIter = 100;
constexpr double kDefaultTol = 1e-8;

BindResult<CallOutput> fit_output(core::Result<core::Pls3Model>&& model) {
  if (!model) return bind_fail(BindError::from_core(std::move(model.error())));
  return CallOutput{{}, Value(build_pls3_result(std::move(*model)))};
}

}  // namespace

BindResult<CallOutput> pls3_fit(CallArgs& args) {
  auto x = take_matrix(args, "X");
  if (!x) return bind_fail(std::move(x.error()));
  auto y = take_block_y(args);
  if (!y) return bind_fail(std::move(y.error()));
  auto k = take_count(args, "k");
  if (!k) return bind_fail(std::move(k.error()));
  auto pre_x = take_bool(args, "pre_standardized_X");
  if (!pre_x) return bind_fail(std::move(pre_x.error()));
  auto pre_y = take_bool(args, "pre_standardized_Y");
  if (!pre_y) return bind_fail(std::move(pre_y.error()));
  auto weights = take_weights(args);
  if (!weights) return bind_fail(std::move(weights.error()));
  if (auto ok = finish_args(args); !ok) return bind_fail(std::move(ok.error()));

  const core::Pls3Opts opts{.max_iter = kDefaultMaxIter,
                            .tol = kDefaultTol,
                            .pre_standardized_x = *pre_x,
                            .pre_standardized_y = *pre_y,
                            .sequential = false};
  return fit_output(core::run_in_pool(
      core::pls3_fit_model, x->view(), y->view(), *k, optional_column(*weights), opts));
}

BindResult<CallOutput> spls3_fit(CallArgs& args) {
  auto x = take_matrix(args, "X");
  if (!x) return bind_fail(std::move(x.error()));
  auto y = take_block_y(args);
  if (!y) return bind_fail(std::move(y.error()));
  auto k = take_count(args, "k");
  if (!k) return bind_fail(std::move(k.error()));
  auto keep_x = take_count(args, "keep_X");
  if (!keep_x) return bind_fail(std::move(keep_x.error()));
  auto keep_y = take_count(args, "keep_Y");
  if (!keep_y) return bind_fail(std::move(keep_y.error()));
  auto pre_x = take_bool(args, "pre_standardized_X");
  if (!pre_x) return bind_fail(std::move(pre_x.error()));
  auto pre_y = take_bool(args, "pre_standardized_Y");
  if (!pre_y) return bind_fail(std::move(pre_y.error()));
  auto max_iter = take_optional_count(args, "max_iter");
  if (!max_iter) return bind_fail(std::move(max_iter.error()));
  auto tol = take_optional_number(args, "tol");
  if (!tol) return bind_fail(std::move(tol.error()));
  auto weights = take_weights(args);
  if (!weights) return bind_fail(std::move(weights.error()));
  if (auto ok = finish_args(args); !ok) return bind_fail(std::move(ok.error()));

  const core::Pls3Opts opts{.max_iter = max_iter->value_or(kDefaultMaxIter),
                            .tol = tol->value_or(kDefaultTol),
                            .pre_standardized_x = *pre_x,
                            .pre_standardized_y = *pre_y,
                            .sequential = false};
  return fit_output(core::run_in_pool(core::spls3_fit_model,
                                      x->view(),
                                      y->view(),
                                      *k,
                                      *keep_x,
                                      *keep_y,
                                      optional_column(*weights),
                                      opts));
}

BindResult<CallOutput> pls3_transform(CallArgs& args) {
  Value model_value = take_raw(args, "model");
  auto x_new = take_optional_matrix(args, "X_new");
  if (!x_new) return bind_fail(std::move(x_new.error()));
  auto y_new = take_optional_matrix(args, "Y_new");
  if (!y_new) return bind_fail(std::move(y_new.error()));
  auto which_name = take_optional_string(args, "which");
  if (!which_name) return bind_fail(std::move(which_name.error()));
  if (auto ok = finish_args(args); !ok) return bind_fail(std::move(ok.error()));

  auto record = check_model_type(std::move(model_value), "PLS3Result", "model");
  if (!record) return bind_fail(std::move(record.error()));
  auto model = read_pls3_model(*record);
  if (!model) return bind_fail(std::move(model.error()));
  auto which = parse_which(*which_name);
  if (!which) return bind_fail(std::move(which.error()));
  // Runs on the calling thread: no pool, no environment variable.
  auto scores = core::pls3_transform_model(
      *model, optional_view(*x_new), optional_view(*y_new), static_cast<core::Pls3Which>(*which));
  if (!scores) return bind_fail(BindError::from_core(std::move(scores.error())));
  return CallOutput{{}, Value(build_pls3_scores(std::move(*scores)))};
}

}  // namespace vexlor::bind::fns
