// The two-block records in both directions.

#include "vexlor/bind/pls3_records.hpp"

#include <span>
#include <utility>

#include "vexlor/bind/pls1_records.hpp"

namespace vexlor::bind {
namespace {

// An absent matrix becomes Null rather than an empty matrix. A present one is moved out of m into
// the Value.
Value matrix_or_null(std::optional<core::Mat>&& m) {
  return m ? Value(Matrix::from_owned(std::move(*m))) : Value::null();
}

}  // namespace

// Consumes the model: every array is moved into the record, so the model's arrays must not be used
// afterwards. The field names match the ones read_pls3_model and read_pls3_transform_model look
// up.
Record build_pls3_result(core::Pls3Model&& model) {
  Value converged = Value::null(), n_iter = Value::null();
  // converged and n_iter stay Null when the model has none. Otherwise converged becomes a BoolVec
  // of 1s and 0s, so {true, false, true} gives {1, 0, 1}.
  if (model.converged) {
    BoolVec flags;
    for (bool c : *model.converged) flags.push_back(c ? 1 : 0);
    converged = Value::boolvec(std::move(flags));
  }
  if (model.n_iter) n_iter = intvec_value(*model.n_iter);
  Record r = Record::typed("PLS3Result");
  // The optional keeps become Null when absent, rather than a count.
  r.with("U", Value(Matrix::from_owned(std::move(model.u_saliences))))
      .with("V", Value(Matrix::from_owned(std::move(model.v_saliences))))
      .with("singular_values", vector_value(std::move(model.singular_values)))
      .with("x_scores", Value(Matrix::from_owned(std::move(model.x_scores))))
      .with("y_scores", Value(Matrix::from_owned(std::move(model.y_scores))))
      .with("X_mean", vector_value(std::move(model.x_mean)))
      .with("X_scale", vector_value(std::move(model.x_scale)))
      .with("Y_mean", vector_value(std::move(model.y_mean)))
      .with("Y_scale", vector_value(std::move(model.y_scale)))
      .with("k_used", saturating_int(model.k_used))
      .with("pre_standardized_X", Value::boolean(model.pre_standardized_x))
      .with("pre_standardized_Y", Value::boolean(model.pre_standardized_y))
      .with("keep_X", model.keep_x ? saturating_int(*model.keep_x) : Value::null())
      .with("keep_Y", model.keep_y ? saturating_int(*model.keep_y) : Value::null())
      .with("converged", std::move(converged))
      .with("n_iter", std::move(n_iter));
  return r;
}

// Reads back what build_pls3_result wrote, under the same names. Each read returns its error at
// once, so the first bad field in this order is the one reported. converged and n_iter are not
// read, and they keep the defaults of a fresh Pls3Model.
BindResult<core::Pls3Model> read_pls3_model(const Record& fields) {
  core::Pls3Model model;
  VEXLOR_ASSIGN_OR_RETURN(model.u_saliences, read_model_matrix(fields, "U"));
  VEXLOR_ASSIGN_OR_RETURN(model.v_saliences, read_model_matrix(fields, "V"));
  VEXLOR_ASSIGN_OR_RETURN(model.singular_values, read_model_vector(fields, "singular_values"));
  VEXLOR_ASSIGN_OR_RETURN(model.x_scores, read_model_matrix(fields, "x_scores"));
  VEXLOR_ASSIGN_OR_RETURN(model.y_scores, read_model_matrix(fields, "y_scores"));
  VEXLOR_ASSIGN_OR_RETURN(model.x_mean, read_model_vector(fields, "X_mean"));
  VEXLOR_ASSIGN_OR_RETURN(model.x_scale, read_model_vector(fields, "X_scale"));
  VEXLOR_ASSIGN_OR_RETURN(model.y_mean, read_model_vector(fields, "Y_mean"));
  VEXLOR_ASSIGN_OR_RETURN(model.y_scale, read_model_vector(fields, "Y_scale"));
  VEXLOR_ASSIGN_OR_RETURN(model.k_used, read_model_count(fields));
  VEXLOR_ASSIGN_OR_RETURN(model.pre_standardized_x, read_model_bool(fields, "pre_standardized_X"));
  VEXLOR_ASSIGN_OR_RETURN(model.pre_standardized_y, read_model_bool(fields, "pre_standardized_Y"));
  VEXLOR_ASSIGN_OR_RETURN(model.keep_x, read_model_optional_count(fields, "keep_X"));
  VEXLOR_ASSIGN_OR_RETURN(model.keep_y, read_model_optional_count(fields, "keep_Y"));
  // The finiteness check runs only after every field has been read, so a missing or mistyped field
  // is reported before a NaN in any array. Counts and flags are not scanned.
  VEXLOR_RETURN_IF_ERROR(refuse_non_finite_fields(
      {values_of(model.u_saliences), values_of(model.v_saliences), values_of(model.singular_values),
       values_of(model.x_scores), values_of(model.y_scores), values_of(model.x_mean),
       values_of(model.x_scale), values_of(model.y_mean), values_of(model.y_scale)}));
  return model;
}

// Loads only what a transform uses: the saliences, means, scales and k_used. Scores, singular
// values, flags and keeps are not read, so a record without them still loads, and they keep their
// defaults.
BindResult<core::Pls3Model> read_pls3_transform_model(const Record& fields) {
  core::Pls3Model model;
  VEXLOR_ASSIGN_OR_RETURN(model.u_saliences, read_model_matrix(fields, "U"));
  VEXLOR_ASSIGN_OR_RETURN(model.v_saliences, read_model_matrix(fields, "V"));
  VEXLOR_ASSIGN_OR_RETURN(model.x_mean, read_model_vector(fields, "X_mean"));
  VEXLOR_ASSIGN_OR_RETURN(model.x_scale, read_model_vector(fields, "X_scale"));
  VEXLOR_ASSIGN_OR_RETURN(model.y_mean, read_model_vector(fields, "Y_mean"));
  VEXLOR_ASSIGN_OR_RETURN(model.y_scale, read_model_vector(fields, "Y_scale"));
  VEXLOR_ASSIGN_OR_RETURN(model.k_used, read_model_count(fields));
  VEXLOR_RETURN_IF_ERROR(refuse_non_finite_fields(
      {values_of(model.u_saliences), values_of(model.v_saliences), values_of(model.x_mean),
       values_of(model.x_scale), values_of(model.y_mean), values_of(model.y_scale)}));
  return model;
}

// Either score block may be absent, and an absent block is stored as Null under the same name
// build_pls3_result uses.
Record build_pls3_scores(core::Pls3Scores&& scores) {
  Record r = Record::typed("PLS3Scores");
  r.with("x_scores", matrix_or_null(std::move(scores.x_scores)))
      .with("y_scores", matrix_or_null(std::move(scores.y_scores)));
  return r;
}

}  // namespace vexlor::bind
