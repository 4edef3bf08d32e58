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

// A row of the target whose norm is at or below this share of the largest row
// norm carries no direction to normalise: it is taken in units of the largest
// row norm instead, so that it stays as small beside the others as it was.
constexpr double kKaiserFloor = 1e-12;
// The angle that maximises the criterion in one plane is a quarter of the
// angle of the (numerator, denominator) vector.
constexpr double kAngleFactor = 0.25;

std::unexpected<CoreError> invalid_input(std::string message) {
  return fail(CoreError::InvalidInput{std::move(message)});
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

// Kaiser normalisation of b (in range, so no square overflows): each row over
// its norm, the sum of its squares over the columns in order. The floor is
// relative, so the rows that count as zero do not depend on the target's units.
void kaiser_normalize(Mat& b) {
  const Eigen::Index rows = b.rows(), cols = b.cols();
  Vec norm = Vec::Zero(rows);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) norm[i] = norm[i] + b(i, j) * b(i, j);
  double largest = 0.0;
  for (Eigen::Index i = 0; i < rows; ++i) {
    norm[i] = std::sqrt(norm[i]);
    if (norm[i] > largest) largest = norm[i];
  }
  const double floor = kKaiserFloor * largest;
  for (Eigen::Index i = 0; i < rows; ++i)
    if (!(norm[i] > floor)) norm[i] = largest > 0.0 ? largest : 1.0;
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) b(i, j) = b(i, j) / norm[i];
}

// The unit of the criterion's rise in the stopping rule: the criterion grows
// with the fourth power of the loadings, so without Kaiser normalisation its rise
// is read in units of the largest column's squared norm, squared (1 for the
// unit-norm weight vectors of a fit). Kaiser rows have unit norm: unit 1.
double criterion_unit(const Mat& b, bool kaiser) {
  if (kaiser) return 1.0;
  double largest = 0.0;
  for (Eigen::Index j = 0; j < b.cols(); ++j) {
    double ss = 0.0;
    for (Eigen::Index i = 0; i < b.rows(); ++i) ss = ss + b(i, j) * b(i, j);
    if (ss > largest) largest = ss;
  }
  return largest > 0.0 ? largest * largest : 1.0;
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

  Mat b = as_col_major_map(target);
  // Without Kaiser normalisation the criterion of b is that of the caller's
  // target times 2^-shift; with it, b does not depend on the target's units.
  int shift = 4 * rescale(b);
  if (opts.kaiser_normalize) {
    kaiser_normalize(b);
    shift = 0;
  }
  const double unit = criterion_unit(b, opts.kaiser_normalize);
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
    if (opts.tol > (v_new - v_old) / unit) break;
    out.V_converged = std::ldexp(v_new, shift);
    v_old = v_new;
  }
  out.W_rot = matmul(w, MatView::of(out.R), Par::Sequential);
  return out;
}

}  // namespace vexlor::core
