#pragma once
// Two-block test data shared by the tests of the two-block split statistics: seeded blocks
// X (n x p) and Y (n x q) that share one latent direction, and fixed random splits.

#include <cstdint>
#include <random>
#include <vector>

#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"

namespace vexlor::core::testing {

struct Blocks {
  std::uint64_t n = 0, p = 0, q = 0;
  std::vector<double> x;  // row-major
  std::vector<double> y;  // column-major
  MatView xv() const { return MatView::row_major(x.data(), n, p); }
  MatView yv() const { return MatView::col_major(y.data(), n, q); }
};

// Columns of X on mixed scales and offsets; Y's columns load on X's first column with
// weights falling from 1 to 0.3 (times `signal`), so the leading direction stands clear.
inline Blocks two_blocks(
    std::uint64_t n, std::uint64_t p, std::uint64_t q, unsigned seed, double signal = 1.5) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  Blocks b{n, p, q, std::vector<double>(n * p), std::vector<double>(n * q)};
  for (std::size_t i = 0; i < n; ++i) {
    const double latent = z(gen);
    for (std::size_t j = 0; j < p; ++j) b.x[i * p + j] = z(gen) * (0.5 + j % 7) + (j % 5) * 2.0;
    b.x[i * p] += 3.0 * latent;
    for (std::size_t c = 0; c < q; ++c) {
      const double load = q == 1 ? 1.0 : 1.0 - 0.7 * static_cast<double>(c) / (q - 1);
      b.y[c * n + i] = z(gen) * (1.0 + 0.3 * c) + signal * load * latent + c;
    }
  }
  return b;
}

// n_splits splits of n rows with m training rows, from a fixed stream.
inline std::vector<RowSplit> fixed_splits(std::uint64_t n,
                                          std::uint64_t m,
                                          std::uint64_t n_splits,
                                          std::uint64_t seed) {
  ChaCha8Stream stream = stream_from_u64(seed);
  std::vector<RowSplit> out;
  for (std::uint64_t s = 0; s < n_splits; ++s) out.push_back(random_split(n, m, stream));
  return out;
}

}  // namespace vexlor::core::testing
