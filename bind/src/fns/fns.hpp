#pragma once
// The registry wrappers, one per distinct function body. plssvd_fit and
// plssvd_transform share the wrappers of pls3_fit and pls3_transform; a
// wrapper names itself in messages through CallArgs::function_name.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/record_checks.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::bind::fns {

// Views of optional arguments for a core entry; an absent argument stays absent.
inline std::optional<core::VecView> optional_column(const std::optional<Floats>& f) {
  if (!f) return std::nullopt;
  return f->column();
}
inline std::optional<core::MatView> optional_view(const std::optional<Matrix>& m) {
  if (!m) return std::nullopt;
  return m->view();
}

// Fitting family.
BindResult<CallOutput> preprocess(CallArgs& args);
BindResult<CallOutput> pls1_fit(CallArgs& args);
BindResult<CallOutput> pls1_predict(CallArgs& args);
BindResult<CallOutput> spls1_fit(CallArgs& args);

// Model selection.
BindResult<CallOutput> pls1_find_k_optimal(CallArgs& args);
BindResult<CallOutput> pls1_find_k_sequence(CallArgs& args);
BindResult<CallOutput> spls1_find_keep_optimal(CallArgs& args);
BindResult<CallOutput> spls1_find_k_optimal(CallArgs& args);
BindResult<CallOutput> spls1_find_k_sequence(CallArgs& args);

// PLS3 and PLS-SVD (plssvd_fit -> pls3_fit, plssvd_transform -> pls3_transform).
BindResult<CallOutput> pls3_fit(CallArgs& args);
BindResult<CallOutput> pls3_transform(CallArgs& args);
BindResult<CallOutput> spls3_fit(CallArgs& args);

// Confirmatory inference.
BindResult<CallOutput> pls1_confirmatory_test(CallArgs& args);
BindResult<CallOutput> split_nb_gate(CallArgs& args);
BindResult<CallOutput> pls1_perm_null(CallArgs& args);
BindResult<CallOutput> pls3_confirmatory_test(CallArgs& args);
BindResult<CallOutput> pls1_perm_alpha(CallArgs& args);

// Rotation.
BindResult<CallOutput> rotate(CallArgs& args);
BindResult<CallOutput> pls1_rotation_stability(CallArgs& args);

// The checks of model records and method options that the wrappers make and
// that check_argument_headers makes the same way on array headers.

// pls1_predict's model: a PLS1Result (or untyped) record, checked whole.
BindResult<Record> predict_model(Value model);
// X_new's columns against the model's coefficients (dimension_mismatch, in
// pls1_predict's own names).
BindStatus check_predict_columns(const Record& model, Dims x_new);
// pls3_transform's model: a PLS3Result (or untyped) record, checked whole.
BindResult<Record> transform_model(Value model);
// The columns of the blocks `which` asks for against the model's, X's
// first; a block asked for but absent is left to the transform.
BindStatus check_transform_columns(const Record& model,
                                   WhichScores which,
                                   const std::optional<Dims>& x_new,
                                   const std::optional<Dims>& y_new);
// rotate's model: a PLS1Result (or untyped) record checked whole, then
// refused as already_rotated when it has a rotation_spec (so a malformed
// rotation_spec is refused as pls1_predict refuses it).
BindResult<Record> rotate_model_record(Value model);
// What rotate checks of a model's values before its options and before it
// reads T or the other arrays: W finite, then the weights finite and none
// negative ("model field 'weights' must be \u2265 0, got {}").
BindStatus check_rotate_weighting(const Record& model);
// A k whose k x k rotation cannot be held (invalid_input).
BindStatus check_rotation_size(std::uint64_t k);
// What the rotation checks of its target, in its order and words, from
// headers as from data: k held, k > 0, W finite (invalid_input), then a
// matrix L of k columns (shape_mismatch), finite (invalid_input).
BindStatus check_rotation_target(const Value& w, const Value* l);
// The options of rotate's method and of pls1_rotation_stability's
// rotation_method: 'varimax' only, then its args.
BindResult<RotationOpts> rotate_options(std::string_view method, const Record* args);
BindResult<RotationOpts> stability_rotation_options(std::string_view method, const Record* args);

}  // namespace vexlor::bind::fns
