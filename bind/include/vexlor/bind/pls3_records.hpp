#pragma once
// The two-block records: PLS3Result in both directions (the model that
// pls3_transform reads back) and PLS3Scores.
//
// Readers copy what they return into the core's owned storage, so the record
// may be dropped afterwards; failures are those of the shared field readers
// (pls1_records.hpp).

#include <optional>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"
#include "vexlor/core/pls3.hpp"

namespace vexlor::bind {

// The PLS3Result record of `model`: U, V, singular_values, x_scores, y_scores,
// X_mean, X_scale, Y_mean, Y_scale, k_used, pre_standardized_X,
// pre_standardized_Y, keep_X, keep_Y, converged, n_iter, in that order; the
// sparse fields Null for a dense fit, counts saturating at 2^63 - 1. The
// model's storage is taken over without a copy.
Record build_pls3_result(core::Pls3Model&& model);

// The model from a record's fields, read in the order above through k_used,
// the two flags and the optional keeps; converged and n_iter are not read
// (left absent), and shapes are not compared with each other. The first
// failure ends the read.
BindResult<core::Pls3Model> read_pls3_model(const Record& fields);

// What a transform reads of a checked record (check_pls3_record): U, V, the
// four moment vectors and k_used, copied; NaN or infinity among them is
// refused as data are (non_finite_input). The scores of the training rows
// are not read.
BindResult<core::Pls3Model> read_pls3_transform_model(const Record& fields);

// The PLS3Scores record: x_scores and y_scores, each a matrix or Null.
Record build_pls3_scores(core::Pls3Scores&& scores);

}  // namespace vexlor::bind
