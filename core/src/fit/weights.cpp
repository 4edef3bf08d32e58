#include "vexlor/core/weights.hpp"

#include <cmath>
#include <string>

#include "linalg/weight_scale.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

Status check_keep(std::uint64_t keep, std::uint64_t n_features) {
  if (keep == 0)
    return fail(CoreError::InvalidArgument{
        fill_template("{} must be >= 1 ({}=0 would produce an empty component)", {"keep", "keep"})});
  if (keep > n_features)
    return fail(CoreError::InvalidArgument{fill_template(
        "{}={} exceeds {}={}",
        {"keep", format_count(keep), "n_features", format_count(n_features)})});
  return {};
}

Status find_non_finite(const VecView& v) {
  for (std::size_t i = 0; i < v.len; ++i)
    if (!std::isfinite(v[i])) return fail(CoreError::NonFiniteInput{});
  return {};
}

Status find_non_finite(const MatView& x) {
  if (x.is_row_major()) {
    for (std::size_t i = 0; i < x.rows; ++i)
      for (std::size_t j = 0; j < x.cols; ++j)
        if (!std::isfinite(x(i, j))) return fail(CoreError::NonFiniteInput{});
  } else {
    for (std::size_t j = 0; j < x.cols; ++j)
      for (std::size_t i = 0; i < x.rows; ++i)
        if (!std::isfinite(x(i, j))) return fail(CoreError::NonFiniteInput{});
  }
  return {};
}

Status check_fit_args(std::uint64_t n_features, const VecView& y, std::uint64_t k,
                      std::optional<std::uint64_t> keep) {
  if (auto s = find_non_finite(y); !s) return s;
  if (k < 1) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > n_features) return fail(CoreError::KExceedsMax{k, n_features});
  if (keep) return check_keep(*keep, n_features);
  return {};
}

Result<PreparedWeights> prepare_weights(const std::optional<VecView>& weights, std::size_t n) {
  if (!weights) return PreparedWeights{std::nullopt, static_cast<double>(n)};
  const VecView& w = *weights;
  if (w.len != n) return fail(CoreError::InvalidWeights{"length_mismatch"});
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(w[i])) return fail(CoreError::NonFiniteInput{});
    if (w[i] < 0) return fail(CoreError::InvalidWeights{"negative"});
  }
  // Both results are scale-free; the prescale keeps their sums finite and
  // normal for extreme weights and is 1.0 for ordinary ones.
  const double f = detail::weight_prescale(w);
  const detail::WeightSums s = detail::weight_sums(w, f);
  if (s.sum == 0) return fail(CoreError::InvalidWeights{"all_zero"});
  Vec wp = unit_mean_weights(w);
  double dev = 0.0;
  for (Eigen::Index i = 0; i < wp.size(); ++i) {
    const double d = std::fabs(wp(i) - 1.0);
    if (d > dev) dev = d;
  }
  if (dev < 1e-12) return PreparedWeights{std::nullopt, static_cast<double>(n)};
  return PreparedWeights{std::move(wp), s.sum * s.sum / s.sum_sq};
}

Result<PreparedWeights> check_weights_for_k(const std::optional<VecView>& weights, std::size_t n,
                                            std::uint64_t k) {
  auto pw = prepare_weights(weights, n);
  if (!pw) return pw;
  const double need = k == UINT64_MAX ? 0x1p64 : static_cast<double>(k + 1);
  // Written so that a NaN n_eff fails too.
  if (!(pw->n_eff >= need)) {
    if (pw->weights) return fail(CoreError::InvalidWeights{"insufficient_effective_n"});
    return fail(CoreError::InvalidArgument{
        fill_template("insufficient n for k={}: need n >= k + 1 (got n={})",
                      {format_count(k), format_shortest(pw->n_eff)})});
  }
  return pw;
}

Vec fit_row_scale(const VecView& weights) {
  const double f = detail::weight_prescale(weights);
  if (weights.len == 0 || detail::weight_sums(weights, f).sum == 0)
    panic("fit_row_scale: positive weight sum");
  Vec r = unit_mean_weights(weights);
  for (Eigen::Index i = 0; i < r.size(); ++i) r(i) = std::sqrt(r(i));
  return r;
}

}  // namespace vexlor::core
