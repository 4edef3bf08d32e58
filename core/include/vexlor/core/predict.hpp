#pragma once
// Prediction with a fitted PLS1 model: yhat = X_new beta + intercept.

#include "vexlor/core/error.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

// Reads only model.beta and model.intercept. Errors: dimension_mismatch
// (x_shape = X_new's shape, y_len = len(beta)) when X_new's column count
// differs from len(beta), checked first; non_finite_input when X_new holds NaN
// or infinity. Sequential, on the calling thread.
Result<Vec> pls1_predict_model(const Pls1Model& model, const MatView& x_new);

}  // namespace vexlor::core
