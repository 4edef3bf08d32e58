// One replicate of the rotation stability and its orthogonal Procrustes step.
// The deviation sums run over the rows in order; do not reassociate.

#include "rotation_stability/replicate.hpp"

#include <Eigen/SVD>
#include <limits>
#include <string>

#include "vexlor/core/linalg.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/subsample.hpp"
#include "vexlor/matcher/signed_permutation.hpp"

namespace vexlor::core::detail {
namespace {

CoreError from_matcher(const matcher::ProcrustesError& e) {
  if (std::holds_alternative<matcher::ProcrustesError::NonFinite>(e.kind)) {
    return CoreError::NonFiniteInput{};
  }
  return CoreError::Internal{"procrustes alignment failed: " + e.message()};
}

// Matches `a` to `reference` up to a signed permutation of its columns; entry j
// of the result is the squared distance of the matched column from column j.
Result<Vec> matched_deviations(const MatView& a, const MatView& reference) {
  auto match =
      matcher::match_signed_permutation(as_col_major_map(a), as_col_major_map(reference), false);
  if (!match) return fail(from_matcher(match.error()));
  Vec dev(static_cast<Eigen::Index>(reference.cols));
  for (std::size_t j = 0; j < reference.cols; ++j) {
    const std::size_t h = match->perm[j];
    const double sign = match->signs[j];
    double s = 0.0;
    for (std::size_t i = 0; i < reference.rows; ++i) {
      const double d = sign * a(i, h) - reference(i, j);
      s = s + d * d;
    }
    dev[static_cast<Eigen::Index>(j)] = s;
  }
  return dev;
}

}  // namespace

Mat procrustes_rotation(const MatView& a, const MatView& b) {
  const Mat m = matmul(transposed(a), b, Par::Sequential);
  Eigen::JacobiSVD<Mat> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) {
    return Mat::Constant(m.rows(), m.cols(), std::numeric_limits<double>::quiet_NaN());
  }
  return matmul(
      MatView::of(svd.matrixU()), transposed(MatView::of(svd.matrixV())), Par::Sequential);
}

Result<RotationDeviations> rotation_stability_replicate(const RotationReplicateInputs& in,
                                                        ChaCha8Stream& stream) {
  const RowSplit split = draw_subsample(in.x.rows, in.m, stream);
  auto w_rep = refit_w_on_rows(in.x, in.y, split.first, in.k, in.pre_standardized, in.weights);
  if (!w_rep) return fail(std::move(w_rep.error()));
  const MatView rep = MatView::of(*w_rep);

  const Mat q = procrustes_rotation(rep, in.w_full);
  const Mat aligned = matmul(rep, MatView::of(q), Par::Sequential);

  // A separate target gives every replicate the one rotation of L, which adds
  // nothing to the Procrustes turn that the rotated arm sees; the unrotated arm
  // is then measured after the same turn, so that the two compare.
  RotationDeviations out;
  auto unrot = matched_deviations(in.l ? MatView::of(aligned) : rep, in.w_full);
  if (!unrot) return fail(std::move(unrot.error()));
  out.dev_unrot = std::move(*unrot);

  auto rotated = varimax_rotate(MatView::of(aligned), in.rotation, in.l);
  if (!rotated) return fail(std::move(rotated.error()));

  auto rot = matched_deviations(MatView::of(rotated->W_rot), in.w_rot_full);
  if (!rot) return fail(std::move(rot.error()));
  out.dev_rot = std::move(*rot);
  return out;
}

RotationDeviations rotation_stability_replicate_task(const RotationReplicateInputs& in,
                                                     std::uint64_t i,
                                                     std::span<const std::uint64_t> seeds) {
  ChaCha8Stream stream = replicate_stream(i, seeds);
  auto out = rotation_stability_replicate(in, stream);
  if (out) return std::move(*out);
  const auto k = static_cast<Eigen::Index>(in.k);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {Vec::Constant(k, nan), Vec::Constant(k, nan)};
}

}  // namespace vexlor::core::detail
