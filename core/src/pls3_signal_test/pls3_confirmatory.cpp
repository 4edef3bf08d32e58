// The two-block confirmatory test driver: checks in their fixed order, the gates, the
// master stream, the splits, then split_nb's t-test or split_exact's permutation p-value.

#include "vexlor/core/pls3_confirmatory.hpp"

#include <cmath>
#include <string>

#include "dual_route/pls3_dual.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/count_tables.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// Splits with more training rows than this make the n_tr x n_tr kernels too large to pay.
constexpr std::uint64_t kDualMaxTrainRows = 4000;

Status check_k(std::uint64_t k, std::uint64_t p, std::uint64_t q) {
  if (k == 0) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > 1) {
    return fail(CoreError::InvalidArgument{fill_template(
        "pls3_confirmatory_test supports k = 1 only (got k={}): above LV1 neither the component "
        "ordering nor the individual directions need survive to the test half when singular "
        "values are close, and whether the statistic is per-component or subspace-level is "
        "undecided",
        {format_count(k)})});
  }
  if (std::min(p, q) == 0) return fail(CoreError::KExceedsMax{1, 0});
  return {};
}

Status check_method(TestMethod method) {
  if (method == TestMethod::SplitNb || method == TestMethod::SplitExact ||
      method == TestMethod::Auto)
    return {};
  return fail(CoreError::InvalidArgument{fill_template(
      "pls3_confirmatory_test supports test_method='split_exact', 'split_nb' or 'auto' (got "
      "'{}'): 'raw_perm' needs a CV statistic PLS3 does not have (there is no pls3_predict); "
      "'score' is not implemented (its symmetric analog, an RV-type test on "
      "\u2016X'Y\u2016_F\u00b2, "
      "tests a different estimand); 'e' needs a generative model that symmetric "
      "cross-decomposition does not supply",
      {test_method_name(method)})});
}

bool restricts(std::optional<std::uint64_t> keep, std::uint64_t columns) {
  return keep && *keep < columns;
}

// The dual route pays when the h = q (n_perm + 1) response columns are wide against the
// training rows: h p > (p + h) m, in doubles, with m at most kDualMaxTrainRows and no
// X-side keep.
bool use_dual_route(const Pls3ConfirmatoryOpts& opts,
                    std::uint64_t p,
                    std::uint64_t q,
                    std::uint64_t m,
                    std::uint64_t n_perm) {
  if (restricts(opts.keep_x, p)) return false;
  if (m < 1 || m > kDualMaxTrainRows) return false;
  const double h = static_cast<double>(sat_mul(q, sat_add(n_perm, 1)));
  const double pd = static_cast<double>(p), md = static_cast<double>(m);
  return h * pd > (pd + h) * md;
}

}  // namespace

Status check_pls3_confirmatory_counts(std::uint64_t k,
                                      std::uint64_t p,
                                      std::uint64_t q,
                                      const Pls3ConfirmatoryOpts& opts) {
  if (auto st = check_k(k, p, q); !st) return st;
  if (auto st = check_spls3_opts(opts.keep_x, opts.keep_y, p, q, opts.max_iter, opts.tol); !st)
    return fail(std::move(st.error()));
  if (auto st = check_method(opts.args.method); !st) return st;
  const bool uses_perm = opts.args.method != TestMethod::SplitNb;
  return check_split_test_counts(uses_perm, opts.args.n_perm, opts.args.n_splits);
}

Status check_pls3_confirmatory_tables(const TestMethodArgs& args, std::uint64_t n) {
  // split_exact: the permutations' sub-seeds and the table of their orders, the statistic of
  // every column and the list of the columns, the splits, and each split's Fisher z of every
  // column.
  const std::uint64_t index = n <= (std::uint64_t{1} << 32) ? 4 : 8;
  const auto split_exact = [&](std::uint64_t n_perm, std::uint64_t n_splits) {
    const std::uint64_t cols = sat_add(n_perm, 1);
    const std::uint64_t per_perm = sat_add(sizeof(std::uint64_t), sat_mul(index, n));
    const std::uint64_t row = sat_add(sizeof(Vec), sat_mul(sizeof(double), cols));
    return sat_add(sat_add(sat_mul(n_perm, per_perm), sat_mul(2 * sizeof(double), cols)),
                   sat_add(drawn_splits_bytes(n_splits, n), sat_mul(n_splits, row)));
  };
  auto st = check_count_tables(split_test_count_tables(args, n, split_exact));
  // Last among the checks: the rows the splits need come first.
  if (!st) {
    if (auto rows = check_split_rows(n, 1); !rows) return rows;
  }
  return st;
}

PermutationTable pls3_seed_generators(std::span<const std::uint64_t> seeds, std::uint64_t n) {
  PermutationTable table(seeds.size(), n);
  // Row j depends on seeds[j] alone and is written by its own task.
  parallel_for_ranges(IndexRange<std::size_t>(0, seeds.size()),
                      [&](const IndexRange<std::size_t>& range) {
                        for (std::size_t j = range.begin(); j != range.end(); ++j) {
                          ChaCha8Stream stream = stream_from_u64(seeds[j]);
                          table.set_row(j, random_permutation(n, stream));
                        }
                      });
  return table;
}

Result<ConfirmatoryTestOutcome> run_pls3_confirmatory_test(const MatView& x,
                                                           const MatView& y,
                                                           std::uint64_t k,
                                                           const Pls3ConfirmatoryOpts& opts) {
  const std::uint64_t n = x.rows, p = x.cols, q = y.cols;
  if (y.rows != n) return fail(CoreError::DimensionMismatch{n, p, y.rows});
  if (auto st = find_non_finite(x); !st) return fail(st.error());
  if (auto st = find_non_finite(y); !st) return fail(st.error());
  if (auto st = check_pls3_confirmatory_counts(k, p, q, opts); !st) return fail(st.error());
  if (auto st = check_pls3_confirmatory_tables(opts.args, n); !st) return fail(st.error());

  // No weights: n_eff is n, and the auto gate never takes the one-component shortcut.
  const double n_eff = static_cast<double>(n);
  const GatedMethod gated = resolve_gated_method(x, opts.args, std::nullopt, n_eff, false);
  const TestMethodArgs& args = gated.args;

  auto master = master_stream(opts.seed);
  if (!master) return fail(std::move(master.error()));
  auto splits = make_splits(n, 1, args.n_splits, master->stream);
  if (!splits) return fail(std::move(splits.error()));
  const std::uint64_t m = split_train_size(n, 1), n_test = n - m;
  const Pls3SplitOpts split_opts{opts.keep_x, opts.keep_y, opts.max_iter, opts.tol};

  ConfirmatoryTestOutcome out;
  out.n_splits = args.n_splits;
  if (args.method == TestMethod::SplitExact) {
    const bool dual = use_dual_route(opts, p, q, m, args.n_perm);
    const std::vector<std::uint64_t> seeds = draw_sub_seeds(master->stream, args.n_perm);
    const PermutationTable perms = pls3_seed_generators(seeds, n);
    const Vec s =
        dual ? pls3_split_exact_dual(x, y, *splits, perms, opts.keep_y, opts.max_iter, opts.tol)
             : pls3_split_exact_direct(x, y, *splits, perms, split_opts);
    if (s.size() == 0) panic("pls3 split_exact: no statistic for the observed response");
    out.n_perm = args.n_perm;
    out.pvalue =
        permutation_pvalue(std::span<const double>(s.data(), static_cast<std::size_t>(s.size())));
    out.statistic = detail::fixed_tanh(s[0]);
  } else {
    const bool fast = !restricts(opts.keep_x, p) && !restricts(opts.keep_y, q);
    const std::vector<double> corr = fast ? pls3_split_nb_fast(x, y, *splits, split_opts)
                                          : pls3_split_nb_direct(x, y, *splits, split_opts);
    const CorrectedTTest t = corrected_split_t_test(corr, m, n_test);
    out.rho_hat = estimate_rho_hat(corr, n_test);
    out.pvalue = t.pvalue;
    out.statistic = t.rho;
  }
  out.stable_rank = gated.stable_rank;
  out.test_method = std::string(test_method_name(args.method));
  out.k = k;
  out.seed = master->seed;
  out.n_eff = n_eff;
  return out;
}

}  // namespace vexlor::core
