// m-out-of-n subsample intervals: replicates run through the engine, then the rate tests
// and the intervals are formed on the calling thread from the outcomes in replicate order.
// The sums below run left to right from -0.0 in the stated order; do not reassociate.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fit/observations.hpp"
#include "subsample/summary.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/standardize.hpp"
#include "linalg/fixed_math.hpp"
#include "linalg/special_functions.hpp"

namespace vexlor::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only an InvalidWeights error whose reason is insufficient_effective_n becomes a skip; every
// other error counts as a failed replicate.
ReplicateOutcome classify(const CoreError& e) {
  if (const auto* w = e.get_if<CoreError::InvalidWeights>();
      w && w->reason == "insufficient_effective_n") {
    return ReplicateSkipped{};
  }
  return ReplicateFailed{};
}

// The full-data coefficients and leverages must cover all p columns.
void require_observed(const VecView& beta_obs, const VecView& leverage_obs, std::uint64_t p) {
  // A contract breach by the caller, so it panics rather than returning an error.
  if (beta_obs.size() < p || leverage_obs.size() < p) {
    panic("subsample intervals: observed coefficients or leverages shorter than p = " +
          std::to_string(p));
  }
}

// Keeps leverage bounds inside [0, 1]; a NaN fails both comparisons and is returned unchanged.
double clamp_unit(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;  // NaN stays NaN
}

// artanh r as half of log1p(2r / (1 - r)).
double fisher_z(double r) { return 0.5 * detail::fixed_log1p(2.0 * r / (1.0 - r)); }

// Pearson correlation in two passes: first the means, then the centred sums. For y = (1,2,3) and
// pred = (2,4,7): s_py = 5, s_yy = 2, s_pp ≈ 12.67, so r ≈ 0.993. NaN means too few rows or a
// (near) constant series, and it later counts as a holdout failure.
double holdout_correlation(const Vec& y_h, const Vec& pred) {
  const Eigen::Index h = y_h.size();
  if (h < 2) return kNaN;
  const double hd = static_cast<double>(h);
  double sy = -0.0;
  double sp = -0.0;
  for (Eigen::Index t = 0; t < h; ++t) {
    sy += y_h[t];
    sp += pred[t];
  }
  const double my = sy / hd;
  const double mp = sp / hd;
  double s_py = -0.0;
  double s_yy = -0.0;
  double s_pp = -0.0;
  for (Eigen::Index t = 0; t < h; ++t) {
    const double dy = y_h[t] - my;
    const double dp = pred[t] - mp;
    s_py += dy * dp;
    s_yy += dy * dy;
    s_pp += dp * dp;
  }
  // Negated so that a NaN sum also returns NaN.
  if (!(s_yy > 1e-30 && s_pp > 1e-30)) return kNaN;
  const double r = s_py / std::sqrt(s_yy * s_pp);
  // Clamped because rounding can push |r| slightly past 1.
  if (r < -1.0) return -1.0;
  if (r > 1.0) return 1.0;
  return r;
}

}  // namespace

// Per-replicate memory estimate handed to the engine. Saturating arithmetic makes huge inputs
// report UINT64_MAX instead of wrapping around.
std::uint64_t subsample_replicate_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  const std::uint64_t rows = sat_add(sat_mul(16, sat_mul(round_up8(n), p)),
                                     sat_mul(16, round_up8(n)));
  return sat_add(rows, refit_bytes(p, k, n));
}

ReplicateOutcome subsample_replicate(const SubsampleInputs& in,
                                     std::uint64_t i,
                                     std::span<const std::uint64_t> seeds) {
  // The stream depends only on i and the seeds, so a replicate's draws do not depend on which
  // thread runs it or when.
  ChaCha8Stream stream = replicate_stream(i, seeds);
  const std::uint64_t n = in.x.rows;
  const std::uint64_t p = in.x.cols;
  // The split is drawn first and then n bootstrap indices, all from the same stream; swapping the
  // two draws changes every replicate.
  const RowSplit split = draw_subsample(n, in.m, stream);
  std::vector<std::uint64_t> boot(static_cast<std::size_t>(n));
  // n indices drawn independently below n, so rows can repeat. This resample feeds only the
  // leverage refit.
  for (auto& row : boot) row = draw_index_below(n, stream);

  auto a = refit_on_rows(in.x, in.y, split.first, in.k, in.pre_standardized, in.weights);
  // The first refit error ends the replicate, and the error decides whether it counts as skipped
  // or failed.
  if (!a) return classify(a.error());
  auto b_w = refit_w_on_rows(in.x, in.y, boot, in.k, in.pre_standardized, in.weights);
  if (!b_w) return classify(b_w.error());

  SubsampleReplicate out;
  out.leverages = leverages(MatView::of(*b_w));

  // The holdout rows that are observations: a row of weight 0 takes no part.
  const std::vector<std::uint64_t> held = detail::observed_only(split.rest, in.weights);
  // Holdout rows are standardised with the training subset's moments, not their own, so they match
  // the scaling beta was fitted on.
  const Mat x_h =
      in.pre_standardized
          ? select_rows(in.x, held)
          : standardize_rows(
                in.x, held, VecView::of(a->x_mean), VecView::of(a->x_scale), std::nullopt);
  const Vec pred = matvec(MatView::of(x_h), VecView::of(a->beta), Par::Sequential);
  const Vec y_h = select_entries(in.y, held);
  out.holdout_corr = holdout_correlation(y_h, pred);

  out.beta.resize(static_cast<Eigen::Index>(p));
  for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(p); ++j) {
    // Back to original units: for example beta 0.5 with y_scale 2 and x_scale 4 gives 0.25.
    // Pre-standardised input has unit scales, so beta is unchanged.
    out.beta[j] = a->beta[j] * a->y_scale / a->x_scale[j];
  }
  return out;
}

namespace detail {

Result<SubsampleCiOutput> summarize_subsample(std::span<const ReplicateOutcome> outcomes,
                                              std::uint64_t n,
                                              std::uint64_t p,
                                              std::uint64_t m,
                                              const VecView& beta_obs,
                                              const VecView& leverage_obs,
                                              const SubsampleCiOpts& opts) {
  require_observed(beta_obs, leverage_obs, p);
  // The outcomes must be exactly one per requested replicate.
  if (outcomes.size() != opts.n_boot) {
    panic("subsample intervals: " + std::to_string(outcomes.size()) +
          " outcomes for n_boot = " + std::to_string(opts.n_boot));
  }
  const std::uint64_t total = opts.n_boot;
  const double total_d = static_cast<double>(total);

  std::uint64_t skipped = 0;
  std::uint64_t worker_failures = 0;
  std::vector<const SubsampleReplicate*> successes;
  successes.reserve(outcomes.size());
  // Anything that is not a success, including a skip, is added to worker_failures; skips are
  // additionally counted on their own.
  for (const ReplicateOutcome& o : outcomes) {
    if (std::holds_alternative<ReplicateSkipped>(o)) ++skipped;
    if (const auto* s = std::get_if<SubsampleReplicate>(&o)) {
      if (static_cast<std::uint64_t>(s->beta.size()) < p ||
          static_cast<std::uint64_t>(s->leverages.size()) < p) {
        panic("subsample intervals: a replicate holds fewer than p = " + std::to_string(p) +
              " values");
      }
      successes.push_back(s);
    } else {
      ++worker_failures;
    }
  }

  // Rates are taken over all n_boot replicates: for example 12 skips out of 200 give 0.06.
  const double skip_rate = static_cast<double>(skipped) / total_d;
  if (skip_rate > opts.max_skip_rate) {
    return fail(CoreError::ResamplingDegenerate{skipped, total, skip_rate, opts.max_skip_rate});
  }
  // Holdout failures are the worker failures plus successes whose holdout correlation is NaN.
  std::uint64_t holdout_failures = worker_failures;
  for (const SubsampleReplicate* s : successes) {
    if (std::isnan(s->holdout_corr)) ++holdout_failures;
  }
  const double observed_holdout = static_cast<double>(holdout_failures) / total_d;
  const double observed_worker = static_cast<double>(worker_failures) / total_d;
  if (observed_holdout > opts.max_failure_rate) {
    return fail(CoreError::ResampleFailureRateExceeded{observed_holdout,
                                                       holdout_failures,
                                                       total,
                                                       observed_worker,
                                                       worker_failures,
                                                       opts.max_failure_rate});
  }

  // Two-sided normal quantile: level 0.95 gives the 0.975 quantile, about 1.96.
  const double q = normal_quantile(1.0 - (1.0 - opts.level) / 2.0);
  const auto pe = static_cast<Eigen::Index>(p);
  SubsampleCiOutput out;
  out.n_boot = total;
  out.m = m;
  out.m_rate = opts.m_rate;
  out.level = opts.level;

  // Leverages: observed value plus or minus q standard deviations of the replicates.
  out.leverage_ci_lower.resize(pe);
  out.leverage_ci_upper.resize(pe);
  out.leverage_se.resize(pe);
  std::vector<double> draws;
  draws.reserve(successes.size());
  // NaN leverages are dropped. With fewer than two draws the bounds collapse to the observed value
  // and sd stays 0. Otherwise sd is the sample standard deviation (divisor count − 1).
  for (Eigen::Index j = 0; j < pe; ++j) {
    const double h = leverage_obs[static_cast<std::size_t>(j)];
    draws.clear();
    for (const SubsampleReplicate* s : successes) {
      if (!std::isnan(s->leverages[j])) draws.push_back(s->leverages[j]);
    }
    double lower = h;
    double upper = h;
    double sd = 0.0;
    if (draws.size() >= 2) {
      const double count = static_cast<double>(draws.size());
      double sum = -0.0;
      for (double d : draws) sum += d;
      const double mean = sum / count;
      double ss = -0.0;
      for (double d : draws) ss += (d - mean) * (d - mean);
      sd = std::sqrt(ss / (count - 1.0));
      lower = h - q * sd;
      upper = h + q * sd;
    }
    out.leverage_ci_lower[j] = clamp_unit(lower);
    out.leverage_ci_upper[j] = clamp_unit(upper);
    out.leverage_se[j] = sd;
  }

  // Coefficients. First pass: spread and mean of each feature's replicate coefficients.
  std::vector<std::vector<double>> d(static_cast<std::size_t>(p));
  std::vector<double> spread(static_cast<std::size_t>(p));
  std::vector<double> mu(static_cast<std::size_t>(p));
  // d[j] keeps NaN coefficients for the interval routine. The spread uses scale factor 1, and mu
  // is the mean over non-NaN values (NaN if none remain).
  for (std::size_t j = 0; j < p; ++j) {
    auto& dj = d[j];
    dj.reserve(successes.size());
    for (const SubsampleReplicate* s : successes)
      dj.push_back(s->beta[static_cast<Eigen::Index>(j)]);
    spread[j] = centered_percentile_interval(dj, beta_obs[j], 1.0, opts.level).sd;
    double sum = -0.0;
    std::uint64_t count = 0;
    for (double v : dj) {
      if (std::isnan(v)) continue;
      sum += v;
      ++count;
    }
    mu[j] = count == 0 ? kNaN : sum / static_cast<double>(count);
  }
  // Shrinkage factor: weighted least-squares slope through the origin of the mean
  // replicate coefficients on the observed ones, in feature order.
  double s_bm = -0.0;
  double s_bb = -0.0;
  // Features with a non-finite b or mu, or a spread that is not in (0, ∞), are left out. For b =
  // (1,2), mu = (0.8,1.6) and unit spreads: s_bm = 4, s_bb = 5, so a = 0.8.
  for (std::size_t j = 0; j < p; ++j) {
    const double b = beta_obs[j];
    const double s = spread[j];
    if (!std::isfinite(b) || !std::isfinite(mu[j]) || !(s > 0.0 && s < kInf)) continue;
    s_bm += (b / s) * (mu[j] / s);
    s_bb += (b / s) * (b / s);
  }
  // a stays 1 when no feature is usable or the ratio is not finite, and is otherwise clamped to
  // [0, 1].
  double a = 1.0;
  if (s_bb > 0.0) {
    const double ratio = s_bm / s_bb;
    if (std::isfinite(ratio)) a = ratio < 0.0 ? 0.0 : (ratio > 1.0 ? 1.0 : ratio);
  }

  out.beta_ci_lower.resize(pe);
  out.beta_ci_upper.resize(pe);
  out.beta_se.resize(pe);
  // Replicate coefficients are divided by a, then spread by f = sqrt(m/(n−m)). For n = 100 and m =
  // 26, f ≈ 0.593. m < n is guaranteed by resolve_subsample_m when called from subsample_ci.
  if (a > 0.0) {
    const double f = std::sqrt(static_cast<double>(m) / static_cast<double>(n - m));
    for (std::size_t j = 0; j < p; ++j) {
      for (double& v : d[j]) v /= a;
      const IntervalSummary ci = centered_percentile_interval(d[j], beta_obs[j], f, opts.level);
      const auto je = static_cast<Eigen::Index>(j);
      out.beta_ci_lower[je] = ci.lower;
      out.beta_ci_upper[je] = ci.upper;
      out.beta_se[je] = ci.sd;
    }
  } else {
    out.beta_ci_lower.setConstant(-kInf);
    out.beta_ci_upper.setConstant(kInf);
    out.beta_se.setConstant(kInf);
  }

  out.beta_sign_z_signed.resize(pe);
  out.beta_sign_z.resize(pe);
  // z is 0 whenever b is exactly 0, even with a NaN or infinite se. An infinite se with finite
  // nonzero b gives a signed zero. A NaN or zero se gives NaN.
  for (Eigen::Index j = 0; j < pe; ++j) {
    const double b = beta_obs[static_cast<std::size_t>(j)];
    const double se = out.beta_se[j];
    double z;
    if (!std::isfinite(b)) {
      z = kNaN;
    } else if (b == 0.0) {
      z = 0.0;
    } else if (se > 0.0) {
      z = b / se;
    } else {
      z = kNaN;
    }
    out.beta_sign_z_signed[j] = z;
    out.beta_sign_z[j] = std::fabs(z);
  }

  // Holdout correlation on Fisher's z scale.
  std::vector<double> eligible;
  double other_sum = -0.0;
  std::uint64_t other_count = 0;
  for (const SubsampleReplicate* s : successes) {
    const double r = s->holdout_corr;
    if (std::isnan(r)) continue;
    other_sum += r;
    ++other_count;
    if (std::isfinite(r) && std::fabs(r) < 1.0) eligible.push_back(r);
  }
  // Centred on fisher_z of the mean r, not on the mean of the z values. var_z is the sample
  // variance of z (0 with a single value), inflated by (n−m)/m. The bounds are mapped back through
  // tanh.
  if (!eligible.empty()) {
    const double count = static_cast<double>(eligible.size());
    double r_sum = -0.0;
    for (double r : eligible) r_sum += r;
    const double r_bar = r_sum / count;
    std::vector<double> z(eligible.size());
    double z_sum = -0.0;
    for (std::size_t t = 0; t < eligible.size(); ++t) {
      z[t] = fisher_z(eligible[t]);
      z_sum += z[t];
    }
    double var_z = 0.0;
    if (eligible.size() >= 2) {
      const double z_bar = z_sum / count;
      double ss = -0.0;
      for (double zt : z) ss += (zt - z_bar) * (zt - z_bar);
      var_z = ss / (count - 1.0);
    }
    const double se =
        std::sqrt((1.0 / count + static_cast<double>(n - m) / static_cast<double>(m)) * var_z);
    const double c = fisher_z(r_bar);
    out.holdout_corr = {r_bar, detail::fixed_tanh(c - q * se), detail::fixed_tanh(c + q * se), se};
  } else if (other_count > 0) {
    const double v = other_sum / static_cast<double>(other_count);
    out.holdout_corr = {v, v, v, 0.0};
  } else {
    out.holdout_corr = {0.0, 0.0, 0.0, 0.0};
  }

  // Because skips are included in worker_failures, this count excludes them too.
  out.n_boot_finite = total - worker_failures;
  out.n_boot_finite_holdout_corr = total - holdout_failures;
  return out;
}

}  // namespace detail

// Bad options or an unusable m come back as errors before the length checks, which panic.
// Replicates then run through the engine with a per-replicate memory estimate, and all outcomes
// are summarised.
Result<SubsampleCiOutput> subsample_ci(const MatView& x,
                                       const VecView& y,
                                       std::uint64_t k,
                                       const VecView& beta_obs,
                                       const VecView& leverage_obs,
                                       const SubsampleCiOpts& opts,
                                       const std::optional<VecView>& weights,
                                       ChaCha8Stream& stream) {
  if (auto checked = check_ci_options(opts); !checked) return fail(std::move(checked.error()));
  const std::uint64_t n = x.rows;
  const std::uint64_t p = x.cols;
  auto m = resolve_subsample_m(n, k, opts.m_rate);
  if (!m) return fail(std::move(m.error()));
  if (y.size() != n || (weights && weights->size() != n)) {
    panic("subsample intervals: y or the weights do not have one entry per row of X");
  }
  require_observed(beta_obs, leverage_obs, p);
  // Captured by reference in the replicate lambda; it must outlive map_seeded_replicates, which
  // holds here because the call completes before return.
  const SubsampleInputs in{x, y, k, *m, opts.pre_standardized, weights};
  const std::vector<ReplicateOutcome> outcomes =
      map_seeded_replicates(stream,
                            opts.n_boot,
                            subsample_replicate_bytes(n, p, k),
                            [&in](std::uint64_t i, std::span<const std::uint64_t> seeds) {
                              return subsample_replicate(in, i, seeds);
                            });
  return detail::summarize_subsample(outcomes, n, p, *m, beta_obs, leverage_obs, opts);
}

}  // namespace vexlor::core
