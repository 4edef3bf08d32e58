// What the counts of a one-block test size outside the memory budget: the tables each route
// keeps for all its permutations, splits, folds or replicates at once, whatever the budget
// (count_tables.hpp). The batches' own work is the budget's and is not counted here.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/count_tables.hpp"
#include "vexlor/core/raw_perm.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/subsample.hpp"

namespace vexlor::core {
namespace {

constexpr std::uint64_t kSeed = sizeof(std::uint64_t);
constexpr std::uint64_t kIndex = sizeof(std::uint64_t);
constexpr std::uint64_t kDouble = sizeof(double);

std::uint64_t sum(std::initializer_list<std::uint64_t> terms) {
  std::uint64_t s = 0;
  for (std::uint64_t t : terms) s = sat_add(s, t);
  return s;
}

// split_nb: the splits, and per split its correlation and its slot.
std::uint64_t split_nb_bytes(std::uint64_t n_splits, std::uint64_t n) {
  return sat_add(drawn_splits_bytes(n_splits, n),
                 sat_mul(n_splits, kDouble + sizeof(std::optional<double>)));
}

// split_exact. Without refits (k = 1, no keep): the sum of every column's Fisher z, and the
// splits, each with a slot and a value for every column of a chunk (one column at least).
// With refits: the permutations' sub-seeds, the splits, each split's Fisher z of every column,
// and their means.
std::uint64_t split_exact_bytes(std::uint64_t n_perm,
                                std::uint64_t n_splits,
                                std::uint64_t n,
                                std::uint64_t k,
                                std::optional<std::uint64_t> keep) {
  const std::uint64_t cols = sat_add(n_perm, 1);
  if (k == 1 && !keep) {
    const std::uint64_t per_split = sum({sizeof(RowSplit), 3 * kDouble, sat_mul(kIndex, n)});
    return sat_add(sat_mul(kDouble, cols), sat_mul(n_splits, per_split));
  }
  const std::uint64_t row = sat_add(sizeof(Vec), sat_mul(kDouble, cols));
  return sum({sat_mul(kSeed, n_perm), sat_mul(kDouble, cols), drawn_splits_bytes(n_splits, n),
              sat_mul(n_splits, row)});
}

// raw_perm: the permutations' sub-seeds, every column's pooled sums, failure flag and
// statistic, each fold's slot for every column, and on the dual path the table of every
// permuted response.
std::uint64_t raw_perm_bytes(std::uint64_t n_perm,
                             std::uint64_t n_folds,
                             bool dual,
                             std::uint64_t n) {
  const std::uint64_t cols = sat_add(n_perm, 1);
  const std::uint64_t fold_row = sat_add(sizeof(FoldSlotRow), sat_mul(cols, sizeof(FoldSlot)));
  return sum({sat_mul(kSeed, n_perm), sat_mul(cols, 3 * kDouble + 1), sat_mul(n_folds, fold_row),
              dual ? sat_mul(kDouble, sat_mul(n, cols)) : 0});
}

// The subsample intervals: per replicate its sub-seed, its outcome with p leverages and p
// coefficients, and the summary's list of it and copy of its coefficients.
std::uint64_t intervals_bytes(std::uint64_t n_boot, std::uint64_t p) {
  const std::uint64_t per_replicate = sum({kSeed, sizeof(ReplicateOutcome), 4 * kDouble,
                                           sat_mul(3 * kDouble, p)});
  return sat_mul(n_boot, per_replicate);
}

// The counts of the method as asked, in the order its args are read. With fixed_folds (a k
// search's tests, whose fold count is not the caller's) raw_perm's folds count with n_perm.
std::vector<CountTables> method_count_tables(const TestMethodArgs& args,
                                             std::uint64_t n,
                                             std::uint64_t p,
                                             std::uint64_t k,
                                             std::optional<std::uint64_t> keep,
                                             bool weighted,
                                             bool fixed_folds) {
  if (args.method != TestMethod::RawPerm) {
    return split_test_count_tables(args, n, [&](std::uint64_t n_perm, std::uint64_t n_splits) {
      return split_exact_bytes(n_perm, n_splits, n, k, keep);
    });
  }
  const std::uint64_t n_perm = args.n_perm;
  const bool dual = choose_raw_perm_mode(n, p, args.n_folds, n_perm, k, keep, weighted) ==
                    RawPermMode::Dual;
  const std::uint64_t all = raw_perm_bytes(n_perm, args.n_folds, dual, n);
  if (fixed_folds) return {{"n_perm", n_perm, all}};
  return {{"n_perm", n_perm, raw_perm_bytes(n_perm, 0, dual, n)},
          {"n_folds", args.n_folds, all}};
}

}  // namespace

std::vector<CountTables> split_test_count_tables(
    const TestMethodArgs& args,
    std::uint64_t n,
    const std::function<std::uint64_t(std::uint64_t, std::uint64_t)>& split_exact) {
  const std::uint64_t n_perm = args.n_perm, n_splits = args.n_splits;
  switch (args.method) {
    case TestMethod::SplitNb: {
      std::uint64_t bytes = split_nb_bytes(n_splits, n);
      if (!args.force) bytes = std::max(bytes, split_exact(kRerouteNPerm, n_splits));
      return {{"n_splits", n_splits, bytes}};
    }
    case TestMethod::SplitExact:
      return {{"n_perm", n_perm, split_exact(n_perm, 0)},
              {"n_splits", n_splits, split_exact(n_perm, n_splits)}};
    case TestMethod::Auto:
      return {{"n_perm", n_perm, split_exact(n_perm, 0)},
              {"n_splits", n_splits,
               std::max(split_exact(n_perm, n_splits), split_nb_bytes(n_splits, n))}};
    default:
      return {};
  }
}

Status check_confirmatory_tables(const ConfirmatoryTestOpts& opts,
                                 std::uint64_t n,
                                 std::uint64_t p,
                                 std::uint64_t k,
                                 bool weighted) {
  std::vector<CountTables> counts =
      method_count_tables(opts.args, n, p, k, opts.keep, weighted, false);
  if (opts.ci) {
    // The intervals run once the route's tables are gone.
    const std::uint64_t route = counts.empty() ? 0 : counts.back().bytes;
    counts.push_back({"n_boot", opts.n_boot, std::max(route, intervals_bytes(opts.n_boot, p))});
  }
  auto st = check_count_tables(counts);
  // Last among the checks: the rows a split route needs come first. (The e route, which
  // splits the rows of positive weight, has no counts.)
  if (!st) {
    if (auto rows = check_confirmatory_split_rows(opts.args, n, k, n); !rows) return rows;
  }
  return st;
}

Status check_search_test_tables(const TestMethodArgs& args,
                                std::uint64_t n,
                                std::uint64_t p,
                                std::optional<std::uint64_t> keep,
                                bool weighted) {
  return check_count_tables(method_count_tables(args, n, p, 1, keep, weighted, true));
}

}  // namespace vexlor::core
