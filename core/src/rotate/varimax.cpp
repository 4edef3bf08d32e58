// Varimax by Kaiser's pairwise plane rotations. Every sum below runs over the
// rows in index order, and the pairs run in the order (0,1), (0,2), ...,
// (k-2,k-1); the order is part of the result, so do not reassociate.

#include "vexlor/core/varimax.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// A row of the target whose norm is at or below this is left as it is: it
// carries no direction to normalise.
constexpr double kKaiserFloor = 1e-12;
// The angle that maximises the criterion in one plane is a quarter of the
// angle of the (numerator, denominator) vector.
constexpr double kAngleFactor = 0.25;

std::unexpected<CoreError> invalid_input(std::string message) {
  return fail(CoreError::InvalidInput{std::move(message)});
}

// The target as an owned column-major copy, its rows scaled to unit norm when
// kaiser is set. Each row norm sums the squares over the columns in order.
Mat normalized_target(const MatView& a, bool kaiser) {
  Mat b = as_col_major_map(a);
  if (!kaiser) return b;
  const Eigen::Index rows = b.rows(), cols = b.cols();
  Vec norm = Vec::Zero(rows);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) norm[i] = norm[i] + b(i, j) * b(i, j);
  for (Eigen::Index i = 0; i < rows; ++i) {
    if (std::isinf(norm[i])) {
      // The squares overflowed: the row and its norm in units of its largest
      // entry's power of two, which leaves their quotient exact.
      const int e = std::ilogb(b.row(i).cwiseAbs().maxCoeff());
      double sum = 0.0;
      for (Eigen::Index j = 0; j < cols; ++j) {
        b(i, j) = std::ldexp(b(i, j), -e);
        sum = sum + b(i, j) * b(i, j);
      }
      norm[i] = std::sqrt(sum);  // at least 1, far above the floor
      continue;
    }
    const double h = std::sqrt(norm[i]);
    norm[i] = h > kKaiserFloor ? h : 1.0;
  }
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) b(i, j) = b(i, j) / norm[i];
  return b;
}

// Outside [2^-kScaleBound, 2^kScaleBound] the fourth powers and their sums
// over- or underflow, so the sweeps see the target in units of a power of two.
constexpr int kScaleBound = 128;

// The exponent e that brings b's largest entry into [1, 2) when it lies out of
// bounds, else 0; b is multiplied by 2^-e. Exact, so the angles are those of
// the unscaled target and the criterion is 2^(-4e) times its own.
int rescale(Mat& b) {
  const double largest = b.size() == 0 ? 0.0 : b.cwiseAbs().maxCoeff();
  if (largest == 0.0 || (largest >= std::ldexp(1.0, -kScaleBound) &&
                         largest <= std::ldexp(1.0, kScaleBound)))
    return 0;
  const int e = std::ilogb(largest);
  for (Eigen::Index j = 0; j < b.cols(); ++j)
    for (Eigen::Index i = 0; i < b.rows(); ++i) b(i, j) = std::ldexp(b(i, j), -e);
  return e;
}

// tol > d 2^shift, the convergence test on the caller's scale, decided on the
// scaled rise d. tol is scaled instead of d, and a rise of exactly zero stops
// at any positive tol even where the scaled tol underflows.
bool below_tol(double tol, double d, int shift) {
  return std::ldexp(tol, -shift) > d || (d == 0.0 && tol > 0.0);
}

// Rotates columns x and y of `m` by the angle (c, s): x <- c x + s y,
// y <- c y - s x, both from the old values.
void rotate_plane(Mat& m, Eigen::Index a, Eigen::Index b, double c, double s) {
  double* x = m.col(a).data();
  double* y = m.col(b).data();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    const double xi = x[i], yi = y[i];
    x[i] = c * xi + s * yi;
    y[i] = c * yi - s * xi;
  }
}

// One sweep over all column pairs of b, each pair seeing the columns as the
// pairs before it left them; the same plane rotations accumulate in r.
void sweep(Mat& b, Mat& r) {
  const Eigen::Index k = b.cols();
  const double rows = static_cast<double>(b.rows());
  for (Eigen::Index a = 0; a + 1 < k; ++a) {
    for (Eigen::Index c2 = a + 1; c2 < k; ++c2) {
      const double* x = b.col(a).data();
      const double* y = b.col(c2).data();
      double su = 0.0, sv = 0.0, suu = 0.0, svv = 0.0, suv = 0.0;
      for (Eigen::Index i = 0; i < b.rows(); ++i) {
        const double u = x[i] * x[i] - y[i] * y[i];
        const double v = 2.0 * x[i] * y[i];
        su = su + u;
        sv = sv + v;
        suu = suu + u * u;
        svv = svv + v * v;
        suv = suv + u * v;
      }
      const double numerator = 2.0 * (suv - su * sv / rows);
      const double denominator = (suu - svv) - (su * su - sv * sv) / rows;
      const double phi = kAngleFactor * detail::fixed_atan2(numerator, denominator);
      const double c = detail::fixed_cos(phi), s = detail::fixed_sin(phi);
      rotate_plane(b, a, c2, c, s);
      rotate_plane(r, a, c2, c, s);
    }
  }
}

}  // namespace

double varimax_criterion(const Mat& b) {
  // Every column's means are 0/0 without rows; no need to visit the columns.
  if (b.rows() == 0) return std::numeric_limits<double>::quiet_NaN();
  const double rows = static_cast<double>(b.rows());
  double total = 0.0;
  for (Eigen::Index j = 0; j < b.cols(); ++j) {
    double s2 = 0.0, s4 = 0.0;
    for (Eigen::Index i = 0; i < b.rows(); ++i) {
      const double sq = b(i, j) * b(i, j);
      s2 = s2 + sq;
      s4 = s4 + sq * sq;
    }
    const double mean2 = s2 / rows;
    total = total + (s4 / rows - mean2 * mean2);
  }
  return total;
}

Result<Rotation> varimax_rotate(const MatView& w,
                                const RotationOpts& opts,
                                const std::optional<MatView>& l) {
  const std::size_t k = w.cols;
  if (k == 0) return invalid_input("W has K=0");
  if (!all_finite(w)) return invalid_input("W contains non-finite values");
  if (l && l->cols != k) {
    return fail(CoreError::ShapeMismatch{
        fill_template("L.ncols={} but W.ncols={}", {format_count(l->cols), format_count(k)})});
  }
  if (l && !all_finite(*l)) return invalid_input("L contains non-finite values");

  // R first: it is k x k whatever the target, and a k that cannot be held
  // fails here before any loop over the columns.
  Rotation out;
  out.R = identity_matrix(k);
  const MatView target = l ? *l : w;
  if (target.rows == 0) {
    // No rows, no criterion: every rotation is as good as any other, and the
    // sweeps would only turn the identity by NaN angles.
    out.V_converged = std::numeric_limits<double>::quiet_NaN();
    out.W_rot = as_col_major_map(w);
    return out;
  }

  Mat b = normalized_target(target, opts.kaiser_normalize);
  // The criterion of b is that of the caller's target times 2^-shift.
  const int shift = 4 * rescale(b);
  double v_old = varimax_criterion(b);
  out.V_converged = std::ldexp(v_old, shift);
  if (k == 1) {
    out.W_rot = as_col_major_map(w);
    return out;
  }
  for (std::uint64_t s = 1; s <= opts.max_iter; ++s) {
    sweep(b, out.R);
    const double v_new = varimax_criterion(b);
    out.sweeps = s;
    // V_converged stays the value before this sweep.
    if (below_tol(opts.tol, v_new - v_old, shift)) break;
    out.V_converged = std::ldexp(v_new, shift);
    v_old = v_new;
  }
  out.W_rot = matmul(w, MatView::of(out.R), Par::Sequential);
  return out;
}

}  // namespace vexlor::core
