// Eigenvalues of a large symmetric matrix through a Householder reduction to
// tridiagonal form whose two O(n^2) steps per reflection (the rank-2 update
// and the next product, fused) run on the pool by columns. Each entry of the
// product A v is one column's sum in the kernels' fixed lanes, and the
// tridiagonal matrix's eigenvalues are bisected one by one, so the bits depend
// neither on the thread count nor on the machine.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "simd/kernels.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {
namespace {

// Above this order the reduction on the pool beats the plain solver.
constexpr Eigen::Index kParallelOrder = 256;

// Tiles of the scaling and mirroring pass.
constexpr std::size_t kTile = 64;

// Below this order a reflection's update and product cost less than handing
// them to the pool.
constexpr std::size_t kPoolOrder = 192;

// Eigenvalues bisected together, one per lane of the Sturm counts' kernel.
constexpr std::size_t kBisectBatch = 32;

// The least sum of squares whose reflection is taken. Below it the squares may
// have lost their relative accuracy to underflow: each subnormal square is off
// by up to 2^-1075, n of them by n 2^-1075, which against a sum of at least
// min / eps = 2^-970 is n 2^-105, far below eps for any length.
constexpr double kTinySquares =
    std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();

// Ascending eigenvalues of the symmetric tridiagonal matrix of diagonal d and
// off-diagonal e, entries at most a few units in size, by bisection on Sturm
// counts: the k-th smallest's interval starts at the Gershgorin bounds and
// halves until it is within a unit in the last place of the matrix's norm or
// two of its own ends. Each eigenvalue's steps are its own, so the batches run
// on the pool in any split with the same bits; its cost does not depend on
// how the eigenvalues cluster.
Vec tridiagonal_eigenvalues(const Vec& d, const Vec& e) {
  const auto n = static_cast<std::size_t>(d.size());
  std::vector<double> e2(n > 0 ? n - 1 : 0);
  double lo = d[0], hi = d[0], e2max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double left = i > 0 ? std::fabs(e[static_cast<Eigen::Index>(i - 1)]) : 0.0;
    const double right = i + 1 < n ? std::fabs(e[static_cast<Eigen::Index>(i)]) : 0.0;
    lo = std::fmin(lo, d[static_cast<Eigen::Index>(i)] - (left + right));
    hi = std::fmax(hi, d[static_cast<Eigen::Index>(i)] + (left + right));
    if (i + 1 < n) {
      e2[i] = right * right;
      e2max = std::fmax(e2max, e2[i]);
    }
  }
  constexpr double ulp = std::numeric_limits<double>::epsilon();
  const double norm = std::fmax(std::fabs(lo), std::fabs(hi));
  const double pivmin = std::numeric_limits<double>::min() * std::fmax(1.0, e2max);
  // Widened so that rounding in the counts cannot put an eigenvalue outside.
  const double pad = 2.1 * ulp * norm * static_cast<double>(n) + 4.2 * pivmin;
  lo = lo - pad;
  hi = hi + pad;
  const double abs_tol = ulp * norm;
  const simd::Kernels& kernels = simd::kernels();

  Vec values(static_cast<Eigen::Index>(n));
  const std::size_t batches = (n + kBisectBatch - 1) / kBisectBatch;
  parallel_for_ranges(IndexRange<std::size_t>(0, batches), [&](IndexRange<std::size_t> range) {
    for (std::size_t b = range.begin(); b < range.end(); ++b) {
      const std::size_t k0 = b * kBisectBatch, count = std::min(kBisectBatch, n - k0);
      double left[kBisectBatch], right[kBisectBatch], mid[kBisectBatch], below[kBisectBatch];
      bool active[kBisectBatch];
      for (std::size_t t = 0; t < count; ++t) {
        left[t] = lo;
        right[t] = hi;
        active[t] = true;
      }
      for (std::size_t live = count; live > 0;) {
        for (std::size_t t = 0; t < count; ++t) mid[t] = 0.5 * (left[t] + right[t]);
        kernels.sturm_counts(d.data(), e2.data(), n, pivmin, mid, count, below);
        live = 0;
        for (std::size_t t = 0; t < count; ++t) {
          if (!active[t]) continue;
          if (below[t] > static_cast<double>(k0 + t))
            right[t] = mid[t];
          else
            left[t] = mid[t];
          const double width = right[t] - left[t];
          const double tol = std::fmax(abs_tol, 2.0 * ulp * std::fmax(std::fabs(left[t]),
                                                                       std::fabs(right[t])));
          const double next = 0.5 * (left[t] + right[t]);
          active[t] = width > tol && next != left[t] && next != right[t];
          live += active[t] ? 1 : 0;
        }
      }
      for (std::size_t t = 0; t < count; ++t)
        values[static_cast<Eigen::Index>(k0 + t)] = 0.5 * (left[t] + right[t]);
    }
  });
  return values;
}

}  // namespace

std::optional<Vec> symmetric_eigenvalues_parallel(Mat&& a) {
  if (a.rows() != a.cols()) panic("symmetric_eigenvalues_parallel: matrix not square");
  const auto n = static_cast<std::size_t>(a.rows());
  if (n == 0) return Vec(0);
  // Scaled by the largest |entry| so that the squared norms neither overflow
  // nor underflow; a tile with a NaN or an infinity reports infinity.
  const std::size_t tiles = (n + kTile - 1) / kTile;
  std::vector<double> tile_max(tiles, 0.0);
  parallel_for_each_item(std::size_t{0}, tiles, [&](std::size_t t) {
    double m = 0.0;
    bool finite = true;
    for (std::size_t j = t * kTile; j < std::min(n, (t + 1) * kTile); ++j)
      for (std::size_t i = j; i < n; ++i) {
        finite = finite && std::isfinite(a(i, j));
        m = std::fmax(m, std::fabs(a(i, j)));
      }
    tile_max[t] = finite ? m : std::numeric_limits<double>::infinity();
  });
  double scale = 0.0;
  for (double m : tile_max) {
    if (!std::isfinite(m)) return std::nullopt;
    scale = std::fmax(scale, m);
  }
  if (scale == 0.0) scale = 1.0;
  // Full storage, made exactly symmetric from the lower triangle: column j is
  // then row j, so the product reads contiguous columns. Tile by tile, each
  // lower tile scaled and copied into its mirror.
  parallel_for_each_item(std::size_t{0}, tiles, [&](std::size_t t) {
    const std::size_t j0 = t * kTile, j1 = std::min(n, j0 + kTile);
    for (std::size_t i0 = j0; i0 < n; i0 += kTile) {
      const std::size_t i1 = std::min(n, i0 + kTile);
      for (std::size_t j = j0; j < j1; ++j)
        for (std::size_t i = std::max(i0, j); i < i1; ++i) a(i, j) = a(i, j) / scale;
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = j0; j < std::min(j1, i + 1); ++j) a(j, i) = a(i, j);
    }
  });
  double* const base = a.data();
  auto col = [&](std::size_t j) { return base + j * n; };
  const simd::Kernels& kernels = simd::kernels();

  Vec diag(static_cast<Eigen::Index>(n));
  Vec sub(static_cast<Eigen::Index>(n > 1 ? n - 1 : 0));
  // The rank-2 update A -= v w' + w v' of the last reflection, applied to each
  // column lazily, fused with the next product.
  std::vector<double> v(n, 0.0), w(n, 0.0), v_next(n, 0.0), p(n, 0.0);
  bool pending = false;

  for (std::size_t k = 0; k < n; ++k) {
    double* ck = col(k);
    if (pending)
      for (std::size_t i = k; i < n; ++i) {
        const double t = v[i] * w[k];
        const double u = w[i] * v[k];
        ck[i] = ck[i] - (t + u);
      }
    diag[static_cast<Eigen::Index>(k)] = ck[k];
    if (k + 1 == n) break;
    if (k + 2 == n) {
      sub[static_cast<Eigen::Index>(k)] = ck[k + 1];
      continue;  // the pending update still reaches the last column
    }
    // Reflection H = I - tau v v' (v[k+1] = 1) with H x = beta e1 for
    // x = A(k+1:n, k).
    const double alpha = ck[k + 1];
    double tail = 0.0;
    for (std::size_t i = k + 2; i < n; ++i) tail = tail + ck[i] * ck[i];
    double tau = 0.0, beta = alpha;
    // A tail whose squares may have underflowed is left out: its reflection
    // would not be orthogonal (tau far from 2 / v'v), and would spread that
    // error over the heavy rows it also mixes (half the norm on graded
    // matrices with their small entries first). Left out, each such tail
    // moves the eigenvalues by at most its norm, below 2^-485 of the
    // matrix's largest entry.
    if (tail >= kTinySquares) {
      beta = std::sqrt(alpha * alpha + tail);
      if (alpha >= 0.0) beta = -beta;
      tau = (beta - alpha) / beta;
      const double scale = 1.0 / (alpha - beta);
      v_next[k + 1] = 1.0;
      for (std::size_t i = k + 2; i < n; ++i) v_next[i] = ck[i] * scale;
    }
    sub[static_cast<Eigen::Index>(k)] = beta;

    // Columns k+1..n-1: the pending update on rows k+1..n-1, then
    // p_j = tau * A(k+1:n, j)' v, each column's sum in the kernels' lanes;
    // the columns' split across the pool changes no bit.
    const std::size_t first = k + 1;
    const bool old = pending, reflect = tau != 0.0;
    if (old || reflect) {
      const double* pv = old ? v.data() : nullptr;
      auto run = [&](std::size_t c0, std::size_t c1) {
        kernels.update_dots(base, n, c0, c1, first, n, pv, w.data(), v_next.data(), p.data());
      };
      if (n - first < kPoolOrder)
        run(first, n);
      else
        parallel_for_ranges(IndexRange<std::size_t>(first, n),
                            [&](IndexRange<std::size_t> r) { run(r.begin(), r.end()); });
      for (std::size_t i = first; i < n; ++i) p[i] = tau * p[i];
    }
    pending = reflect;
    if (!reflect) continue;
    // w = p - (tau/2)(p'v) v.
    double pv = 0.0;
    for (std::size_t i = first; i < n; ++i) pv = pv + p[i] * v_next[i];
    const double c = -0.5 * tau * pv;
    std::swap(v, v_next);
    for (std::size_t i = first; i < n; ++i) w[i] = p[i] + c * v[i];
  }

  Vec values = tridiagonal_eigenvalues(diag, sub);
  for (Eigen::Index i = 0; i < values.size(); ++i) values[i] = values[i] * scale;
  return values;
}

std::optional<Vec> symmetric_eigenvalues_by_order(Mat&& g) {
  if (g.rows() > kParallelOrder) return symmetric_eigenvalues_parallel(std::move(g));
  return symmetric_eigenvalues(MatView::of(g));
}

}  // namespace vexlor::core
