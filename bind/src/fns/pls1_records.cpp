// The PLS1Result record in both directions and the shared result builders.

#include "vexlor/bind/pls1_records.hpp"

#include <cmath>
#include <span>
#include <string>

#include "vexlor/bind/precheck.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {
namespace {

// Prefixes the detail with the field name. For name "Q" and detail d, the message reads "model
// field 'Q' d".
BindError field_error(std::string_view name, std::string_view detail) {
  return BindError::invalid_argument(core::fill_template("model field '{}' {}", {name, detail}));
}

// Copies the values one by one into a new Eigen vector of the same length, and an empty input
// gives an empty vector.
core::Vec floats_column(const Floats& f) {
  core::Vec out(static_cast<Eigen::Index>(f.size()));
  for (std::size_t i = 0; i < f.size(); ++i) out[static_cast<Eigen::Index>(i)] = f[i];
  return out;
}

}  // namespace

// Moves each array of the model into the record. The optional parts, weights and keep, become Null
// when absent, so a dense fit has keep Null.
Record build_pls1_result(core::Pls1Model&& model, Value rotation_spec, Value selection_result) {
  Record r = Record::typed("PLS1Result");
  r.with("T", Value(Matrix::from_owned(std::move(model.T))))
      .with("P", Value(Matrix::from_owned(std::move(model.P))))
      .with("W", Value(Matrix::from_owned(std::move(model.W))))
      .with("Q", vector_value(std::move(model.Q)))
      .with("coef", vector_value(std::move(model.coef)))
      .with("beta", vector_value(std::move(model.beta)))
      .with("intercept", Value::number(model.intercept))
      .with("k_used", saturating_int(model.k_used))
      .with("pre_standardized", Value::boolean(model.pre_standardized))
      .with("weights", model.weights ? vector_value(std::move(*model.weights)) : Value::null())
      .with("n_eff", Value::number(model.n_eff))
      .with("rotation_spec", std::move(rotation_spec))
      .with("selection_result", std::move(selection_result))
      .with("keep", model.keep ? saturating_int(*model.keep) : Value::null());
  return r;
}

// Copies the model and hands the copy to the moving overload, which leaves the caller's model
// untouched.
Record build_pls1_result(const core::Pls1Model& model,
                         Value rotation_spec,
                         Value selection_result) {
  return build_pls1_result(core::Pls1Model(model), std::move(rotation_spec),
                           std::move(selection_result));
}

// Tells a missing field apart from a Null one in the error message. Both are refused, which makes
// this reader suit required fields only.
BindResult<const Value*> model_field(const Record& fields, std::string_view name) {
  const Value* v = fields.find(name);
  if (v == nullptr) {
    return bind_fail(
        BindError::invalid_argument(core::fill_template("model is missing field '{}'", {name})));
  }
  if (v->is_null()) {
    return bind_fail(
        BindError::invalid_argument(core::fill_template("model field '{}' is null", {name})));
  }
  return v;
}

// Copies through the view element by element, so the result is a fresh core::Mat whatever the
// layout of the source view.
BindResult<core::Mat> read_model_matrix(const Record& fields, std::string_view name) {
  VEXLOR_ASSIGN_OR_RETURN(const Value* field, model_field(fields, name));
  if (const Matrix* m = field->if_matrix()) {
    const core::MatView v = m->view();
    core::Mat out(static_cast<Eigen::Index>(v.rows), static_cast<Eigen::Index>(v.cols));
    // A matrix without elements may still count 2^59 columns (an empty NumPy
    // array holds no memory whatever its other dimension): walking them would
    // never end, and there is nothing to copy.
    if (v.rows == 0 || v.cols == 0) return out;
    for (std::size_t j = 0; j < v.cols; ++j) {
      for (std::size_t i = 0; i < v.rows; ++i) {
        out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v(i, j);
      }
    }
    return out;
  }
  // Only a non-matrix is cloned, to word the error.
  auto converted = value_to_matrix(field->clone());
  // A value that if_matrix refused can never convert to a matrix, so success here breaks that
  // contract and the code panics.
  if (converted) core::panic("read_model_matrix: a non-matrix value converted to a matrix");
  return bind_fail(field_error(name, converted.error()));
}

// The field is cloned because value_to_vector consumes its argument, and the record must stay
// whole.
BindResult<core::Vec> read_model_vector(const Record& fields, std::string_view name) {
  VEXLOR_ASSIGN_OR_RETURN(const Value* field, model_field(fields, name));
  auto floats = value_to_vector(field->clone());
  if (!floats) return bind_fail(field_error(name, floats.error()));
  return floats_column(*floats);
}

BindResult<double> read_model_number(const Record& fields, std::string_view name) {
  VEXLOR_ASSIGN_OR_RETURN(const Value* field, model_field(fields, name));
  auto x = value_to_number(*field);
  if (!x) return bind_fail(field_error(name, x.error()));
  return *x;
}

// Reads only k_used, through the same count conversion used for other counts.
BindResult<std::uint64_t> read_model_count(const Record& fields) {
  VEXLOR_ASSIGN_OR_RETURN(const Value* field, model_field(fields, "k_used"));
  auto n = value_to_count(*field);
  if (!n) return bind_fail(field_error("k_used", n.error()));
  return *n;
}

BindResult<bool> read_model_bool(const Record& fields, std::string_view name) {
  VEXLOR_ASSIGN_OR_RETURN(const Value* field, model_field(fields, name));
  if (const bool* b = field->if_bool()) return *b;
  return bind_fail(BindError::invalid_argument(core::fill_template(
      "model field '{}' must be a bool, got {}", {name, describe_value(*field)})));
}

// Unlike model_field, a missing field and a Null field both mean absent here, and only a present
// value must convert to a count.
BindResult<std::optional<std::uint64_t>> read_model_optional_count(const Record& fields,
                                                                   std::string_view name) {
  const Value* v = fields.find(name);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto n = value_to_count(*v);
  if (!n) return bind_fail(field_error(name, n.error()));
  return std::optional<std::uint64_t>(*n);
}

// An absent or Null weights field gives no weights. Present values pass through weights_column,
// and the checks for sign and finiteness come later in read_pls1_model.
BindResult<std::optional<core::Vec>> read_model_weights(const Record& fields) {
  const Value* v = fields.find("weights");
  if (v == nullptr || v->is_null()) return std::optional<core::Vec>();
  auto floats = value_to_vector(v->clone());
  if (!floats) return bind_fail(field_error("weights", floats.error()));
  return std::optional<core::Vec>(weights_column(std::move(*floats).into_vector()));
}

// Any NaN or infinity in any span fails with NonFiniteInput, and empty spans pass.
BindStatus refuse_non_finite_fields(std::initializer_list<std::span<const double>> values) {
  for (const std::span<const double> v : values) {
    for (const double x : v) {
      if (!std::isfinite(x)) return bind_fail(BindError::from_core(core::CoreError::NonFiniteInput{}));
    }
  }
  return {};
}

// Names missing from the record are skipped, so only fields that are present are checked.
BindStatus refuse_non_finite_arrays(const Record& fields,
                                    std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const Value* v = fields.find(name);
    if (v != nullptr && holds_non_finite(*v)) {
      return bind_fail(BindError::from_core(core::CoreError::NonFiniteInput{}));
    }
  }
  return {};
}

// Non-vector values are converted from a clone, and a value that fails to convert gives a default
// Held.
Held held_of_field(const Value& v) {
  if (const Floats* f = v.if_vector()) return f->held();
  auto floats = value_to_vector(v.clone());
  return floats ? floats->held() : Held{};
}

// The span views the matrix's own contiguous storage and stays valid only while that matrix lives
// unmoved.
std::span<const double> values_of(const core::Mat& m) {
  return {m.data(), static_cast<std::size_t>(m.size())};
}
std::span<const double> values_of(const core::Vec& v) {
  return {v.data(), static_cast<std::size_t>(v.size())};
}

BindResult<core::Pls1Model> read_pls1_model(const Record& fields) {
  // The first failing read ends the call; what was read before it is released with the
  // model.
  core::Pls1Model model;
  VEXLOR_ASSIGN_OR_RETURN(model.T, read_model_matrix(fields, "T"));
  VEXLOR_ASSIGN_OR_RETURN(model.P, read_model_matrix(fields, "P"));
  VEXLOR_ASSIGN_OR_RETURN(model.W, read_model_matrix(fields, "W"));
  VEXLOR_ASSIGN_OR_RETURN(model.Q, read_model_vector(fields, "Q"));
  VEXLOR_ASSIGN_OR_RETURN(model.coef, read_model_vector(fields, "coef"));
  VEXLOR_ASSIGN_OR_RETURN(model.beta, read_model_vector(fields, "beta"));
  VEXLOR_ASSIGN_OR_RETURN(model.intercept, read_model_number(fields, "intercept"));
  VEXLOR_ASSIGN_OR_RETURN(model.k_used, read_model_count(fields));
  VEXLOR_ASSIGN_OR_RETURN(model.pre_standardized, read_model_bool(fields, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(model.weights, read_model_weights(fields));
  VEXLOR_ASSIGN_OR_RETURN(model.n_eff, read_model_number(fields, "n_eff"));
  VEXLOR_ASSIGN_OR_RETURN(model.keep, read_model_optional_count(fields, "keep"));
  // With no weights the span is empty, so the finiteness check and the sign loop below both skip
  // weights.
  const std::span<const double> weights =
      model.weights ? values_of(*model.weights) : std::span<const double>();
  VEXLOR_RETURN_IF_ERROR(refuse_non_finite_fields(
      {values_of(model.T), values_of(model.P), values_of(model.W), values_of(model.Q),
       values_of(model.coef), values_of(model.beta), {&model.intercept, 1}, weights,
       {&model.n_eff, 1}}));
  // Runs after the finiteness check, so only finite values reach the sign test. For example, a
  // weight of -0.5 is refused with "must be ≥ 0, got -0.5".
  for (const double w : weights) {
    if (w < 0.0) {
      return bind_fail(field_error("weights", "must be \u2265 0, got " + core::format_shortest(w)));
    }
  }
  return model;
}

// An untyped record passes as the expected type, and a typed record passes only if its name
// matches. For example, a PLS3Result passed where a PLS1Result is expected gives "model must be a
// PLS1Result, got a PLS3Result".
BindResult<Record> check_model_type(Value value,
                                    std::string_view expected,
                                    std::string_view arg_name) {
  if (Record* r = value.if_record()) {
    if (!r->type_name || *r->type_name == expected) return std::move(*r);
    return bind_fail(BindError::invalid_argument(
        core::fill_template("{} must be a {}, got a {}", {arg_name, expected, *r->type_name})));
  }
  return bind_fail(BindError::invalid_argument(
      core::fill_template("{} must be a {}, got {}", {arg_name, expected, describe_value(value)})));
}

Value build_ci_scalar(const core::IntervalSummary& interval) {
  Record r = Record::typed("CIScalar");
  r.with("point", Value::number(interval.point))
      .with("lower", Value::number(interval.lower))
      .with("upper", Value::number(interval.upper))
      .with("sd", Value::number(interval.sd));
  return Value(std::move(r));
}

// Writes the three X fields from the core's X part, or three Nulls when there is none. The caller
// then appends the Y and weight fields.
Record build_preprocess_result(Record record, std::optional<core::PreprocessX> x) {
  if (x) {
    record.with("X_std", Value(Matrix::from_owned(std::move(x->xs))))
        .with("X_mean", vector_value(std::move(x->mean)))
        .with("X_scale", vector_value(std::move(x->scale)));
  } else {
    record.with("X_std", Value::null())
        .with("X_mean", Value::null())
        .with("X_scale", Value::null());
  }
  return record;
}

}  // namespace vexlor::bind
