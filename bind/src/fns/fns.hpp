#pragma once
// The registry wrappers, one per distinct function body. plssvd_fit and
// plssvd_transform share the wrappers of pls3_fit and pls3_transform; a
// wrapper names itself in messages through CallArgs::function_name.

#include <optional>

#include "vexlor/bind/call.hpp"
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

}  // namespace vexlor::bind::fns
