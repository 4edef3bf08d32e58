// Wrappers of the two-block family: pls3_fit (also plssvd_fit), spls3_fit and
// pls3_transform (also plssvd_transform). Arguments are taken in registry
// order; the values of k, the keeps, max_iter, tol and the weights are judged
// by the core.

#include "vexlor/core/pls3.hpp"

#include <optional>
#include <string>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/pls3_records.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind::fns {
namespace {

// Shared by both fit wrappers. A core error keeps its kind through from_core, and a success
// becomes a PLS3Result record with no warnings.
BindResult<CallOutput> fit_output(core::Result<core::Pls3Model>&& model) {
  if (!model) return bind_fail(BindError::from_core(std::move(model.error())));
  return CallOutput{{}, Value(build_pls3_result(std::move(*model)))};
}

}  // namespace

BindResult<CallOutput> pls3_fit(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  // Y is taken as a matrix through take_block_y, so the Y block may have several columns.
  VEXLOR_ASSIGN_OR_RETURN(const Matrix y, take_block_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_x, take_bool(args, "pre_standardized_X"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_y, take_bool(args, "pre_standardized_Y"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  const core::Pls3Opts opts{.pre_standardized_x = pre_x, .pre_standardized_y = pre_y};
  return fit_output(core::run_in_pool(
      core::pls3_fit_model, x.view(), y.view(), k, optional_column(weights), opts));
}

BindResult<CallOutput> spls3_fit(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Matrix y, take_block_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t keep_x, take_count(args, "keep_X"));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t keep_y, take_count(args, "keep_Y"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_x, take_bool(args, "pre_standardized_X"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_y, take_bool(args, "pre_standardized_Y"));
  VEXLOR_ASSIGN_OR_RETURN(const auto max_iter, take_optional_count(args, "max_iter"));
  VEXLOR_ASSIGN_OR_RETURN(const auto tol, take_optional_number(args, "tol"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // The default options supply max_iter and tol only when the caller left them out, and the core
  // judges the values.
  const core::Pls3Opts dflt;
  const core::Pls3Opts opts{.max_iter = max_iter.value_or(dflt.max_iter),
                            .tol = tol.value_or(dflt.tol),
                            .pre_standardized_x = pre_x,
                            .pre_standardized_y = pre_y};
  return fit_output(core::run_in_pool(core::spls3_fit_model,
                                      x.view(),
                                      y.view(),
                                      k,
                                      keep_x,
                                      keep_y,
                                      optional_column(weights),
                                      opts));
}

// Same shape as predict_model: the record must be a PLS3Result or untyped, and it must pass
// check_pls3_record.
BindResult<Record> transform_model(Value model) {
  VEXLOR_ASSIGN_OR_RETURN(Record record, check_model_type(std::move(model), "PLS3Result", "model"));
  VEXLOR_RETURN_IF_ERROR(check_pls3_record(record));
  return record;
}

// X_new is compared with the row count of U and Y_new with that of V. An absent block is passed
// over here, and the transform itself reports it.
BindStatus check_transform_columns(const Record& model,
                                   WhichScores which,
                                   const std::optional<Dims>& x_new,
                                   const std::optional<Dims>& y_new) {
  auto side = [&](const std::optional<Dims>& block, std::string_view saliences,
                  std::string_view block_name) -> BindStatus {
    // Dereferences find without a null test, so this runs only after transform_model has checked
    // the record.
    const std::uint64_t p = dims_of(*model.find(saliences)).rows;
    if (!block || block->cols == p) return {};
    const std::string cols = core::format_count(block->cols), fitted = core::format_count(p);
    return bind_fail(BindError::from_core(core::CoreError::ShapeMismatch{core::fill_template(
        "{} has {} columns, model was fit on {}", {block_name, cols, fitted})}));
  };
  // Unless only Y scores are asked for, X_new is checked first. An absent X_new returns before
  // Y_new is looked at, so even a mismatched Y_new passes here when X_new is absent.
  if (which != WhichScores::YScores) {
    // The transform refuses an absent block before it looks at the other.
    if (!x_new) return {};
    VEXLOR_RETURN_IF_ERROR(side(x_new, "U", "X_new"));
  }
  // For example, a Y_new with 3 columns against a V with 2 rows fails with ShapeMismatch and
  // "Y_new has 3 columns, model was fit on 2".
  if (which != WhichScores::XScores) VEXLOR_RETURN_IF_ERROR(side(y_new, "V", "Y_new"));
  return {};
}

BindResult<CallOutput> pls3_transform(CallArgs& args) {
  Value model_value = take_raw(args, "model");
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Matrix> x_new, take_optional_matrix(args, "X_new"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Matrix> y_new, take_optional_matrix(args, "Y_new"));
  // The which string is parsed only after the model has been judged, so an invalid model is
  // reported before an unknown which.
  VEXLOR_ASSIGN_OR_RETURN(const std::string which_name, take_optional_string(args, "which"));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  VEXLOR_ASSIGN_OR_RETURN(const Record record, transform_model(std::move(model_value)));
  VEXLOR_ASSIGN_OR_RETURN(const WhichScores which, parse_which(which_name));
  auto dims = [](const std::optional<Matrix>& m) -> std::optional<Dims> {
    if (!m) return std::nullopt;
    return Dims{m->nrows(), m->ncols()};
  };
  VEXLOR_RETURN_IF_ERROR(check_transform_columns(record, which, dims(x_new), dims(y_new)));
  // Only the fields the transform needs are read from the record, once the column checks have
  // passed.
  VEXLOR_ASSIGN_OR_RETURN(const core::Pls3Model model, read_pls3_transform_model(record));
  // Runs on the calling thread: no pool, no environment variable.
  auto scores = core::pls3_transform_model(
      model, optional_view(x_new), optional_view(y_new), static_cast<core::Pls3Which>(which));
  if (!scores) return bind_fail(BindError::from_core(std::move(scores.error())));
  return CallOutput{{}, Value(build_pls3_scores(std::move(*scores)))};
}

}  // namespace vexlor::bind::fns
