#pragma once
// Varimax rotation of a loading matrix.
//
// varimax_rotate finds an orthogonal k x k matrix R that maximises the varimax
// criterion of a target (W itself, or a separate L with the same number of
// columns) and returns W R. The target's rows are first scaled to unit norm
// (Kaiser normalisation, when asked), then Kaiser's plane rotations sweep over
// all column pairs until a sweep raises the criterion by less than tol.
//
// Contract: W and L are read through their views (any strides) and never
// written. The result is a pure function of the inputs and the options: every
// sum runs in a fixed order on the calling thread. A target with no rows has
// no criterion to raise; it gives the identity rotation (and a NaN criterion).
// A NaN tol never converges, so max_iter sweeps run. R does not depend on the
// target's units: the Kaiser floor is a share of the largest row norm, and tol
// is read in units of the target's own scale (Kaiser rows have unit norm;
// without Kaiser, the rise is divided by the largest column's squared norm,
// squared). A target out of range is seen in units of a power of two, so
// rotate(c W) gives the bits of rotate(W) when c is a power of two.

#include <cstdint>
#include <optional>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

struct RotationOpts {
  // The most sweeps run; 0 runs none.
  std::uint64_t max_iter = 50;
  // A sweep that raises the criterion by less than this (in units of the
  // target's scale) ends the rotation; a signed test, so a sweep that lowers it
  // always ends it. Taken as given: zero, negative and NaN values included.
  double tol = 1e-8;
  // Scale each row of the target to unit norm before the sweeps.
  bool kaiser_normalize = true;
  bool operator==(const RotationOpts&) const = default;
};

struct Rotation {
  Mat W_rot;  // p x k: W R
  Mat R;      // k x k orthogonal; the identity when no sweep ran
  std::uint64_t sweeps = 0;
  // The criterion of the rotated (normalised) target, on the caller's scale;
  // when the last sweep was the one that fell below tol, the criterion before
  // that sweep.
  double V_converged = 0.0;
};

// The varimax criterion: over the columns, the mean of the fourth powers minus
// the square of the mean of the squares, summed. NaN for a matrix without rows.
double varimax_criterion(const Mat& b);

// Errors, in this order: invalid_input "W has K=0"; invalid_input "W contains
// non-finite values"; shape_mismatch "L.ncols={} but W.ncols={}"; invalid_input
// "L contains non-finite values". L may have another number of rows than W.
Result<Rotation> varimax_rotate(const MatView& w,
                                const RotationOpts& opts,
                                const std::optional<MatView>& l);

}  // namespace vexlor::core
