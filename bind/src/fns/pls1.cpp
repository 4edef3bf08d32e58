// Wrappers of the fitting family: preprocess, pls1_fit, spls1_fit and
// pls1_predict. Each takes its arguments in a fixed order (the first failure
// ends the call), rejects unused ones, runs the core and builds the result.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fns/fns.hpp"
#include "fns/k_mode.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/predict.hpp"
#include "vexlor/core/preprocess.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind::fns {
namespace {

// Appends the two trailing fields of PreprocessResult (the weight part).
template <class Out>
CallOutput finish_preprocess(Out& out, Record record) {
  // Moved normalized weights when the core returned them, Null otherwise, so the field is present
  // in every PreprocessResult.
  if (out.weights) {
    record.with("weights_normalized", vector_value(std::move(*out.weights)));
  } else {
    record.with("weights_normalized", Value::null());
  }
  // n_eff follows weights_given, not the presence of normalized weights, so it is Null only when
  // the caller passed no weights.
  record.with("n_eff", out.weights_given ? Value::number(out.n_eff) : Value::null());
  return CallOutput{{}, Value(std::move(record))};
}

}  // namespace

// Every one of X, Y and the weights may be absent. Each absent block yields Null fields in the
// record.
BindResult<CallOutput> preprocess(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Matrix> x, take_optional_matrix(args, "X"));
  // Y is taken raw because its shape picks the path. A matrix Y keeps per-column means and scales,
  // and any other value is converted to a vector.
  Value y_value = take_raw(args, "Y");
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  const std::optional<core::MatView> x_view = optional_view(x);
  const std::optional<core::VecView> w_view = optional_column(weights);

  if (const Matrix* y_mat = y_value.if_matrix()) {
    auto out = core::run_preprocess_matrix_y(x_view, y_mat->view(), w_view);
    if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
    // A matrix Y that comes back without a Y part breaks the core's contract, so this panics
    // instead of returning an error.
    if (!out->y) core::panic("preprocess: the core returned no Y part for a matrix Y");
    Record record = build_preprocess_result(Record::typed("PreprocessResult"), std::move(out->x));
    record.with("Y_std", Value(Matrix::from_owned(std::move(out->y->ys))))
        .with("Y_mean", vector_value(std::move(out->y->mean)))
        .with("Y_scale", vector_value(std::move(out->y->scale)));
    return finish_preprocess(*out, std::move(record));
  }

  // An empty optional here, from a Null Y, gives the core no Y column, and the three Y fields
  // become Null.
  std::optional<Floats> y_vec;
  if (!y_value.is_null()) {
    auto converted = value_to_vector(std::move(y_value));
    if (!converted) {
      // The conversion message gets a "Y" prefix, so a detail d reads as "Y d".
      return bind_fail(
          BindError::invalid_argument(core::fill_template("{} {}", {"Y", converted.error()})));
    }
    y_vec = std::move(*converted);
  }
  auto out = core::run_preprocess(x_view, optional_column(y_vec), w_view);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  Record record = build_preprocess_result(Record::typed("PreprocessResult"), std::move(out->x));
  // On this path Y_mean and Y_scale are single numbers, while on the matrix path they are vectors.
  if (out->y) {
    record.with("Y_std", vector_value(std::move(out->y->ys)))
        .with("Y_mean", Value::number(out->y->mean))
        .with("Y_scale", Value::number(out->y->scale));
  } else {
    record.with("Y_std", Value::null())
        .with("Y_mean", Value::null())
        .with("Y_scale", Value::null());
  }
  return finish_preprocess(*out, std::move(record));
}

BindResult<CallOutput> pls1_fit(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Floats y, take_y(args));
  // k is taken raw because it may be a count or a string that names a search mode. The two cases
  // are split below.
  Value k_value = take_raw(args, "k");
  VEXLOR_ASSIGN_OR_RETURN(const auto k_max, take_optional_count(args, "k_max"));
  VEXLOR_ASSIGN_OR_RETURN(std::optional<Record> find_k_args,
                          take_optional_record(args, "find_k_args"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized, take_bool(args, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(const auto seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  const core::MatView x_view = x.view();
  const core::VecView y_view = y.column();
  const std::optional<core::VecView> w_view = optional_column(weights);

  std::uint64_t k = 0;
  Value selection;
  std::vector<Record> warnings;
  // A string k hands k_max, find_k_args and the seed to resolve_k_mode. That call supplies k along
  // with the selection record and the warnings for the result.
  if (const Text* mode = k_value.if_str()) {
    VEXLOR_ASSIGN_OR_RETURN(KModeResolution resolved,
                            resolve_k_mode(x_view,
                                           y_view,
                                           w_view,
                                           mode->view(),
                                           k_max,
                                           std::move(find_k_args),
                                           pre_standardized,
                                           seed));
    k = resolved.k;
    selection = std::move(resolved.selection);
    warnings = std::move(resolved.warnings);
  } else {
    // The mode-only arguments are refused before k itself is looked at.
    if (k_max || find_k_args) return bind_fail(k_args_need_mode_error());
    // A count that fails to convert is reported through k_arg_error, which words it as a problem
    // with k.
    auto count = value_to_count(k_value);
    if (!count) return bind_fail(k_arg_error(std::move(count.error())));
    k = *count;
  }

  // keep stays nullopt, so this is the dense fit, unlike spls1_fit, which passes a keep count.
  const core::FitOpts opts{.keep = std::nullopt,
                           .pre_standardized = pre_standardized,
                           .strict = true,
                           .sequential = false};
  auto model = core::run_in_pool(core::pls1_fit_model, x_view, y_view, k, w_view, opts);
  if (!model) return bind_fail(BindError::from_core(std::move(model.error())));
  // Warnings from mode resolution go out with the record. rotation_spec is always Null for this
  // call, and selection_result is Null unless a mode string chose k.
  return CallOutput{std::move(warnings),
                    Value(build_pls1_result(std::move(*model), Value::null(), std::move(selection)))};
}

// Same path as pls1_fit, except that k must be a plain count and keep is required.
BindResult<CallOutput> spls1_fit(CallArgs& args) {
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(const Floats y, take_y(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t k, take_count(args, "k"));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t keep, take_count(args, "keep"));
  VEXLOR_ASSIGN_OR_RETURN(const bool pre_standardized, take_bool(args, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // The keep checks (1 <= keep <= p) belong to the core.
  const core::FitOpts opts{
      .keep = keep, .pre_standardized = pre_standardized, .strict = true, .sequential = false};
  auto model = core::run_in_pool(
      core::pls1_fit_model, x.view(), y.column(), k, optional_column(weights), opts);
  if (!model) return bind_fail(BindError::from_core(std::move(model.error())));
  return CallOutput{{}, Value(build_pls1_result(std::move(*model), Value::null(), Value::null()))};
}

// check_model_type lets both a PLS1Result and an untyped record through, and check_pls1_record
// then checks the record's contents.
BindResult<Record> predict_model(Value model) {
  VEXLOR_ASSIGN_OR_RETURN(Record record, check_model_type(std::move(model), "PLS1Result", "model"));
  VEXLOR_RETURN_IF_ERROR(check_pls1_record(record));
  return record;
}

// Dereferences find("beta") without a null test, so it runs only after predict_model has checked
// the record. For example, X_new of shape (5, 3) against a beta of length 4 fails with kind
// dimension_mismatch and "X_new has shape (5, 3), model field 'beta' has length 4".
BindStatus check_predict_columns(const Record& model, Dims x_new) {
  const std::uint64_t p = dims_of(*model.find("beta")).rows;
  if (x_new.cols == p) return {};
  return bind_fail(BindError{
      "dimension_mismatch",
      core::fill_template("dimension mismatch: X_new has shape ({}, {}), model field 'beta' has "
                          "length {}",
                          {core::format_count(x_new.rows), core::format_count(x_new.cols),
                           core::format_count(p)}),
      {}});
}

BindResult<CallOutput> pls1_predict(CallArgs& args) {
  Value model_value = take_raw(args, "model");
  // X_new is judged before anything is said about the model.
  VEXLOR_ASSIGN_OR_RETURN(const Matrix x_new, take_matrix(args, "X_new"));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // The model is judged only after every argument has been taken and finish_args has passed, so
  // argument errors are reported first.
  VEXLOR_ASSIGN_OR_RETURN(const Record record, predict_model(std::move(model_value)));
  VEXLOR_RETURN_IF_ERROR(check_predict_columns(record, {x_new.nrows(), x_new.ncols()}));
  // Only the coefficients and the intercept are read: O(p), whatever the
  // training rows behind the other fields.
  core::Pls1Model model;
  VEXLOR_ASSIGN_OR_RETURN(model.beta, read_model_vector(record, "beta"));
  VEXLOR_ASSIGN_OR_RETURN(model.intercept, read_model_number(record, "intercept"));
  // NaN or infinite values in beta or the intercept are refused before the core computes the
  // predictions.
  VEXLOR_RETURN_IF_ERROR(refuse_non_finite_fields({values_of(model.beta), {&model.intercept, 1}}));
  auto yhat = core::pls1_predict_model(model, x_new.view());
  if (!yhat) return bind_fail(BindError::from_core(std::move(yhat.error())));
  return CallOutput{{}, vector_value(std::move(*yhat))};
}

}  // namespace vexlor::bind::fns
