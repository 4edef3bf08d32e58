// The rotation-stability driver: checks, the full-data fit and its rotation,
// the subsample size and byte estimate, the replicates, then the summary.

#include "vexlor/core/rotation_stability.hpp"

#include <string>
#include <utility>
#include <vector>

#include "rotation_stability/replicate.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/count_tables.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/subsample.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Above this the matcher's worst case, 2^k k! signed permutations, was judged
// too costly per replicate; the limit stays part of the interface.
constexpr std::uint64_t kMaxComponents = 7;

// Wraps message as CoreError::InvalidArgument in the failed Result form that the checks below
// return.
std::unexpected<CoreError> invalid_argument(std::string message) {
  return fail(CoreError::InvalidArgument{std::move(message)});
}

// The third count names the component at which the fit stopped: k = 4 with k_used = 2 names
// component 3.
std::string truncated_fit_message(std::uint64_t k_used, std::uint64_t k) {
  return fill_template(
      "pls1_rotation_stability: the full-data PLS1 fit truncated to k_used={} < requested k={}: "
      "NIPALS short-circuited on the {} component (norm < 1e-14, or at the rounding floor "
      "relative to \u2016X\u2016_F\u00b7\u2016y\u2016), so X or y has fewer than k informative "
      "directions. Lower k to at most k_used (a rotation needs at least 2 components).",
      {format_count(k_used), format_count(k), format_count(k_used + 1)});
}

// m comes from subsample_size(n, m_rate) and must satisfy k + 2 <= m < n; for n = 10 and k = 3
// only 5 through 9 pass. The m >= n test runs first, so an m that fails both is reported as equal
// to n.
Result<std::uint64_t> check_subsample_size(std::uint64_t n, std::uint64_t k, double m_rate) {
  const std::uint64_t m = subsample_size(n, m_rate);
  const std::string ms = format_count(m), ns = format_count(n), rs = format_shortest(m_rate);
  if (m >= n) {
    return invalid_argument(
        fill_template("resolved m = {} (from n={}, m_rate={}) equals n; need m < n", {ms, ns, rs}));
  }
  // k <= 7 here, so k + 2 cannot wrap.
  if (m < k + 2) {
    return invalid_argument(fill_template(
        "resolved m = {} (from n={}, m_rate={}) is too small for k={}; need m \u2265 k+2",
        {ms, ns, rs, format_count(k)}));
  }
  return m;
}

}  // namespace

namespace detail {

std::uint64_t replicate_bytes_for(std::uint64_t m,
                                  std::uint64_t p,
                                  std::uint64_t k,
                                  bool weighted) {
  // X's subsample is taken as round_up8(m) rows of p entries at 8 bytes each, or 16 with weights;
  // the refit's share comes from replicate_bytes.
  const std::uint64_t rows = sat_mul(round_up8(m), p);
  return sat_add(sat_mul(rows, weighted ? 16 : 8), replicate_bytes(p, k));
}

}  // namespace detail

// The checks run in a fixed order and the first failure is returned: k = 0, k > p, k = 1, k > 7,
// then L's column count. So k = 1 with p = 0 reports KExceedsMax.
Status check_rotation_stability_args(std::uint64_t k,
                                     std::uint64_t p,
                                     std::optional<std::uint64_t> l_cols,
                                     const RotationStabilityOpts& opts) {
  if (k == 0) return invalid_argument("k must be >= 1");
  if (k > p) return fail(CoreError::KExceedsMax{k, p});
  if (k == 1) {
    return invalid_argument(
        "k=1: rotation indeterminacy diagnostic is meaningless on a 1-D subspace");
  }
  if (k > kMaxComponents) {
    return invalid_argument(fill_template(
        "k>7 ({}): signed-permutation enumeration is not tractable for k > 7 (2^k * k! "
        "candidates per replicate). Use k <= 7, or reduce the subspace dimension before calling "
        "this function.",
        {format_count(k)}));
  }
  if (l_cols && *l_cols != k) {
    return fail(CoreError::ShapeMismatch{
        fill_template("L.ncols={} but k={}", {format_count(*l_cols), format_count(k)})});
  }
  // Only n_boot, m_rate, level and pre_standardized come from opts; the failure and skip rates are
  // passed as 1.0.
  return check_ci_options(SubsampleCiOpts{.n_boot = opts.n_boot,
                                          .m_rate = opts.m_rate,
                                          .level = opts.level,
                                          .max_failure_rate = 1.0,
                                          .max_skip_rate = 1.0,
                                          .pre_standardized = opts.pre_standardized});
}

Status check_rotation_stability_tables(std::uint64_t n_boot, std::uint64_t k) {
  // Per replicate: its sub-seed, its two deviations of k entries, and the summary's pointer
  // to it.
  const std::uint64_t per_replicate =
      sat_add(2 * sizeof(std::uint64_t) + sizeof(detail::RotationDeviations),
              sat_mul(2 * sizeof(double), k));
  // One table of n_boot entries at per_replicate bytes each; for k = 3 that is 16 +
  // sizeof(RotationDeviations) + 48 bytes.
  const CountTables counts[] = {{"n_boot", n_boot, sat_mul(n_boot, per_replicate)}};
  return check_count_tables(counts);
}

// Validation comes before any fitting: shapes, arguments, finiteness of x and y, weights, the
// table budget and the master stream. Then come the full fit, its varimax baseline, the subsample
// size, the replicates and the summary. Each failure returns at once with the error of its own
// step.
Result<RotationStabilityOutput> run_rotation_stability(const MatView& x,
                                                       const VecView& y,
                                                       std::uint64_t k,
                                                       const std::optional<MatView>& l,
                                                       const std::optional<VecView>& weights,
                                                       const RotationOpts& rotation,
                                                       const RotationStabilityOpts& opts) {
  if (y.len != x.rows) return fail(CoreError::DimensionMismatch{x.rows, x.cols, y.len});
  const std::optional<std::uint64_t> l_cols = l ? std::optional(l->cols) : std::nullopt;
  if (auto st = check_rotation_stability_args(k, x.cols, l_cols, opts); !st) {
    return fail(std::move(st.error()));
  }
  if (auto st = find_non_finite(x); !st) return fail(std::move(st.error()));
  if (auto st = find_non_finite(y); !st) return fail(std::move(st.error()));
  // check_weights_for_k yields the weights that the full fit and every refit use, plus n_eff for
  // the summary.
  auto prepared = check_weights_for_k(weights, x.rows, k);
  if (!prepared) return fail(std::move(prepared.error()));
  const std::optional<VecView> unit_weights = view_of(prepared->weights);
  if (auto st = check_rotation_stability_tables(opts.n_boot, k); !st)
    return fail(std::move(st.error()));
  // The master stream can fail on the seed; its seed field, not opts.seed, is what the summary
  // reports.
  auto master = master_stream(opts.seed);
  if (!master) return fail(std::move(master.error()));

  const FitOpts fit_opts{.keep = std::nullopt,
                         .pre_standardized = opts.pre_standardized,
                         .strict = true,
                         .sequential = false};
  auto full = pls1_fit_model(x, y, k, unit_weights, fit_opts);
  if (!full) return fail(std::move(full.error()));
  // A fit short of k components would fail every replicate the same way;
  // say so at once instead of reporting the replicates as degenerate.
  if (full->k_used < k) {
    return fail(CoreError::InvalidInput{truncated_fit_message(full->k_used, k)});
  }
  const MatView w_full = MatView::of(full->W);
  // The baseline uses the same rotation options and L as each replicate, and its W_rot is the
  // target of every replicate's rotated match.
  auto baseline = varimax_rotate(w_full, rotation, l);
  if (!baseline) return fail(std::move(baseline.error()));

  // This is checked after the full fit, so an m_rate that resolves badly is reported only once
  // that fit has succeeded.
  auto m = check_subsample_size(x.rows, k, opts.m_rate);
  if (!m) return fail(std::move(m.error()));

  const detail::RotationReplicateInputs in{.x = x,
                                           .y = y,
                                           .k = k,
                                           .m = *m,
                                           .pre_standardized = opts.pre_standardized,
                                           .weights = unit_weights,
                                           .w_full = w_full,
                                           .w_rot_full = MatView::of(baseline->W_rot),
                                           .rotation = rotation,
                                           .l = l};
  // Each replicate runs on the sub-seed at index i; a failed replicate comes back as k NaN in both
  // vectors instead of stopping the run. The byte estimate counts the weighted copy whenever the
  // caller passed weights.
  const std::vector<detail::RotationDeviations> replicates =
      map_seeded_replicates(master->stream,
                            opts.n_boot,
                            detail::replicate_bytes_for(*m, x.cols, k, weights.has_value()),
                            [&in](std::uint64_t i, std::span<const std::uint64_t> seeds) {
                              return detail::rotation_stability_replicate_task(in, i, seeds);
                            });
  // This is read from the master stream after that stream has gone through map_seeded_replicates,
  // so its value depends on that order; moving the line changes it.
  const std::uint64_t bootstrap_seed = master->stream.next_u64();

  // The replicates are passed in replicate order, as summarize_rotation_stability requires,
  // together with the master's seed and the prepared n_eff.
  return detail::summarize_rotation_stability(replicates,
                                              {.k = k,
                                               .n_boot = opts.n_boot,
                                               .m = *m,
                                               .m_rate = opts.m_rate,
                                               .level = opts.level,
                                               .seed = master->seed,
                                               .bootstrap_seed = bootstrap_seed,
                                               .n_eff = prepared->n_eff,
                                               .max_skip_rate = opts.max_skip_rate});
}

}  // namespace vexlor::core
