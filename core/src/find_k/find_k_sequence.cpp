// The choice of k by sequential tests: checks, weights, the method's own
// refusals, then the sequential tests stopping at the first component that is
// not significant.

#include <utility>

#include "find_k/sparse_keep.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/sequential.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

CoreError invalid(std::string message) { return CoreError::InvalidArgument{std::move(message)}; }

// The sequential method and its counts; score has no sequential form.
Result<SequentialTestSpec> sequential_spec(const FindKSequenceOpts& opts) {
  SequentialTestSpec spec;
  spec.n_perm = opts.n_perm;
  spec.n_splits = opts.n_splits;
  switch (opts.test_method) {
    case TestMethod::RawPerm:
      spec.method = SequentialMethod::RawPerm;
      break;
    case TestMethod::SplitNb:
      spec.method = SequentialMethod::SplitNb;
      spec.force = opts.force;
      break;
    case TestMethod::SplitExact:
      spec.method = SequentialMethod::SplitExact;
      break;
    case TestMethod::Score:
      return fail(invalid("test_method='score' has no sequential variant"));
    case TestMethod::E:
      spec.method = SequentialMethod::E;
      break;
    case TestMethod::Auto:
      // Checked here because auto may resolve to either split route.
      if (auto st = check_split_test_counts(true, opts.n_perm, opts.n_splits); !st) {
        return fail(std::move(st.error()));
      }
      if (opts.force) return fail(invalid("force applies to test_method='split_nb' only, not 'auto'"));
      spec.method = SequentialMethod::Auto;
      break;
  }
  return spec;
}

}  // namespace

Result<FindKSequenceOutput> find_k_sequence(const MatView& x,
                                            const VecView& y,
                                            std::uint64_t k_max,
                                            std::optional<std::uint64_t> keep,
                                            const std::optional<VecView>& weights,
                                            const FindKSequenceOpts& opts) {
  const std::uint64_t n = x.rows, p = x.cols;
  if (y.len != n) return fail(CoreError::DimensionMismatch{n, p, y.len});
  if (k_max == 0) return fail(invalid("k_max must be >= 1"));
  if (k_max > p) return fail(CoreError::KExceedsMax{k_max, p});
  auto prepared = check_weights_for_k(weights, n, k_max);
  if (!prepared) return fail(std::move(prepared.error()));
  std::optional<VecView> w;
  if (prepared->weights) w = VecView::of(*prepared->weights);

  auto spec = sequential_spec(opts);
  if (!spec) return fail(std::move(spec.error()));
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
