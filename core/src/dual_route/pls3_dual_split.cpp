// One split of the two-block split_exact statistic on its kernels: the kernels, each
// column's certified Fisher z (dense and Y-sparse branches), and the support gap ratio.
// The bound terms are formed as written and the dot products run in index order; both
// decide which columns are accepted, so do not reassociate them.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "dual_route/pls3_dual.hpp"
#include "pls3/floors.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "signal_test/split_blocks.hpp"
#include "signal_test/split_k1.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/keep.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

constexpr double kEps = 0x1p-52;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Factors of the rounding bounds bn and sc of pls3_dual_column.
constexpr double kBoundFactor = 4.0;
constexpr double kScaleFactor = 8.0;
constexpr double kMinResolved = 1e-12;
// Sparse branch: the leading eigenvalue must stand this far above the second, the keep set
// must be separated by this share of the largest entry, and convergence must not be within
// this band of the tolerance, so that the direct refit would make the same choices.
constexpr double kMinEigenGap = 1e-4;
constexpr double kMinKeepGap = 1e-10;
constexpr double kBandOfTol = 1e-5;
constexpr double kMinBand = 1e-13;
constexpr double kSelectFloor = 1e-14;
// Past this many iterations, a support whose two leading eigenvalues are this close
// (as a ratio) converges too slowly to trust.
constexpr std::uint64_t kSlowIterations = 400;
constexpr double kMaxGapRatio = 400.0;

// Sum of a_j b_j over j in index order, from -0.0.
double dot_in_order(const Vec& a, const Vec& b) {
  double s = -0.0;
  for (Eigen::Index j = 0; j < a.size(); ++j) s = s + a[j] * b[j];
  return s;
}

// Magnitudes compared as the bit patterns of |w_j| (the total order of doubles).
std::uint64_t magnitude_key(double x) {
  return std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL;
}

// (c_t, c_{t+1}, largest): the t-th and (t+1)-th largest |w_j| and the largest, t < len.
struct KeepEdge {
  double kept = 0.0;
  double next = 0.0;
  double largest = 0.0;
};
KeepEdge keep_edge(const Vec& w, std::uint64_t t) {
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(w.size()));
  for (std::size_t j = 0; j < keys.size(); ++j)
    keys[j] = magnitude_key(w[static_cast<Eigen::Index>(j)]);
  const auto at = static_cast<std::ptrdiff_t>(t);
  std::nth_element(keys.begin(), keys.begin() + at, keys.end(), std::greater<>());
  KeepEdge e;
  e.next = std::bit_cast<double>(keys[static_cast<std::size_t>(t)]);
  e.kept = std::bit_cast<double>(*std::min_element(keys.begin(), keys.begin() + at));
  e.largest = std::bit_cast<double>(*std::max_element(keys.begin(), keys.begin() + at));
  return e;
}

// One response column's blocks.
struct ColumnBlocks {
  Mat ys_a;  // standardised training responses
  Mat ys_b;  // held-out responses with the training moments
};

// Fisher z of the held-out correlation for the direction whose X side comes from vx (the
// scores cross-kernel Ys_A vx, a positive multiple of Xt u) and whose Y side is vy.
double fisher_z_of(const Pls3SplitKernel& ker,
                   const ColumnBlocks& c,
                   const Vec& vx,
                   const Vec& vy) {
  const Vec a = matvec(MatView::of(c.ys_a), VecView::of(vx), Par::Sequential);
  const Vec t_b = matvec(MatView::of(ker.cross_kernel), VecView::of(a), Par::Sequential);
  const Vec s_b = matvec(MatView::of(c.ys_b), VecView::of(vy), Par::Sequential);
  return fisher_z(pls3_pearson(VecView::of(t_b), VecView::of(s_b)));
}

}  // namespace

Pls3SplitKernel pls3_split_kernel(const MatView& x, std::uint64_t q, const RowSplit& split) {
  const std::size_t p = x.cols, n_tr = split.first.size(), n_te = split.rest.size();
  detail::SplitKernels kernels = detail::split_kernels(x, split, split_block_width(n_tr, n_te));
  Pls3SplitKernel out;
  out.kernel = std::move(kernels.kernel);
  out.cross_kernel = std::move(kernels.cross_kernel);
  out.x_norm = kernels.x_norm;
  const double size = static_cast<double>(2 * n_tr + p + q);
  out.err_s = (size * kEps) * (out.x_norm * out.x_norm);
  return out;
}

std::vector<std::optional<double>> pls3_dual_split_row(const Pls3DualInputs& in,
                                                       const RowSplit& split) {
  const std::uint64_t cols = sat_add(in.perms.rows(), 1);
  const Pls3SplitKernel ker = pls3_split_kernel(in.x, in.y.cols, split);
  if (!all_finite(ker.kernel) || !all_finite(ker.cross_kernel))
    return std::vector<std::optional<double>>(static_cast<std::size_t>(cols));
  return map_in_batches(cols, std::min(cols, in.column_width), [&](std::uint64_t b) {
    return pls3_dual_column(in, split, ker, b);
  });
}

std::optional<double> pls3_dual_column(const Pls3DualInputs& in,
                                       const RowSplit& split,
                                       const Pls3SplitKernel& ker,
                                       std::uint64_t b) {
  const std::uint64_t p = in.x.cols, q = in.y.cols, n_tr = split.first.size();
  const Mat y_a = pls3_response_rows(in.y, split.first, in.perms, b);
  const Mat y_b = pls3_response_rows(in.y, split.rest, in.perms, b);
  StandardizedNoNorm std_a = standardize_weighted(MatView::of(y_a), std::nullopt);
  ColumnBlocks c{
      std::move(std_a.xs),
      standardize_with(MatView::of(y_b), VecView::of(std_a.mean), VecView::of(std_a.scale))};
  if (!all_finite(c.ys_b)) return 0.0;

  const Mat k_ys = matmul(MatView::of(ker.kernel), MatView::of(c.ys_a), Par::Sequential);
  const Mat s = matmul(transposed(MatView::of(c.ys_a)), MatView::of(k_ys), Par::Sequential);
  // A non-finite S says nothing about the direction: the direct refit decides.
  if (!all_finite(s)) return std::nullopt;
  const auto eig = symmetric_eigen(MatView::of(s));
  if (!eig || q == 0) return 0.0;
  const auto top = static_cast<Eigen::Index>(q - 1);
  const double lambda = eig->values[top];

  // The leading eigenvalue must clear the rounding bound of S (bn) and, as a singular
  // value sqrt(lambda), the rounding floor of the direct fit eight times over (sc).
  const double n_y = stable_norm(MatView::of(c.ys_a));
  const double bn = kBoundFactor * ker.err_s * (n_y * n_y);
  const double g = static_cast<double>(std::max({p, q, n_tr}));
  const double sc = kScaleFactor * n_y * g * kEps * ker.x_norm;
  const double root = std::sqrt(lambda);
  if (!(lambda >= bn && lambda >= kMinResolved * root && lambda >= root * sc)) return std::nullopt;

  if (!in.keep_y || *in.keep_y >= q) {
    const Vec v = eig->vectors.col(top);
    return fisher_z_of(ker, c, v, v);
  }

  // Y-sparse branch: the power steps of the sparse fit (with no X-side keep, u is M v
  // normalised, so v's step is S v), each choice checked to be clear of its ties.
  const std::uint64_t t = *in.keep_y;
  if (t == 0) panic("pls3_dual_column: keep_y must be at least 1");
  const double lambda2 = eig->values[top - 1];
  if (lambda - lambda2 < kMinEigenGap * lambda) return std::nullopt;
  const double band = std::max(kBandOfTol * in.tol, kMinBand);
  Vec v = eig->vectors.col(top);
  Vec v_old = v;
  std::uint64_t it = 0;
  while (it < in.max_iter) {
    ++it;
    v_old = v;
    Vec w = matvec(MatView::of(s), VecView::of(v_old), Par::Sequential);
    const KeepEdge edge = keep_edge(w, t);
    if (edge.kept - edge.next <= kMinKeepGap * edge.largest) return std::nullopt;
    if (!select_keep_and_normalize(w, t, kSelectFloor)) return 0.0;
    v = std::move(w);
    const double change = detail::max_abs_change(v, v_old);
    if (std::fabs(change - in.tol) <= band) return std::nullopt;
    if (change < in.tol) break;
  }
  if (it > kSlowIterations && support_gap_ratio(MatView::of(s), VecView::of(v)) > kMaxGapRatio)
    return std::nullopt;
  const Vec sv = matvec(MatView::of(s), VecView::of(v_old), Par::Sequential);
  const double a1 = dot_in_order(v, sv);
  const double a2 = dot_in_order(v_old, sv);
  const double r2 = std::sqrt(a2);
  if (!(a1 >= bn && a2 >= bn && a1 >= sc * r2 && a1 >= kMinResolved * r2)) return std::nullopt;
  // The direct fit takes its X weights from v_old (u = M v_old normalised) and its Y
  // weights from the final v.
  return fisher_z_of(ker, c, v_old, v);
}

double support_gap_ratio(const MatView& s, const VecView& v) {
  std::vector<std::size_t> support;
  for (std::size_t j = 0; j < v.len; ++j)
    if (v[j] != 0.0) support.push_back(j);  // NaN != 0 holds
  if (support.size() < 2) return 0.0;
  const auto r = static_cast<Eigen::Index>(support.size());
  Mat sub(r, r);
  for (Eigen::Index j = 0; j < r; ++j)
    for (Eigen::Index i = 0; i < r; ++i)
      sub(i, j) = s(support[static_cast<std::size_t>(i)], support[static_cast<std::size_t>(j)]);
  const auto eig = symmetric_eigen(MatView::of(sub));
  if (!eig) return kInf;
  const double top = eig->values[r - 1], second = eig->values[r - 2];
  if (top > 0.0) return top / (top - second);
  return kInf;
}

}  // namespace vexlor::core
