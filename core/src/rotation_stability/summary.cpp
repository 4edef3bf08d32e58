// Summary of the rotation-stability replicates: mean deviations over the
// finite replicates, their ratios, and percentile bands from a bootstrap over
// the finite replicates on its own stream. Means sum in replicate (or draw)
// order, totals in axis order from -0.0; do not reassociate.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rotation_stability/replicate.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bootstrap resamples of the finite replicates.
constexpr std::uint64_t kResamples = 1000;
// Above this share of resamples without any unrotated deviation the baseline
// counts as degenerate.
constexpr double kDegenerateShare = 0.05;

// A replicate counts as finite only when every entry of both vectors is finite, including any
// entries past the first k that the sums never read.
bool is_finite(const RotationDeviations& r) {
  return r.dev_unrot.allFinite() && r.dev_rot.allFinite();
}

// Sums left to right from -0.0, so an empty vector or one of all -0.0 entries stays -0.0, where a
// +0.0 start would give +0.0.
double total_of(const Vec& v) {
  double s = -0.0;
  for (Eigen::Index j = 0; j < v.size(); ++j) s = s + v[j];
  return s;
}

// Only an exactly zero baseline gives NaN; a negative or tiny baseline is divided as it is.
double ratio_or_nan(double rot, double unrot) { return unrot == 0.0 ? kNaN : rot / unrot; }

// The per-axis means over the listed replicates, each added once per listing.
struct Means {
  Vec unrot;
  Vec rot;
};

Means zero_means(Eigen::Index k) { return {Vec::Zero(k), Vec::Zero(k)}; }

// Reads only the first sums.unrot.size() entries of each replicate, so a replicate longer than k
// adds just its first k axes.
void add(Means& sums, const RotationDeviations& r) {
  for (Eigen::Index j = 0; j < sums.unrot.size(); ++j) {
    sums.unrot[j] = sums.unrot[j] + r.dev_unrot[j];
    sums.rot[j] = sums.rot[j] + r.dev_rot[j];
  }
}

void divide(Means& sums, double count) {
  for (Eigen::Index j = 0; j < sums.unrot.size(); ++j) {
    sums.unrot[j] = sums.unrot[j] / count;
    sums.rot[j] = sums.rot[j] / count;
  }
}

}  // namespace

Result<RotationStabilityOutput> summarize_rotation_stability(
    std::span<const RotationDeviations> replicates, const RotationSummaryInputs& in) {
  // A replicate shorter than k on either side stops the run by panic, even one that would have
  // been skipped as non-finite.
  const auto k = static_cast<Eigen::Index>(in.k);
  std::vector<const RotationDeviations*> finite;
  finite.reserve(replicates.size());
  for (const RotationDeviations& r : replicates) {
    if (r.dev_unrot.size() < k || r.dev_rot.size() < k) {
      panic("rotation stability: a replicate holds fewer than k = " + std::to_string(in.k) +
            " deviations");
    }
    if (is_finite(r)) finite.push_back(&r);
  }
  const std::uint64_t total = replicates.size();
  const std::uint64_t skipped = total - finite.size();
  // Skipped replicates as a share of all of them: for example, 2 non-finite of 10 gives 0.2, which
  // fails under a max_skip_rate of 0.1. With no replicates the share is 0, but the empty finite
  // list still fails.
  const double skip_rate =
      static_cast<double>(skipped) / (total == 0 ? 1.0 : static_cast<double>(total));
  if (finite.empty() || skip_rate > in.max_skip_rate) {
    return fail(CoreError::ResamplingDegenerate{skipped, total, skip_rate, in.max_skip_rate});
  }
  const double f = static_cast<double>(finite.size());

  RotationStabilityOutput out;
  out.n_boot = in.n_boot;
  out.m = in.m;
  out.m_rate = in.m_rate;
  out.level = in.level;
  out.seed = in.seed;
  out.n_eff = in.n_eff;
  out.n_boot_finite = finite.size();

  // The point estimates use every finite replicate once, in input order.
  Means means = zero_means(k);
  for (const RotationDeviations* r : finite) add(means, *r);
  divide(means, f);
  out.variance_unrot = total_of(means.unrot);
  out.variance_rot = total_of(means.rot);
  const double point = ratio_or_nan(out.variance_rot, out.variance_unrot);
  // The per-axis ratios are taken before the means are moved into the output, which leaves
  // means.unrot and means.rot moved-from.
  std::vector<double> axis_point(static_cast<std::size_t>(k));
  for (Eigen::Index j = 0; j < k; ++j) {
    axis_point[static_cast<std::size_t>(j)] = ratio_or_nan(means.rot[j], means.unrot[j]);
  }
  out.variance_unrot_per_axis = std::move(means.unrot);
  out.variance_rot_per_axis = std::move(means.rot);

  std::vector<double> overall;
  std::vector<std::vector<double>> per_axis(static_cast<std::size_t>(k));
  // An exactly zero baseline skips the bootstrap, so both overall and every per_axis list reach
  // percentile_interval empty.
  if (out.variance_unrot == 0.0) {
    out.degenerate_baseline = true;
  } else {
    // Seeded from bootstrap_seed alone, so the same seed and the same finite replicates give the
    // same resamples.
    ChaCha8Stream stream = stream_from_u64(in.bootstrap_seed);
    overall.reserve(kResamples);
    std::uint64_t degenerate = 0;
    for (std::uint64_t b = 0; b < kResamples; ++b) {
      Means sums = zero_means(k);
      // Each resample draws finite.size() replicates with replacement, one index at a time, and
      // divides by the same count as the point means.
      for (std::size_t t = 0; t < finite.size(); ++t) {
        add(sums, *finite[draw_index_below(finite.size(), stream)]);
      }
      divide(sums, f);
      const double unrot = total_of(sums.unrot);
      // A zero or negative total baseline marks the resample as degenerate and leaves it out of
      // the overall ratios.
      if (unrot > 0.0) {
        overall.push_back(total_of(sums.rot) / unrot);
      } else {
        ++degenerate;
      }
      for (Eigen::Index j = 0; j < k; ++j) {
        // Each axis keeps only the resamples with a positive baseline on that axis, so different
        // axes can end with different sample counts.
        if (sums.unrot[j] > 0.0) {
          per_axis[static_cast<std::size_t>(j)].push_back(sums.rot[j] / sums.unrot[j]);
        }
      }
    }
    // With 1000 resamples, 51 degenerate ones (a share of 0.051) mark the baseline degenerate, and
    // 50 do not.
    out.degenerate_baseline =
        static_cast<double>(degenerate) / static_cast<double>(kResamples) > kDegenerateShare;
  }

  // A level of 0.95, for example, gives an alpha of 0.05.
  const double alpha = 1.0 - in.level;
  out.variance_ratio = percentile_interval(point, overall, alpha);
  out.variance_ratio_per_axis.reserve(static_cast<std::size_t>(k));
  for (std::size_t j = 0; j < per_axis.size(); ++j) {
    out.variance_ratio_per_axis.push_back(percentile_interval(axis_point[j], per_axis[j], alpha));
  }
  return out;
}

}  // namespace vexlor::core::detail
