#pragma once
// A model record checked whole, whichever of its fields the function reads:
// every field of its result type's schema present and of its kind, the
// shapes of its arrays consistent with each other, its counts and scalars in
// range. Only the kinds and dimensions of arrays are looked at, never their
// values (but for a selection record's p-values, a vector of k_max entries,
// read through their Held), so that a check costs the same for a record of a
// fit on a million rows as on ten, and works on array headers
// (Floats::header) as on data.
// Fields the schema does not name are not looked at.
//
// Failures are kind "invalid_argument" in the words of the field readers
// (pls1_records.hpp): "model is missing field '{}'", "model field '{}' is
// null", "model field '{}' {detail}", a field of a nested record named
// "{record}.{field}"; a disagreement of shapes "model field '{}' has {}
// columns, W has {}" and the like; a scalar that is not finite
// non_finite_input. The two-block moments and saliences against k_used keep
// the transform's own shape_mismatch texts.

#include <cstdint>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::bind {

// The dimensions of a Vector or Matrix value (a number or an integer vector
// counts as a vector of its length, as value_to_vector reads it).
struct Dims {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};
Dims dims_of(const Value& v);

// PLS1Result: W is p x k; T n x k; P p x k; Q k; coef and beta p; k_used k;
// weights n; keep in [1, p]; intercept and n_eff finite, n_eff >= 1;
// rotation_spec a RotationSpec with a k x k R; selection_result a
// FindKOptimalResult or FindKSequenceResult whose n_eff is finite and at
// least 1, whose alpha is in (0, 1), whose p-values lie in [0, 1] (NaN for a
// component not tested; not the first of a sequential search) and whose
// method names are known. Checked in the schema's field order (a nested
// record's values after its kinds), then the shapes in the order T, P, Q,
// coef, beta, k_used, weights, keep, R, then the scalars.
BindStatus check_pls1_record(const Record& fields);

// The selection_result of a record that check_pls1_record passed, rebuilt as
// its schema type: the schema's fields in its order (an absent nullable one
// Null), owned; fields the schema does not name dropped. Null when there is
// none.
Value rebuilt_selection_result(const Record& model);

// PLS3Result: U is p x k and V q x k with k = k_used; X_mean, X_scale p;
// Y_mean, Y_scale q; singular_values k; x_scores and y_scores n x k; keep_X
// in [1, p], keep_Y in [1, q]; converged and n_iter k entries each.
BindStatus check_pls3_record(const Record& fields);

}  // namespace vexlor::bind
