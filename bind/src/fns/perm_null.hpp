#pragma once
// The result records of pls1_perm_null and pls1_perm_alpha.

#include "vexlor/bind/value.hpp"
#include "vexlor/core/perm_alpha.hpp"
#include "vexlor/core/perm_null.hpp"

namespace vexlor::bind::fns {

// PermNullResult: n_perm, k (Int, saturating), seed (UInt), beta_ref,
// beta_perm_mean, beta_perm_sd, beta_perm_z (vectors taken over), then
// beta_perm_matrix (the table as an owned row-major n_perm x p Matrix,
// without a copy, or Null) and n_eff.
Record build_perm_null_result(core::PermNullOutcome&& outcome);

// PermAlphaResult: alpha (ColMajor, taken over), k_used (IntVec, saturating),
// resolved (BoolVec), k and n_features (Int, saturating).
Record build_perm_alpha_result(core::PermAlphaOutcome&& outcome);

}  // namespace vexlor::bind::fns
