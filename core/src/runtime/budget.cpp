// Batch sizing under the memory budget, with saturating size estimates.

#include "vexlor/core/budget.hpp"

#include <algorithm>

#include "runtime/env_text.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::core {
namespace {

constexpr std::uint64_t kRowBlockBytes = 2097152;  // 2 MiB

// The budget now in force; any problem with the variable falls back to the
// default, since run_in_pool has already rejected a bad value at call start.
std::uint64_t current_budget() {
  const auto v = detail::read_env(kMemoryBudgetVar);
  if (!v || !detail::is_valid_utf8(*v)) return kDefaultMemoryBudget;
  const auto b = parse_memory_budget(*v);
  return b ? *b : kDefaultMemoryBudget;
}

}  // namespace

// Zero items or zero bytes per item returns n_items unchanged. An item larger than the whole
// budget still gets a batch of 1. Otherwise the batch is as many whole items as fit, e.g. a budget
// of 100 at 30 bytes each gives 3.
std::uint64_t batch_size_for_budget(std::uint64_t n_items, std::uint64_t bytes_per_item) {
  if (n_items == 0 || bytes_per_item == 0) return n_items;
  const std::uint64_t budget = current_budget();
  if (bytes_per_item > budget) return 1;
  return std::min(n_items, budget / bytes_per_item);
}

std::uint64_t memory_budget() { return current_budget(); }

std::uint64_t batch_size_beside(std::uint64_t n_items,
                                std::uint64_t bytes_per_item,
                                std::uint64_t held,
                                std::uint64_t threads) {
  if (n_items == 0 || bytes_per_item == 0) return n_items;
  const std::uint64_t budget = current_budget();
  // Memory already held at or above the budget leaves nothing, so fit is 0 and the result falls to
  // a batch of 1.
  const std::uint64_t left = held < budget ? budget - held : 0;
  const std::uint64_t fit = left / bytes_per_item;
  // Room for at least one item per thread (or for every item, when there are fewer items than
  // threads) takes all items at once: with 60 bytes left, 10 bytes per item and 4 threads, fit is
  // 6 and all n_items go.
  if (fit >= std::min(n_items, std::max<std::uint64_t>(threads, 1))) return n_items;
  return std::max<std::uint64_t>(fit, 1);
}

std::uint64_t round_up8(std::uint64_t x) {
  const std::uint64_t rem = x % 8;
  // Saturating, so a value within 8 of the maximum stays at the maximum instead of wrapping to a
  // small number.
  return rem == 0 ? x : sat_add(x, 8 - rem);
}

// Rows of 8 * p bytes per block, as a multiple of 8 and at least 8. For example, p = 1000 gives
// 2097152 / 8000 = 262, rounded down to 256. A row wider than 2 MiB gives 8.
std::uint64_t cv_row_block(std::uint64_t p) {
  const std::uint64_t w = sat_mul(8, std::max<std::uint64_t>(p, 1));
  if (w > kRowBlockBytes) return 8;
  const std::uint64_t q = (kRowBlockBytes / w) / 8 * 8;
  return std::max<std::uint64_t>(8, q);
}

std::uint64_t replicate_bytes(std::uint64_t p, std::uint64_t k) {
  const std::uint64_t r = round_up8(p);
  return sat_add(sat_mul(40, sat_mul(r, k)), sat_mul(32, r));
}

std::uint64_t refit_bytes(std::uint64_t p, std::uint64_t k, std::uint64_t rows) {
  return sat_add(replicate_bytes(p, k), sat_mul(8, sat_mul(sat_add(k, 6), round_up8(rows))));
}

std::uint64_t cv_fit_bytes(std::uint64_t p, std::uint64_t k, std::uint64_t m) {
  const std::uint64_t r = round_up8(p);
  // Added in this order, saturating at each step.
  std::uint64_t total = sat_mul(40, sat_mul(r, k));
  total = sat_add(total, sat_mul(32, r));
  total = sat_add(total, sat_mul(8, sat_mul(r, sat_add(k, 2))));
  // The row term multiplies by p itself, not p rounded up, and counts at most one block of rows.
  total = sat_add(total, sat_mul(8, sat_mul(p, round_up8(std::min(m, cv_row_block(p))))));
  return total;
}

}  // namespace vexlor::core
