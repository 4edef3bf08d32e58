#pragma once
// The two halves of the prescaled Pearson correlation, shared by pearson_corr and the fast
// routes, which have the moments at hand already. A weighted correlation comes in factored
// form: the vectors carry the row factors f = sqrt(w) already (a_i = f_i x_i), and each is
// centred on its own weighted mean, so that neither location nor scale of x moves it.

#include <cstddef>
#include <optional>

#include "vexlor/core/standardize.hpp"

namespace vexlor::core::detail {

// True when the centred sum of n values is at the rounding level of their raw sum:
// (2 n 2^-52)^2 l >= h (false for NaN sums).
bool numerically_constant(const ScaledMoments& m, std::size_t n);

// The moments of the n = a.len values a, prescaled by a power of two (u_i = a_i D). With
// row factors f: scaled_mean = sum f_i u_i / sum f_i^2 (the weighted mean of x times D),
// centered_sum_sq = sum (u_i - f_i scaled_mean)^2; raw_sum_sq = sum u_i^2 either way.
// Without f, scaled_moments of a unchanged.
ScaledMoments factored_moments(const VecView& a, const std::optional<VecView>& f);

// sum_i (a_i D_a - f_i g_a)(b_i D_b - f_i g_b) / sqrt(h_a h_b) in index order (f_i = 1
// without factors), clamped to [-1, 1] (NaN stays NaN); ma and mb are the factored moments
// of a and b.
double centred_correlation(const VecView& a,
                           const ScaledMoments& ma,
                           const VecView& b,
                           const ScaledMoments& mb,
                           const std::optional<VecView>& f = std::nullopt);

// Rounding of the centred norm of n factored values, in units of 2^-52 times their norm:
// n + 2 for plain centring; the weighted mean's two sums and the product f_i g take
// 2 n + 6.
double centring_rounding(std::size_t n, bool factored);

}  // namespace vexlor::core::detail
