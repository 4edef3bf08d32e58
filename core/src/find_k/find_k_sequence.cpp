// The choice of k by sequential tests: checks, weights, the method's own
// refusals, then the sequential tests stopping at the first component that is
// not significant.

#include <cmath>
#include <string>
#include <utility>

#include "find_k/search_checks.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/sequential.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// The sequential method and its counts.
Result<SequentialTestSpec> sequential_spec(const FindKSequenceOpts& opts, std::uint64_t n) {
  if (auto st = check_find_k_sequence_opts(opts, n); !st) return fail(std::move(st.error()));
  SequentialTestSpec spec;
  spec.method = *sequential_form(opts.test_method);
  spec.n_perm = opts.n_perm;
  spec.n_splits = opts.n_splits;
  spec.force = spec.method == SequentialMethod::SplitNb && opts.force;
  return spec;
}

}  // namespace

Status check_search_level(double alpha) {
  // No p-value is below a NaN level: every component would be tested, none rejected.
  if (std::isnan(alpha))
    return fail(CoreError::InvalidArgument{
        fill_template("alpha must be a number, got {}", {format_shortest(alpha)})});
  // A level of 0 or below rejects nothing and one of 1 or above rejects every
  // p-value, 0.994 included: alpha=5 meant as "5 %" would pass silently.
  if (!(0.0 < alpha && alpha < 1.0))
    return fail(CoreError::InvalidArgument{
        fill_template("alpha must satisfy 0 < alpha < 1, got {}", {format_shortest(alpha)})});
  return {};
}

Status check_find_k_sequence_opts(const FindKSequenceOpts& opts, std::uint64_t n) {
  const std::optional<SequentialMethod> method = sequential_form(opts.test_method);
  if (!method)
    return fail(CoreError::InvalidArgument{"test_method='score' has no sequential variant"});
  if (*method == SequentialMethod::Auto) {
    // Checked here because auto may resolve to either split route.
    if (auto st = check_split_test_counts(true, opts.n_perm, opts.n_splits); !st) return st;
    if (opts.force)
      return fail(
          CoreError::InvalidArgument{"force applies to test_method='split_nb' only, not 'auto'"});
  }
  if (*method == SequentialMethod::RawPerm) return check_raw_perm_rows("test_method", n);
  return {};
}

Status check_find_k_sequence_test_counts(const FindKSequenceOpts& opts,
                                         std::uint64_t n,
                                         std::uint64_t p,
                                         std::uint64_t observed) {
  // A blocked split_nb runs split_exact with kRerouteNPerm permutations,
  // which passes where split_nb's own n_splits does: the method as asked
  // decides.
  const TestMethodArgs args{.method = opts.test_method,
                            .force = opts.force,
                            .n_perm = opts.n_perm,
                            .n_folds = kSequentialRawPermFolds,
                            .n_splits = opts.n_splits};
  if (auto st = check_confirmatory_counts(args, n, p, 1); !st) return st;
  return check_confirmatory_split_rows(args, n, 1, observed);
}

Status check_find_k_sequence_tables(const FindKSequenceOpts& opts,
                                    std::uint64_t n,
                                    std::uint64_t p,
                                    std::optional<std::uint64_t> keep,
                                    bool weighted) {
  const TestMethodArgs tested{.method = opts.test_method,
                              .force = opts.test_method == TestMethod::SplitNb && opts.force,
                              .n_perm = opts.n_perm,
                              .n_folds = kSequentialRawPermFolds,
                              .n_splits = opts.n_splits};
  auto st = check_search_test_tables(tested, n, p, keep, weighted);
  // Last among the checks: counts and rows the first test refuses come first.
  if (!st) {
    if (auto counts = check_find_k_sequence_test_counts(opts, n, p, n); !counts) return counts;
  }
  return st;
}

Result<FindKSequenceOutput> find_k_sequence(const MatView& x,
                                            const VecView& y,
                                            std::uint64_t k_max,
                                            std::optional<std::uint64_t> keep,
                                            const std::optional<VecView>& weights,
                                            const FindKSequenceOpts& opts) {
  const std::uint64_t n = x.rows;
  if (auto st = detail::check_search_sizes(x, y, k_max); !st) return fail(std::move(st.error()));
  if (auto st = check_search_level(opts.alpha); !st) return fail(std::move(st.error()));
  auto prepared = check_weights_for_k(weights, n, k_max);
  if (!prepared) return fail(std::move(prepared.error()));
  const std::optional<VecView> w = view_of(prepared->weights);

  auto spec = sequential_spec(opts, n);
  if (!spec) return fail(std::move(spec.error()));
  // Judged here, before any draw or fit, but last among the checks: the data's values,
  // which the first test judges first, come first.
  if (auto st = check_find_k_sequence_tables(opts, n, x.cols, keep, w.has_value()); !st) {
    if (auto f = find_non_finite(x); !f) return fail(f.error());
    if (auto f = find_non_finite(y); !f) return fail(f.error());
    return fail(std::move(st.error()));
  }
  spec->seed = opts.seed;
  spec->keep = keep;
  spec->alpha = opts.alpha;
  spec->test_all = false;
  spec->pre_standardized = opts.pre_standardized;
  spec->verbose = opts.verbose;
  auto tests = run_sequential_tests(x, y, k_max, w, prepared->n_eff, *spec);
  if (!tests) return fail(std::move(tests.error()));

  FindKSequenceOutput out;
  out.stable_rank = tests->stable_rank;
  out.test_method = std::move(tests->test_method);
  out.pvalues = std::move(tests->pvalues);
  out.k_star = tests->rejected ? tests->k_star : 0;
  out.alpha = opts.alpha;
  out.seed = tests->seed;
  out.n_eff = prepared->n_eff;
  return out;
}

Result<FindKSequenceOutput> sparse_find_k_sequence(const MatView& x,
                                                   const VecView& y,
                                                   std::uint64_t k_max,
                                                   std::uint64_t keep,
                                                   const std::optional<VecView>& weights,
                                                   const FindKSequenceOpts& opts) {
  auto effective = detail::effective_keep(keep, x.cols);
  if (!effective) return fail(std::move(effective.error()));
  return find_k_sequence(x, y, k_max, *effective, weights, opts);
}

}  // namespace vexlor::core
