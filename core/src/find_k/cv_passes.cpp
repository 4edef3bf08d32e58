// Folds, fold counts and byte estimates of the cross-validations.

#include "find_k/cv_passes.hpp"

#include <algorithm>
#include <utility>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

// Clamps the requested fold count into [2, n - 2], with the floor winning. For example, n=10 with
// n_folds=10 gives min(10, 8) = 8, and n=3 gives max(2, min(n_folds, 1)) = 2. With n=2 or below
// the result is still 2.
std::uint64_t cv_fold_count(std::uint64_t n, std::uint64_t n_folds) {
  const std::uint64_t cap = n < 2 ? 0 : n - 2;
  return std::max<std::uint64_t>(2, std::min(n_folds, cap));
}

Status check_cv_fold_count(std::uint64_t n, std::uint64_t n_folds, std::uint64_t v) {
  // With v from cv_fold_count this fails only for n <= 2, where v = 2 is not below n.
  if (v < n) return {};
  return fail(CoreError::InvalidArgument{fill_template(
      "cross-validation needs n >= 3 (got n={}): the fold count (requested {}, capped at "
      "max(2, n - 2) = {}) would make every validation fold a single row (leave-one-out)",
      {format_count(n), format_count(n_folds), format_count(v)})});
}

namespace detail {
namespace {

std::uint64_t largest_fold(const CvFolds& folds) {
  std::uint64_t m = 0;
  for (const auto& f : folds) m = std::max<std::uint64_t>(m, f.size());
  return m;
}

std::uint64_t smallest_fold(const CvFolds& folds) {
  // Seeding with the first fold rather than 0 keeps the minimum real; no folds gives 0.
  if (folds.empty()) return 0;
  std::uint64_t m = folds.front().size();
  for (const auto& f : folds) m = std::min<std::uint64_t>(m, f.size());
  return m;
}

}  // namespace

Result<bool> has_first_component(const MatView& x,
                                 const VecView& y,
                                 const std::optional<VecView>& weights,
                                 std::optional<std::uint64_t> keep) {
  const FitOpts opts{.keep = keep, .pre_standardized = false, .strict = false, .sequential = false};
  auto model = pls1_fit_model(x, y, 1, weights, opts);
  if (!model) return fail(std::move(model.error()));
  // Only the component count is read; a fit that stops before one component yields false.
  return model->k_used > 0;
}

// The stream's draws alone decide which row lands in which fold, so the same stream state gives
// the same folds.
CvFolds shuffled_folds(std::uint64_t n, std::uint64_t v, ChaCha8Stream& stream) {
  const std::vector<std::uint64_t> order = random_permutation(n, stream);
  return split_into_folds(order, static_cast<std::size_t>(v));
}

std::uint64_t cv_first_pass_bytes(std::uint64_t p, std::uint64_t k, const CvFolds& folds) {
  // One figure for every first-pass fold, taken at the largest fold.
  return cv_fit_bytes(p, k, largest_fold(folds));
}

std::uint64_t cv_refill_bytes(
    std::uint64_t n, std::uint64_t p, std::uint64_t k, const CvFolds& folds, bool weighted) {
  // Saturating sums hold an oversized estimate at the top of the range instead of wrapping.
  std::uint64_t bytes = sat_add(cv_first_pass_bytes(p, k, folds), cv_fold_bytes(n, folds, p));
  if (weighted) {
    // The row-scaled copy of the training rows that a weighted refit makes.
    bytes = sat_add(bytes, sat_mul(8, sat_mul(p, round_up8(n - smallest_fold(folds)))));
  }
  return bytes;
}

}  // namespace detail
}  // namespace vexlor::core
