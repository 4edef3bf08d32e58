#pragma once
// The designs of the confirmatory routes' tests: X (row-major) with columns of growing
// spread and location, y with signal in the first column, and positive weights.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core::testing {

struct Design {
  std::uint64_t n, p;
  std::vector<double> x, y, w;
  MatView xv() const { return MatView::row_major(x.data(), n, p); }
  VecView yv() const { return VecView::contiguous(y.data(), n); }
  std::optional<VecView> wv(bool weighted) const {
    if (!weighted) return std::nullopt;
    return VecView::contiguous(w.data(), n);
  }
};

inline Design design(
    std::uint64_t n, std::uint64_t p, unsigned seed, double signal = 0.3, double offset = 0.0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.3, 2.0);
  Design d{n, p, std::vector<double>(n * p), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) d.x[i * p + j] = z(gen) * (0.5 + j) + j;
    d.y[i] = signal * d.x[i * p] + z(gen) + offset;
    d.w[i] = u(gen);
  }
  return d;
}

// n x n: column j holds 1e300 on row j and (i + 1) 1e-300 elsewhere. Whatever the split,
// the column of a held-out row has a training scale near 1e-300, so standardising that row
// with it overflows: no fold of such a design is finite.
inline Design overflowing_design(std::uint64_t n, unsigned seed) {
  Design d = design(n, n, seed);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) d.x[i * n + j] = i == j ? 1e300 : (i + 1.0) * 1e-300;
  return d;
}

// The unit-mean weights the confirmatory core hands its routes.
inline std::optional<Vec> unit_weights(const Design& d, bool weighted) {
  if (!weighted) return std::nullopt;
  return prepare_weights(VecView::contiguous(d.w.data(), d.n), d.n)->weights;
}

}  // namespace vexlor::core::testing
