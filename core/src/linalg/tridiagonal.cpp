// Eigenvalues of a large symmetric matrix through a Householder reduction to
// tridiagonal form whose two O(n^2) steps per reflection run on the pool.
// Each entry of the product A v and of the updated trailing block is computed
// by one task, its sum over rows in index order, in plain scalar loops; the
// parts depend on the sizes alone, so the bits depend neither on the thread
// count nor on the machine.

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/parallel.hpp"

namespace vexlor::core {
namespace {

// Columns per part of the trailing block: parts fixed by its order alone.
constexpr std::size_t kColumnsPerPart = 32;

}  // namespace

std::optional<Vec> symmetric_eigenvalues_parallel(Mat&& a) {
  if (a.rows() != a.cols()) panic("symmetric_eigenvalues_parallel: matrix not square");
  const auto n = static_cast<std::size_t>(a.rows());
  if (n == 0) return Vec(0);
  // Scaled by the largest |entry| so that the squared norms neither overflow
  // nor underflow.
  double scale = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) {
      if (!std::isfinite(a(i, j))) return std::nullopt;
      scale = std::fmax(scale, std::fabs(a(i, j)));
    }
  if (scale == 0.0) scale = 1.0;
  // Full storage, made exactly symmetric from the lower triangle: column j is
  // then row j, so the product reads contiguous columns.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) {
      a(i, j) = a(i, j) / scale;
      a(j, i) = a(i, j);
    }
  double* const base = a.data();
  auto col = [&](std::size_t j) { return base + j * n; };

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
    if (tail > 0.0) {
      beta = std::sqrt(alpha * alpha + tail);
      if (alpha >= 0.0) beta = -beta;
      tau = (beta - alpha) / beta;
      const double scale = 1.0 / (alpha - beta);
      v_next[k + 1] = 1.0;
      for (std::size_t i = k + 2; i < n; ++i) v_next[i] = ck[i] * scale;
    }
    sub[static_cast<Eigen::Index>(k)] = beta;

    // Columns k+1..n-1: the pending update on rows k+1..n-1, then
    // p_j = tau * A(k+1:n, j)' v, summed over the rows in order.
    const std::size_t first = k + 1, m = n - first;
    const std::size_t parts = std::max<std::size_t>(1, m / kColumnsPerPart);
    const bool old = pending, reflect = tau != 0.0;
    auto run_part = [&](std::size_t part) {
      const std::size_t lo = first + part * m / parts, hi = first + (part + 1) * m / parts;
      std::size_t j = lo;
      // Four columns at a time: four independent sums, each still in row order.
      for (; j + 4 <= hi; j += 4) {
        double* c0 = col(j);
        double* c1 = col(j + 1);
        double* c2 = col(j + 2);
        double* c3 = col(j + 3);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const double w0 = w[j], w1 = w[j + 1], w2 = w[j + 2], w3 = w[j + 3];
        const double v0 = v[j], v1 = v[j + 1], v2 = v[j + 2], v3 = v[j + 3];
        for (std::size_t i = first; i < n; ++i) {
          if (old) {
            const double vi = v[i], wi = w[i];
            c0[i] = c0[i] - (vi * w0 + wi * v0);
            c1[i] = c1[i] - (vi * w1 + wi * v1);
            c2[i] = c2[i] - (vi * w2 + wi * v2);
            c3[i] = c3[i] - (vi * w3 + wi * v3);
          }
          const double x = v_next[i];
          s0 = s0 + c0[i] * x;
          s1 = s1 + c1[i] * x;
          s2 = s2 + c2[i] * x;
          s3 = s3 + c3[i] * x;
        }
        p[j] = tau * s0;
        p[j + 1] = tau * s1;
        p[j + 2] = tau * s2;
        p[j + 3] = tau * s3;
      }
      for (; j < hi; ++j) {
        double* c = col(j);
        const double wj = w[j], vj = v[j];
        double s = 0.0;
        for (std::size_t i = first; i < n; ++i) {
          if (old) c[i] = c[i] - (v[i] * wj + w[i] * vj);
          s = s + c[i] * v_next[i];
        }
        p[j] = tau * s;
      }
    };
    if (old || reflect) {
      if (parts == 1) {
        run_part(0);
      } else {
        parallel_for_ranges(IndexRange<std::size_t>(0, parts), [&](IndexRange<std::size_t> r) {
          for (std::size_t part = r.begin(); part < r.end(); ++part) run_part(part);
        });
      }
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

  Eigen::SelfAdjointEigenSolver<Mat> es;
  es.computeFromTridiagonal(diag, sub, Eigen::EigenvaluesOnly);
  if (es.info() != Eigen::Success) return std::nullopt;
  Vec values = es.eigenvalues();
  for (Eigen::Index i = 0; i < values.size(); ++i) values[i] = values[i] * scale;
  return values;
}

}  // namespace vexlor::core
