// Wrappers of the permutation null of the PLS1 coefficients and of
// pls1_perm_alpha, with their result records.

#include "fns/perm_null.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::bind::fns {

// Moves every array of the outcome into a PermNullResult record, so the outcome is left spent. The
// column count p is read from the table's row count, and the table's buffer is then read as n_perm
// rows of p values each.
Record build_perm_null_result(core::PermNullOutcome&& outcome) {
  // Null stays in place when the outcome carries no table, so beta_perm_matrix is present in the
  // record either way.
  Value matrix = Value::null();
  if (outcome.perm_table) {
    const auto p = static_cast<std::uint64_t>(outcome.perm_table->rows());
    // Buffer::take hands the table's storage to the Matrix, so a large n_perm by p table is not
    // duplicated.
    matrix = Value(Matrix::row_major(outcome.n_perm, p, Buffer::take(std::move(*outcome.perm_table))));
  }
  Record r = Record::typed("PermNullResult");
  // The chain fixes the field order of the record, and the counts pass through saturating_int.
  r.with("n_perm", saturating_int(outcome.n_perm))
      .with("k", saturating_int(outcome.k))
      .with("seed", Value::uinteger(outcome.seed))
      .with("beta_ref", vector_value(std::move(outcome.beta_ref)))
      .with("beta_perm_mean", vector_value(std::move(outcome.beta_perm_mean)))
      .with("beta_perm_sd", vector_value(std::move(outcome.beta_perm_sd)))
      .with("beta_perm_z", vector_value(std::move(outcome.beta_perm_z)))
      .with("beta_perm_matrix", std::move(matrix))
      .with("n_eff", Value::number(outcome.n_eff));
  return r;
}

// The alpha matrix and the resolved flags are moved into the record, while k_used is converted
// through intvec_value.
Record build_perm_alpha_result(core::PermAlphaOutcome&& outcome) {
  Record r = Record::typed("PermAlphaResult");
  r.with("alpha", Value(Matrix::from_owned(std::move(outcome.alpha))))
      .with("k_used", intvec_value(outcome.k_used))
      .with("resolved", Value::boolvec(std::move(outcome.resolved)))
      .with("k", saturating_int(outcome.k))
      .with("n_features", saturating_int(outcome.n_features));
  return r;
}

// Arguments are taken in a fixed order and the first failure ends the call. finish_args then
// refuses any argument that none of the takers consumed.
BindResult<CallOutput> pls1_perm_null(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Floats y, take_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const auto n_perm, take_optional_count(args, "n_perm"));
  VEXLOR_ASSIGN_OR_RETURN(const bool return_perm_matrix, take_bool(args, "return_perm_matrix"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized, take_bool(args, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(const auto seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(const bool verbose, take_bool(args, "verbose"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // A default-built options object supplies n_perm only when the caller left it out. The other
  // three options always come from the arguments.
  const core::PermNullOpts dflt;
  const core::PermNullOpts opts{.n_perm = n_perm.value_or(dflt.n_perm),
                                .return_perm_matrix = return_perm_matrix,
                                .pre_standardized = pre_standardized,
                                .verbose = verbose};
  auto out = core::run_in_pool(
      core::run_pls1_perm_null, x.view(), y.column(), k, optional_column(weights), opts, seed);
  // A core failure is passed on through BindError::from_core, keeping its kind.
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  // The empty first member means this call returns no warnings.
  return CallOutput{{}, Value(build_perm_null_result(std::move(*out)))};
}

// Takes a gram matrix and a Y matrix instead of raw data. Their shapes, k and n_features are all
// judged by the core.
BindResult<CallOutput> pls1_perm_alpha(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix gram, take_matrix(args, "gram"));
  VEXLOR_ASSIGN_OR_RETURN(const Matrix y, take_matrix(args, "Y"));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t n_features, take_count(args, "n_features"));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  auto out = core::run_in_pool(core::run_pls1_perm_alpha, gram.view(), y.view(), k, n_features);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  return CallOutput{{}, Value(build_perm_alpha_result(std::move(*out)))};
}

}  // namespace vexlor::bind::fns
