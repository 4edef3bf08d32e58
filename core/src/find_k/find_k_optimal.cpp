// The choice of k by cross-validation or BIC: checks, weights, master stream,
// the selector's scores, then the optional diagnostic.

#include <array>
#include <cstddef>
#include <utility>

#include "find_k/search_checks.hpp"
#include "fit/observations.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/sequential.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

constexpr std::array<std::string_view, 3> kSelectorNames = {"r2_se", "r2_max", "bic"};

// The diagnostic tests every chosen component at this level.
constexpr double kDiagnosticAlpha = 0.05;

// Components 1..k_star tested one by one, seeded by the stream's next draw.
Status run_diagnostic(const MatView& x,
                      const VecView& y,
                      std::optional<std::uint64_t> keep,
                      const std::optional<VecView>& weights,
                      double n_eff,
                      const FindKOptimalOpts& opts,
                      ChaCha8Stream& stream,
                      FindKOptimalOutput& out) {
  const TestMethod diagnostic = *opts.diagnostic;
  if (out.k_star == 0) {
    // Nothing to test and nothing drawn; the result still names the method
    // that would have run.
    out.pvalues = Vec();
    TestMethodArgs requested;
    requested.method = diagnostic;
    requested.force = opts.force;
    const GatedMethod gated = resolve_gated_method(x, requested, weights, n_eff, !keep);
    out.stable_rank = gated.stable_rank;
    out.diagnostic = std::string(test_method_name(gated.args.method));
    return {};
  }
  SequentialTestSpec spec;
  spec.seed = stream.next_u64();
  spec.keep = keep;
  // check_find_k_optimal_opts refused the methods without a sequential form.
  spec.method = sequential_form(diagnostic).value();
  spec.n_perm = opts.n_perm;
  spec.n_splits = opts.n_splits;
  spec.force = opts.force;
  spec.alpha = kDiagnosticAlpha;
  spec.test_all = true;
  spec.pre_standardized = opts.pre_standardized;
  spec.verbose = opts.verbose;
  auto tests = run_sequential_tests(x, y, out.k_star, weights, n_eff, spec);
  if (!tests) return fail(std::move(tests.error()));
  out.pvalues = std::move(tests->pvalues);
  out.diagnostic = std::move(tests->test_method);
  out.stable_rank = tests->stable_rank;
  return {};
}

// The bic selector of the rows of positive weight alone: a row of weight 0 is no
// observation, and the weights are made unit-mean over the other rows. `prepared` are the
// weights of all rows.
Result<BicScores> observed_bic(const MatView& x,
                               const VecView& y,
                               std::uint64_t k_max,
                               const std::optional<VecView>& weights,
                               const PreparedWeights& prepared,
                               std::optional<std::uint64_t> keep) {
  auto rows = detail::positive_weight_rows(weights);
  if (!rows) return score_bic(x, y, k_max, view_of(prepared.weights), prepared.n_eff, keep);
  // The full-data fit would report a non-finite value in any row, of y as of X.
  if (auto st = find_non_finite(y); !st) return fail(std::move(st.error()));
  if (auto st = find_non_finite(x); !st) return fail(std::move(st.error()));
  const detail::Observations obs = detail::observations(x, y, *weights, std::move(*rows));
  auto p = prepare_weights(VecView::of(obs.weights), obs.rows.size());
  if (!p) return fail(std::move(p.error()));
  return score_bic(obs.x.view(), VecView::of(obs.y), k_max, view_of(p->weights), p->n_eff, keep);
}

}  // namespace

Status check_k_max(std::uint64_t k_max, std::uint64_t p) {
  if (k_max == 0) return fail(CoreError::InvalidArgument{"k_max must be >= 1"});
  if (k_max > p) return fail(CoreError::KExceedsMax{k_max, p});
  return {};
}

Status check_find_k_optimal_opts(const FindKOptimalOpts& opts, std::uint64_t n) {
  if (!opts.diagnostic) return {};
  switch (*opts.diagnostic) {
    case TestMethod::Auto:
      return fail(CoreError::InvalidArgument{"diagnostic does not accept 'auto'"});
    case TestMethod::Score:
      return fail(CoreError::InvalidArgument{"score has no sequential variant"});
    case TestMethod::RawPerm:
      return check_raw_perm_rows("diagnostic", n);
    default:
      return {};
  }
}

Status check_find_k_optimal_tables(const FindKOptimalOpts& opts,
                                   std::uint64_t n,
                                   std::uint64_t p,
                                   std::optional<std::uint64_t> keep,
                                   bool weighted) {
  if (!opts.diagnostic) return {};
  const TestMethodArgs tested{.method = *opts.diagnostic,
                              .force = opts.force,
                              .n_perm = opts.n_perm,
                              .n_folds = kSequentialRawPermFolds,
                              .n_splits = opts.n_splits};
  auto st = check_search_test_tables(tested, n, p, keep, weighted);
  // Last among the checks: counts the tests would refuse come first.
  if (!st) {
    if (auto counts = check_confirmatory_counts(tested, n, p, 1); !counts) return counts;
  }
  return st;
}

std::string_view k_selector_name(KSelector selector) {
  return kSelectorNames.at(static_cast<std::size_t>(selector));
}

Result<FindKOptimalOutput> find_k_optimal(const MatView& x,
                                          const VecView& y,
                                          std::uint64_t k_max,
                                          std::optional<std::uint64_t> keep,
                                          const std::optional<VecView>& weights,
                                          const FindKOptimalOpts& opts) {
  const std::uint64_t n = x.rows;
  if (auto st = detail::check_search_sizes(x, y, k_max); !st) return fail(std::move(st.error()));
  if (auto st = check_find_k_optimal_opts(opts, n); !st) return fail(std::move(st.error()));
  auto prepared = check_weights_for_k(weights, n, k_max);
  if (!prepared) return fail(std::move(prepared.error()));
  const std::optional<VecView> w = view_of(prepared->weights);
  // Judged here, before any draw or fit, but last among the checks: the search's own (the
  // fold count of a cross-validating selector, then the data's values) come first.
  if (auto st = check_find_k_optimal_tables(opts, n, x.cols, keep, w.has_value()); !st) {
    if (opts.selector != KSelector::Bic) {
      const std::uint64_t folds = cv_fold_count(n, opts.n_folds);
      if (auto f = check_cv_fold_count(n, opts.n_folds, folds); !f) return fail(f.error());
    }
    if (auto f = find_non_finite(x); !f) return fail(f.error());
    if (auto f = find_non_finite(y); !f) return fail(f.error());
    return fail(std::move(st.error()));
  }
  auto master = master_stream(opts.seed);
  if (!master) return fail(std::move(master.error()));

  FindKOptimalOutput out;
  out.selector = std::string(k_selector_name(opts.selector));
  out.seed = master->seed;
  out.n_eff = prepared->n_eff;
  if (opts.selector == KSelector::Bic) {
    auto scores = observed_bic(x, y, k_max, weights, *prepared, keep);
    if (!scores) return fail(std::move(scores.error()));
    out.k_star = scores->k_star;
    out.bic_scores = std::move(scores->bic);
  } else {
    const bool one_se = opts.selector == KSelector::R2Se;
    auto cv = find_k_cv(x, y, k_max, opts.n_folds, one_se, w, keep, master->stream);
    if (!cv) return fail(std::move(cv.error()));
    out.k_star = cv->k_star;
    out.cv_scores = std::move(cv->mean);
    out.cv_scores_se = std::move(cv->standard_error);  // none under r2_max
  }

  if (opts.diagnostic) {
    auto st = run_diagnostic(x, y, keep, w, prepared->n_eff, opts, master->stream, out);
    if (!st) return fail(std::move(st.error()));
  }
  return out;
}

Result<FindKOptimalOutput> sparse_find_k_optimal(const MatView& x,
                                                 const VecView& y,
                                                 std::uint64_t k_max,
                                                 std::uint64_t keep,
                                                 const std::optional<VecView>& weights,
                                                 const FindKOptimalOpts& opts) {
  auto effective = detail::effective_keep(keep, x.cols);
  if (!effective) return fail(std::move(effective.error()));
  return find_k_optimal(x, y, k_max, *effective, weights, opts);
}

}  // namespace vexlor::core
