// The confirmatory test driver: checks in their fixed order, the gates, the master stream,
// the route, then the optional subsample intervals.

#include "vexlor/core/confirmatory.hpp"

#include <utility>

#include "fit/observations.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/keep.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/split_gate.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// The count rules for each method. raw_perm needs 2 ≤ n_folds < n and n_perm ≥ 1, so n=10 with
// n_folds=10 fails. The split methods hand their counts to check_split_test_counts, and Auto
// passes the same flag as SplitExact. Score and E take no counts.
Status check_method_counts(const TestMethodArgs& args, std::uint64_t n) {
  switch (args.method) {
    case TestMethod::RawPerm:
      if (args.n_folds < 2) {
        return fail(CoreError::InvalidArgument{
            fill_template("n_folds must be \u2265 2, got {}", {format_count(args.n_folds)})});
      }
      if (args.n_folds >= n) {
        return fail(CoreError::InvalidArgument{fill_template(
            "n_folds must be < n (got n_folds={}, n={}): n_folds >= n is leave-one-out "
            "(n_folds > n leaves empty folds plus one-row folds, which is still leave-one-out), "
            "where every validation fold is a single row with zero spread, so the pooled CV "
            "R\u00b2 is undefined",
            {format_count(args.n_folds), format_count(n)})});
      }
      if (args.n_perm < 1) {
        return fail(CoreError::InvalidArgument{
            fill_template("n_perm must be \u2265 1, got {}", {format_count(args.n_perm)})});
      }
      return {};
    case TestMethod::SplitNb:
      return check_split_test_counts(false, args.n_perm, args.n_splits);
    case TestMethod::SplitExact:
    case TestMethod::Auto:
      return check_split_test_counts(true, args.n_perm, args.n_splits);
    case TestMethod::Score:
    case TestMethod::E:
      return {};
  }
  return {};
}

// The one mapping from test options to interval options, shared by check_confirmatory_options and
// run_intervals, so the options that are checked are the ones that run.
SubsampleCiOpts ci_options(const ConfirmatoryTestOpts& opts) {
  return SubsampleCiOpts{.n_boot = opts.n_boot,
                         .m_rate = opts.m_rate,
                         .level = opts.level,
                         .max_failure_rate = opts.max_failure_rate,
                         .max_skip_rate = opts.max_skip_rate,
                         .pre_standardized = opts.pre_standardized};
}

// The score test of the rows of positive weight alone: a row of weight 0 is no
// observation, and the weights are made unit-mean over the other rows.
Result<RouteResult> run_score_route(const ConfirmatoryData& data,
                                    const std::optional<VecView>& weights,
                                    bool pre_standardized) {
  // With no row list, the test runs on every row with the weights as given. Otherwise it runs on
  // the gathered subset with its weights prepared again.
  auto rows = detail::positive_weight_rows(data.weights);
  if (!rows) return run_score_test(data.x, data.y, weights, pre_standardized);
  const detail::Observations obs =
      detail::observations(data.x, data.y, *data.weights, std::move(*rows));
  auto prepared = prepare_weights(VecView::of(obs.weights), obs.rows.size());
  if (!prepared) return fail(std::move(prepared.error()));
  return run_score_test(
      obs.x.view(), VecView::of(obs.y), view_of(prepared->weights), pre_standardized);
}

// The e route likewise on the rows of positive weight alone, their weights made unit-mean
// over those rows, so that rows of weight 0 leave every bit of the result as it is.
Result<RouteResult> run_e_route(const ConfirmatoryData& data,
                                const std::optional<VecView>& weights,
                                std::optional<std::uint64_t> keep,
                                ChaCha8Stream& master) {
  auto rows = detail::positive_weight_rows(data.weights);
  if (!rows) return run_e_test(data.x, data.y, data.k, weights, keep, master);
  const detail::Observations obs =
      detail::observations(data.x, data.y, *data.weights, std::move(*rows));
  auto prepared = prepare_weights(VecView::of(obs.weights), obs.rows.size());
  if (!prepared) return fail(std::move(prepared.error()));
  return run_e_test(
      obs.x.view(), VecView::of(obs.y), data.k, view_of(prepared->weights), keep, master);
}

// Sends the already gated method to its test, and every route draws from the same master stream.
// Auto must be resolved before this point; if it arrives here, the result is an Internal error.
Result<RouteResult> run_route(const ConfirmatoryData& data,
                              const TestMethodArgs& args,
                              const std::optional<VecView>& weights,
                              std::optional<std::uint64_t> keep,
                              bool pre_standardized,
                              ChaCha8Stream& master) {
  const MatView& x = data.x;
  const VecView& y = data.y;
  const std::uint64_t k = data.k;
  switch (args.method) {
    case TestMethod::RawPerm:
      return run_raw_perm_test(x, y, k, args.n_perm, args.n_folds, weights, keep, master);
    case TestMethod::SplitNb:
      return run_split_nb_test(x, y, k, args.n_splits, weights, keep, master);
    case TestMethod::SplitExact: {
      // The route code depends on the shape, n_perm, k, keep and whether weights are present. Code
      // 0 takes run_split_perm_nr, and any other code is passed on to run_split_perm.
      const std::uint8_t code =
          choose_split_perm_route(x.rows, x.cols, args.n_perm, k, keep, weights.has_value());
      if (code == 0)
        return run_split_perm_nr(x, y, k, args.n_perm, args.n_splits, weights, keep, master);
      return run_split_perm(code, x, y, k, args.n_perm, args.n_splits, weights, keep, master);
    }
    case TestMethod::Score:
      return run_score_route(data, weights, pre_standardized);
    case TestMethod::E:
      return run_e_route(data, weights, keep, master);
    case TestMethod::Auto:
      break;
  }
  return fail(CoreError::Internal{"test_method='auto' reached dispatch unresolved"});
}

// The subsample intervals on their own stream, seeded by the master stream's next draw.
Result<SubsampleCiOutput> run_intervals(const ConfirmatoryData& data,
                                        const ConfirmatoryTestOpts& opts,
                                        const std::optional<VecView>& weights,
                                        ChaCha8Stream& master) {
  // This draw follows every draw the route made, so the interval seed depends on the route running
  // first. Swapping the two steps would change both results for a given seed.
  ChaCha8Stream stream = stream_from_u64(master.next_u64());
  // No keep here, because check_confirmatory_options rejects keep together with ci. The fit is
  // strict, unlike the route fits.
  const FitOpts fit_opts{.keep = std::nullopt,
                         .pre_standardized = opts.pre_standardized,
                         .strict = true,
                         .sequential = false};
  auto model = pls1_fit_model(data.x, data.y, data.k, weights, fit_opts);
  if (!model) return fail(std::move(model.error()));
  // The leverages come from the fitted W and go with beta into subsample_ci.
  const Vec lev = leverages(MatView::of(model->W));
  return subsample_ci(data.x,
                      data.y,
                      data.k,
                      VecView::of(model->beta),
                      VecView::of(lev),
                      ci_options(opts),
                      weights,
                      stream);
}

}  // namespace

// The method's own counts come first, then k must lie in 1..p. For example, k=0 fails, and k=5
// with p=3 gives KExceedsMax.
Status check_confirmatory_counts(const TestMethodArgs& args,
                                 std::uint64_t n,
                                 std::uint64_t p,
                                 std::uint64_t k) {
  if (auto st = check_method_counts(args, n); !st) return st;
  if (k < 1) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > p) return fail(CoreError::KExceedsMax{k, p});
  return {};
}

// Options that depend on keep and ci. keep is checked against p and may not be combined with ci.
// The ci options and the subsample size m are checked only when ci is requested without keep.
Status check_confirmatory_options(const ConfirmatoryTestOpts& opts,
                                  std::uint64_t n,
                                  std::uint64_t p,
                                  std::uint64_t k) {
  if (opts.keep) {
    if (auto st = check_keep(*opts.keep, p); !st) return st;
    if (opts.ci) {
      return fail(CoreError::InvalidArgument{
          "keep does not combine with ci: per-coordinate subsample CIs under selection are "
          "post-selection inference, which vexlor does not implement"});
    }
  } else if (opts.ci) {
    if (auto st = check_ci_options(ci_options(opts)); !st) return st;
    if (auto m = resolve_subsample_m(n, k, opts.m_rate); !m) return fail(std::move(m.error()));
  }
  return {};
}

// The split methods check all n rows; Auto is included because it resolves to a split method. E
// checks `observed`, the count of rows with positive weight. Every other method needs no row
// check.
Status check_confirmatory_split_rows(const TestMethodArgs& args,
                                     std::uint64_t n,
                                     std::uint64_t k,
                                     std::uint64_t observed) {
  switch (args.method) {
    case TestMethod::SplitNb:
    case TestMethod::SplitExact:
    case TestMethod::Auto:
      return check_split_rows(n, k);
    case TestMethod::E:
      // The e route splits the rows of positive weight.
      return check_split_rows(observed, k);
    default:
      return {};
  }
}

// Only Auto and SplitNb are changed. Auto becomes SplitNb when its gate says so and SplitExact
// otherwise. A SplitNb the gate blocks becomes SplitExact with n_perm replaced by kRerouteNPerm.
// Every other method passes through with no stable rank.
GatedMethod resolve_gated_method(const MatView& x,
                                 const TestMethodArgs& args,
                                 const std::optional<VecView>& weights,
                                 double n_eff,
                                 bool small_k) {
  GatedMethod out{args, std::nullopt};
  if (args.method == TestMethod::Auto) {
    const AutoGate gate = auto_gate(x, weights, n_eff, small_k);
    out.args.method =
        gate.verdict == AutoVerdict::SplitNb ? TestMethod::SplitNb : TestMethod::SplitExact;
    out.stable_rank = gate.stable_rank;
  } else if (args.method == TestMethod::SplitNb) {
    const SplitNbGate gate = evaluate_split_nb_gate(x, weights, n_eff, args.force);
    if (gate.blocks) {
      out.args.method = TestMethod::SplitExact;
      out.args.n_perm = kRerouteNPerm;
    }
    out.stable_rank = gate.stable_rank;
  }
  return out;
}

// Runs its checks in a fixed order: length, finiteness, counts, weights, options, tables. Then
// come the gates, the master stream, the route, and the intervals last. With method_resolved true,
// opts.args is used as given, so it must not be Auto.
Result<ConfirmatoryTestOutcome> run_pls1_confirmatory_test(const ConfirmatoryData& data,
                                                           const ConfirmatoryTestOpts& opts,
                                                           bool method_resolved) {
  const MatView& x = data.x;
  const std::uint64_t n = x.rows, p = x.cols, k = data.k;
  if (data.y.len != n) return fail(CoreError::DimensionMismatch{n, p, data.y.len});
  if (auto st = find_non_finite(x); !st) return fail(st.error());
  if (auto st = find_non_finite(data.y); !st) return fail(st.error());
  if (auto st = check_confirmatory_counts(opts.args, n, p, k); !st) return fail(st.error());
  // From here on, the prepared weights and their n_eff are used in place of data.weights.
  auto prepared = check_weights_for_k(data.weights, n, k);
  if (!prepared) return fail(std::move(prepared.error()));
  const std::optional<VecView> weights = view_of(prepared->weights);

  if (auto st = check_confirmatory_options(opts, n, p, k); !st) return fail(st.error());
  if (auto st = check_confirmatory_tables(opts, n, p, k, weights.has_value()); !st)
    return fail(st.error());

  // A caller that resolved the method itself gets no stable rank reported.
  GatedMethod resolved{opts.args, std::nullopt};
  if (!method_resolved)
    resolved = resolve_gated_method(x, opts.args, weights, prepared->n_eff, k == 1 && !opts.keep);
  const TestMethodArgs& args = resolved.args;

  auto master = master_stream(opts.seed);
  if (!master) return fail(std::move(master.error()));
  auto route = run_route(data, args, weights, opts.keep, opts.pre_standardized, master->stream);
  if (!route) return fail(std::move(route.error()));

  ConfirmatoryTestOutcome out;
  // Only the counts of the method that actually ran are set. Score and E leave n_perm and n_splits
  // at their defaults.
  switch (args.method) {
    case TestMethod::RawPerm:
      out.n_perm = args.n_perm;
      break;
    case TestMethod::SplitNb:
      out.n_splits = args.n_splits;
      break;
    case TestMethod::SplitExact:
      out.n_perm = args.n_perm;
      out.n_splits = args.n_splits;
      break;
    default:
      break;
  }
  if (opts.ci) {
    auto ci = run_intervals(data, opts, weights, master->stream);
    if (!ci) return fail(std::move(ci.error()));
    out.ci = std::move(*ci);
  }
  out.rho_hat = route->rho_hat;
  out.stable_rank = resolved.stable_rank;
  out.test_method = std::string(test_method_name(args.method));
  out.pvalue = route->pvalue;
  out.statistic = route->statistic;
  out.pvalue_is_bound = route->pvalue_is_bound;
  out.response_constant = route->response_constant;
  out.k = k;
  // The reported seed is the master stream's seed rather than opts.seed as passed in.
  out.seed = master->seed;
  out.n_eff = prepared->n_eff;
  return out;
}

}  // namespace vexlor::core
