/*
 * Sparsifies a weight vector by keeping its largest-magnitude entries and scaling it to unit norm,
 * and measures the norm of those kept entries with the gap to the largest one dropped. Both rank
 * entries by mag_key, so ordering is by absolute value, with infinity above every finite value and
 * NaN above infinity.
 */
#include "vexlor/core/keep.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

// Magnitude key: the bit pattern with the sign cleared orders +0 == -0 <
// finite < inf < NaN, and NaNs among themselves by payload.
std::uint64_t mag_key(double x) {
  // For non-negative doubles the bit pattern, read as an integer, grows with the value.
  return std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL;
}

}  // namespace

bool select_keep_and_normalize(Vec& w, std::uint64_t keep, double floor) {
  const auto len = static_cast<std::size_t>(w.size());
  // keep >= len keeps every entry and only normalizes.
  if (keep < len) {
    std::vector<std::size_t> idx(len);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    const double* d = w.data();
    // Equal magnitudes go to the lower index. For w = (3, -3, 1) and keep = 1, index 0 survives: w
    // becomes (3, 0, 0), then (1, 0, 0).
    auto before = [d](std::size_t a, std::size_t b) {
      const std::uint64_t ka = mag_key(d[a]), kb = mag_key(d[b]);
      return ka > kb || (ka == kb && a < b);
    };
    const auto k = static_cast<std::ptrdiff_t>(keep);
    std::nth_element(idx.begin(), idx.begin() + k, idx.end(), before);
    for (auto it = idx.begin() + k; it != idx.end(); ++it) w(static_cast<Eigen::Index>(*it)) = 0.0;
  }
  const double norm = stable_norm(VecView::of(w));
  // Returns false with w already sparsified but unscaled. A NaN norm fails this comparison, so
  // such a vector is scaled, not rejected.
  if (floor > norm) return false;
  const double inv = 1.0 / norm;
  for (Eigen::Index j = 0; j < w.size(); ++j) w(j) = inv * w(j);
  return true;
}

std::pair<double, double> kept_norm(std::span<const double> v, std::optional<std::uint64_t> keep) {
  const double inf = std::numeric_limits<double>::infinity();
  if (!keep || *keep >= v.size()) {
    const double norm = stable_norm(VecView::contiguous(v.data(), v.size()));
    return {norm, inf};
  }
  std::vector<std::uint64_t> keys(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) keys[i] = mag_key(v[i]);
  const auto k = static_cast<std::ptrdiff_t>(*keep);
  // Integer keys sort as magnitudes; bit_cast turns each back into the absolute value.
  std::nth_element(keys.begin(), keys.begin() + k, keys.end(), std::greater<>());
  double sum = -0.0, smallest_kept = inf;
  for (auto it = keys.begin(); it != keys.begin() + k; ++it) {
    const double a = std::bit_cast<double>(*it);
    sum = sum + a * a;
    if (!std::isnan(a) && a < smallest_kept) smallest_kept = a;
  }
  // keep < size here, so the dropped range is non-empty. For v = (4, -2, 1) and keep = 2: norm
  // sqrt(20), margin 2 - 1 = 1.
  const std::uint64_t largest_left = *std::max_element(keys.begin() + k, keys.end());
  return {std::sqrt(sum), smallest_kept - std::bit_cast<double>(largest_left)};
}

}  // namespace vexlor::core
