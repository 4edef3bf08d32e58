#pragma once
// Memory budget and batch sizing. Batched stages run at most as many items at
// once as fit in VEXLOR_MEMORY_BUDGET; the budget only limits concurrency and
// never changes a result, because batches are collected in order.
//
// The estimators are pure and saturate: any sum or product above 2^64 - 1 is
// 2^64 - 1, and later steps work on that value.

#include <cstdint>

namespace vexlor::core {

inline constexpr std::uint64_t kDefaultMemoryBudget = 2147483648ULL;  // 2 GiB

// a + b and a * b, or 2^64 - 1 when the exact value would exceed it.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Items per batch for n_items items of bytes_per_item bytes each.
// n_items = 0 or bytes_per_item = 0 gives n_items without reading the
// environment. Otherwise reads VEXLOR_MEMORY_BUDGET afresh (unset, not UTF-8
// or unparsable: 2 GiB, silently) and gives 1 when an item exceeds the budget,
// else min(n_items, budget / bytes_per_item). Never fails; any thread.
std::uint64_t batch_size_for_budget(std::uint64_t n_items, std::uint64_t bytes_per_item);

// The budget in force, read as batch_size_for_budget reads it.
std::uint64_t memory_budget();

// Items per batch for items of bytes_per_item bytes that run beside `held` bytes the stage
// keeps within the budget (a table the items read), on a pool of `threads` threads. A batch
// runs at most `threads` items at once and each item's memory goes when it ends, so all
// n_items form one batch when that many items fit in what the budget leaves; otherwise as
// many items as fit, at least 1. n_items = 0 or bytes_per_item = 0 gives n_items.
std::uint64_t batch_size_beside(std::uint64_t n_items,
                                std::uint64_t bytes_per_item,
                                std::uint64_t held,
                                std::uint64_t threads);

// x rounded up to a multiple of 8; 2^64 - 1 when that would overflow.
std::uint64_t round_up8(std::uint64_t x);

// Rows of p doubles per held-out block of about 2 MiB: 8 when a row exceeds
// 2 MiB, else max(8, floor(2 MiB / (8 max(p, 1))) rounded down to a multiple of 8).
std::uint64_t cv_row_block(std::uint64_t p);

// Estimated bytes of the model part of one PLS1 fit in flight (a rotation-stability
// or subsample replicate, one split's or one response column's refit):
// 40 (r k) + 32 r with r = round_up8(p).
std::uint64_t replicate_bytes(std::uint64_t p, std::uint64_t k);

// Estimated bytes of one explicit refit of a response column on a split or fold of `rows`
// rows in all, training and held-out: replicate_bytes(p, k) for the model part and
// 8 (k + 6) round_up8(rows) for its vectors of rows (the response gathered, standardised
// and predicted on either part, the k scores and the fit's own work vectors).
std::uint64_t refit_bytes(std::uint64_t p, std::uint64_t k, std::uint64_t rows);

// Estimated bytes of one cross-validation fold's fit and prediction, for p
// columns, k components and m rows in the largest held-out fold:
// replicate_bytes(p, k) + 8 r (k + 2) + 8 p round_up8(min(m, cv_row_block(p))).
std::uint64_t cv_fit_bytes(std::uint64_t p, std::uint64_t k, std::uint64_t m);

}  // namespace vexlor::core
