// The keep driver: checks, weights, master stream, grid, the verbose line and
// the fold count, then the cross-validation of keep.

#include <string>
#include <string_view>
#include <utility>

#include "runtime/os.hpp"
#include "vexlor/core/find_keep.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Builds the bracketed grid list with each entry through format_count, joined by ", ", and drops
// it and k into the template.
std::string verbose_line(std::span<const std::uint64_t> grid, std::uint64_t k) {
  std::string list = "[";
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (i > 0) list += ", ";
    list += format_count(grid[i]);
  }
  list += "]";
  return fill_template("spls1_find_keep_optimal: sweeping keep grid {} at fixed k={}\n",
                       {list, format_count(k)});
}

}  // namespace

// Powers of two below p, then p itself. For p = 5, c = 1 and 2 are pushed and pass the guard, c =
// 4 is pushed and breaks since 4 > 2, then 5 ends the grid: [1, 2, 4, 5]. For p = 4 the loop stops
// at c = 4, giving [1, 2, 4]; for p = 1 the grid is [1].
std::vector<std::uint64_t> keep_grid_doubling(std::uint64_t p) {
  std::vector<std::uint64_t> grid;
  for (std::uint64_t c = 1; c < p; c *= 2) {
    grid.push_back(c);
    if (c > p / 2) break;  // 2c >= p; also keeps c from wrapping for p near 2^64
  }
  grid.push_back(p);
  return grid;
}

// Zero is tested first, so k = 0 reports the invalid argument even when p is also 0.
Status check_find_keep_k(std::uint64_t k, std::uint64_t p) {
  if (k == 0) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > p) return fail(CoreError::KExceedsMax{k, p});
  return {};
}

// Every check runs before anything is drawn or printed, and the first failure is returned: row
// count, k, non-finite X then y, the weights for k, the seed.
Result<FindKeepOptimalOutput> find_keep_optimal(const MatView& x,
                                                const VecView& y,
                                                std::uint64_t k,
                                                const std::optional<VecView>& weights,
                                                const FindKeepOptimalOpts& opts) {
  const std::uint64_t n = x.rows, p = x.cols;
  if (y.len != n) return fail(CoreError::DimensionMismatch{n, p, y.len});
  if (auto st = check_find_keep_k(k, p); !st) return fail(std::move(st.error()));
  if (auto st = find_non_finite(x); !st) return fail(std::move(st.error()));
  if (auto st = find_non_finite(y); !st) return fail(std::move(st.error()));
  auto prepared = check_weights_for_k(weights, n, k);
  if (!prepared) return fail(std::move(prepared.error()));
  auto master = master_stream(opts.seed);
  if (!master) return fail(std::move(master.error()));

  const std::vector<std::uint64_t> grid = keep_grid_doubling(p);
  if (opts.verbose) detail::write_stderr(verbose_line(grid, k));

  // Checked after the line: a call that cannot cross-validate still announces it.
  const std::uint64_t v = cv_fold_count(n, opts.n_folds);
  if (auto st = check_cv_fold_count(n, opts.n_folds, v); !st) return fail(std::move(st.error()));

  // The cross-validation gets the prepared weights, not the caller's.
  const std::optional<VecView> w = view_of(prepared->weights);
  auto summary = find_keep_cv(x, y, w, v, grid, k, master->stream);
  if (!summary) return fail(std::move(summary.error()));

  FindKeepOptimalOutput out;
  out.keep_star = summary->chosen;
  // A keep_star of 0 leaves keep_grid at its default; any other choice carries the whole swept
  // grid.
  if (out.keep_star != 0) out.keep_grid = grid;
  out.k = k;
  out.cv_scores = std::move(summary->mean);
  out.cv_scores_se = std::move(summary->standard_error);
  // The seed reported is the one master_stream settled on.
  out.seed = master->seed;
  out.n_eff = prepared->n_eff;
  return out;
}

}  // namespace vexlor::core
