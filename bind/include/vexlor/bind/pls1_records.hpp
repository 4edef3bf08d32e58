#pragma once
// The PLS1Result record in both directions, the field readers that every
// model reader shares, and the shared result builders (CIScalar, the X part of
// PreprocessResult).
//
// Readers only read the record and copy what they return into the core's
// owned storage, so the record may be dropped afterwards. Every failure is
// kind "invalid_argument" with empty details; a required field that is absent
// gives "model is missing field '{}'", one holding Null "model field '{}' is
// null", a value of the wrong kind "model field '{}' {detail}" with the detail
// of the matching value_to_* converter.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/preprocess.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::bind {

// The PLS1Result record of `model`: T, P, W (ColMajor), Q, coef, beta (owned
// vectors), intercept, k_used (Int, saturating), pre_standardized, weights
// (Vector or Null), n_eff, rotation_spec, selection_result (moved in as
// given), keep (Int, saturating, or Null); exactly those 14 fields in that
// order. The rvalue form takes the model's matrices and vectors over without
// a copy; the const form copies them and leaves the model unchanged.
Record build_pls1_result(core::Pls1Model&& model, Value rotation_spec, Value selection_result);
Record build_pls1_result(const core::Pls1Model& model, Value rotation_spec, Value selection_result);

// Rebuilds the model from a record's fields, reading T, P, W, Q, coef, beta,
// intercept, k_used, pre_standardized, weights, n_eff, keep in that order and
// stopping at the first failure. rotation_spec, selection_result and unknown
// fields are ignored; shapes are not compared with each other (that is
// check_pls1_record's). A record that reads well but holds a NaN or an
// infinity in a numeric field is refused as such data are (non_finite_input),
// and a negative weight as "model field 'weights' must be ≥ 0, got {}": a fit
// never writes either.
BindResult<core::Pls1Model> read_pls1_model(const Record& fields);

// non_finite_input when any value of the spans is NaN or infinite.
BindStatus refuse_non_finite_fields(std::initializer_list<std::span<const double>> values);
// non_finite_input when a named field of the record (present and a vector or
// matrix, a header among them) holds a NaN or an infinity.
BindStatus refuse_non_finite_arrays(const Record& fields,
                                    std::initializer_list<std::string_view> names);
// What a vector field holds, read as value_to_vector reads it (a header by its
// Held); nothing for a value of another kind.
Held held_of_field(const Value& v);
// A model matrix's or vector's values, as refuse_non_finite_fields takes them.
std::span<const double> values_of(const core::Mat& m);
std::span<const double> values_of(const core::Vec& v);

// The first field named `name`; absent or Null fails.
BindResult<const Value*> model_field(const Record& fields, std::string_view name);
// A Matrix field of any layout, copied.
BindResult<core::Mat> read_model_matrix(const Record& fields, std::string_view name);
// Anything value_to_vector accepts (a number gives a one-element vector), copied.
BindResult<core::Vec> read_model_vector(const Record& fields, std::string_view name);
BindResult<double> read_model_number(const Record& fields, std::string_view name);
// The field k_used as a count.
BindResult<std::uint64_t> read_model_count(const Record& fields);
// A Bool only: "model field '{}' must be a bool, got {}".
BindResult<bool> read_model_bool(const Record& fields, std::string_view name);
// Absent or Null gives none; otherwise a count.
BindResult<std::optional<std::uint64_t>> read_model_optional_count(const Record& fields,
                                                                   std::string_view name);
// The field weights: absent or Null gives none; otherwise a vector.
BindResult<std::optional<core::Vec>> read_model_weights(const Record& fields);

// Accepts an untyped Record or one typed `expected`; a record of another type
// fails with "{arg} must be a {expected}, got a {type}", any other value with
// "{arg} must be a {expected}, got {describe_value}".
BindResult<Record> check_model_type(Value value,
                                    std::string_view expected,
                                    std::string_view arg_name);

// A CIScalar record {point, lower, upper, sd}, NaN values kept as they are.
Value build_ci_scalar(const core::IntervalSummary& interval);

// Appends X_std (ColMajor), X_mean, X_scale (owned vectors) from the X part of
// the preprocess output, or three Nulls without one. The X part's storage is
// taken over without a copy.
Record build_preprocess_result(Record record, std::optional<core::PreprocessX> x);

}  // namespace vexlor::bind
