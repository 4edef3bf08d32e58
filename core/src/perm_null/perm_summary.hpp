#pragma once
// The per-coefficient summary of a permutation table.

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

struct PermSummary {
  Vec mean;  // over the finite entries; 0 when there is none
  Vec sd;  // sample sd over them; 0 for fewer than two
  Vec z;  // beta_ref / sd when sd > 2^-26 max|beta_ref|, else NaN
};

// table is p x n_perm, column b holding permutation b. Sums walk the
// permutations in order, whatever the table's values.
PermSummary summarise_perm_table(const Mat& table, const Vec& beta_ref);

}  // namespace vexlor::core::detail
