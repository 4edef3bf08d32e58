// The cost model that picks split_exact's internal route, and its rule for the Gram form
// that the raw_perm route and the permutation null share. Every comparison is in 64-bit
// floating point on the integers converted exactly, as written.

#include <optional>

#include "signal_test/route_choice.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

// Beyond these sizes the multi-k and Gram forms stop paying off, or their p x p and
// m x m states grow too large.
constexpr std::uint64_t kMultiKMaxRows = 4000;
constexpr std::uint64_t kGramMaxFeatures = 4000;
constexpr std::uint64_t kGramMaxComponents = 3;
constexpr double kK3RowsPerFeature = 3000.0;
// Total refit work below which the Gram form's set-up is not worth it.
constexpr double kGramMinWork = 1e8;

}  // namespace

std::uint8_t choose_split_perm_route(std::uint64_t n,
                                     std::uint64_t p,
                                     std::uint64_t n_perm,
                                     std::uint64_t k,
                                     std::optional<std::uint64_t> keep,
                                     bool weighted) {
  if (k == 1 && !keep) return 0;
  const std::uint64_t m = split_train_size(n, k);
  const double md = static_cast<double>(m), pd = static_cast<double>(p);

  if (!keep && !weighted && k == 2 && m >= 3 && m <= kMultiKMaxRows) {
    const double h = static_cast<double>(sat_mul(2, sat_add(n_perm, 1)));
    if (h * pd > (pd + h) * md) return 2;
  }
  return detail::gram_refits_pay(m, p, sat_add(n_perm, 1), k, keep) ? 3 : 1;
}

namespace detail {

bool gram_refits_pay(std::uint64_t m,
                     std::uint64_t p,
                     std::uint64_t columns,
                     std::uint64_t k,
                     std::optional<std::uint64_t> keep) {
  const double md = static_cast<double>(m), pd = static_cast<double>(p);
  const double kd = static_cast<double>(k), cols = static_cast<double>(columns);
  if (k > p || (keep && (*keep < 1 || *keep > p)) || p > kGramMaxFeatures ||
      k > kGramMaxComponents) {
    return false;
  }
  if (k == 3 && md > kK3RowsPerFeature * pd) return false;
  const double r = cols * kd;
  return 2.0 * r * md > (1.3 * r + 0.33 * md) * pd &&
         (2.0 * kd + 1.0) * cols * md * pd >= kGramMinWork;
}

}  // namespace detail

}  // namespace vexlor::core
