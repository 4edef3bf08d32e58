#pragma once
// The two halves of the prescaled Pearson correlation, shared by pearson_corr and the fast
// routes, which have the moments at hand already.

#include <cstddef>

#include "vexlor/core/standardize.hpp"

namespace vexlor::core::detail {

// True when the centred sum of n values is at the rounding level of their raw sum:
// (2 n 2^-52)^2 l >= h (false for NaN sums).
bool numerically_constant(const ScaledMoments& m, std::size_t n);

// sum_i (a_i D_a - g_a)(b_i D_b - g_b) / sqrt(h_a h_b) in index order, clamped to [-1, 1]
// (NaN stays NaN); ma and mb are the moments of a and b.
double centred_correlation(const VecView& a,
                           const ScaledMoments& ma,
                           const VecView& b,
                           const ScaledMoments& mb);

}  // namespace vexlor::core::detail
