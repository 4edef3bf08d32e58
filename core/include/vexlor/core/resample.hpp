#pragma once
// The replicate engine and the random reorderings of rows.
//
// Engine: `map_in_budget` runs a task over item indices 0..n in ordered batches sized by
// the memory budget; `map_seeded_replicates` draws one sub-seed per replicate first and
// then maps the replicates; `fill_pending` computes only the slots of a table that a first
// pass left pending. Every item writes only its own pre-sized slot, so results depend on
// the inputs and the seed alone, never on the thread count or the budget.
//
// Draws: the bounded draw and the shuffle below are fixed bit for bit; a seeded call gives
// the same rows in the same order on every machine.
//
// Broken invariants (a zero bound, m > n, a seed index outside the list, a fill that
// returns too few values) throw Panic.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::core {

// ---------------------------------------------------------------------------------------
// Result slots of two-phase tables
// ---------------------------------------------------------------------------------------

// A table slot that holds a value, is still pending, or holds the error of its item.
// V is one float for most tables; a route that stores two numbers per slot uses a pair.
template <class V = double>
class ResultSlot {
 public:
  static ResultSlot pending() { return ResultSlot(); }
  static ResultSlot value(V v) { return ResultSlot(std::in_place_index<1>, std::move(v)); }
  static ResultSlot error(CoreError e) { return ResultSlot(std::in_place_index<2>, std::move(e)); }

  bool is_pending() const { return state_.index() == 0; }
  bool is_value() const { return state_.index() == 1; }
  bool is_error() const { return state_.index() == 2; }
  // Precondition: is_value() / is_error(); otherwise std::bad_variant_access.
  const V& value() const { return std::get<1>(state_); }
  const CoreError& error() const { return std::get<2>(state_); }

 private:
  ResultSlot() = default;
  template <std::size_t I, class A>
  ResultSlot(std::in_place_index_t<I> tag, A&& a) : state_(tag, std::forward<A>(a)) {}

  std::variant<std::monostate, V, CoreError> state_;
};

// One row of a table with at least one pending slot: its index over all rows of the table
// and the pending columns, ascending, never empty.
struct PendingRow {
  std::uint64_t row = 0;
  std::vector<std::uint64_t> columns;
  bool operator==(const PendingRow&) const = default;
};

// Walks a table's rows in order. Holds a pointer to the table, which must outlive it.
template <class Slot>
struct PendingCursor {
  const std::vector<std::vector<Slot>>* table = nullptr;
  std::uint64_t row = 0;  // next row to look at; counts rows without pending slots too
};

namespace detail {

template <class T>
bool slot_is_pending(const std::optional<T>& s) {
  return !s.has_value();
}
template <class V>
bool slot_is_pending(const ResultSlot<V>& s) {
  return s.is_pending();
}

template <class Slot>
std::optional<PendingRow> next_pending(PendingCursor<Slot>& cursor) {
  const auto& rows = *cursor.table;
  while (cursor.row < rows.size()) {
    const std::uint64_t r = cursor.row++;
    PendingRow out{r, {}};
    const auto& slots = rows[r];
    for (std::size_t c = 0; c < slots.size(); ++c) {
      if (slot_is_pending(slots[c])) out.columns.push_back(c);
    }
    if (!out.columns.empty()) return out;
  }
  return std::nullopt;
}

template <class Slot>
std::vector<PendingRow> pending_list(const std::vector<std::vector<Slot>>& table) {
  std::vector<PendingRow> list;
  PendingCursor<Slot> cursor{&table, 0};
  while (auto row = next_pending(cursor)) list.push_back(std::move(*row));
  return list;
}

[[noreturn]] void panic_fill_short();
[[noreturn]] void panic_collect_short();

// Between two parallel batches: the memory the finished batch freed goes back to the
// system. The next batch's items may run on other threads, and an allocator that keeps
// each thread's freed memory for that thread would otherwise hold every batch's at once.
void release_batch_memory();

}  // namespace detail

// The next row with a pending slot (absent for optional floats, pending for ResultSlots),
// or nullopt at the end.
template <class T>
std::optional<PendingRow> next_pending_row(PendingCursor<std::optional<T>>& cursor) {
  return detail::next_pending(cursor);
}
template <class V>
std::optional<PendingRow> next_pending_result_row(PendingCursor<ResultSlot<V>>& cursor) {
  return detail::next_pending(cursor);
}

// ---------------------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------------------

// Returns {task(0), ..., task(n-1)}: a batch size of at most 1 runs a plain loop on the
// calling thread; otherwise the items run in consecutive batches of `batch` items, one
// batch after another, each as one ordered parallel collect in the current pool. task may
// run concurrently on any worker and must write nothing shared. An exception thrown by any
// task ends the map and reaches the caller. With `release` set, the memory a batch freed
// goes back to the system before the next batch starts (for stages whose batches the
// memory budget sizes).
template <class Task>
auto map_in_batches(std::uint64_t n, std::uint64_t batch, Task&& task, bool release = false)
    -> std::vector<std::invoke_result_t<Task&, std::uint64_t>> {
  using R = std::invoke_result_t<Task&, std::uint64_t>;
  std::vector<R> out;
  if (n == 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  if (batch <= 1) {
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(std::invoke(task, i));
    return out;
  }
  for (std::uint64_t start = 0; start < n; start += batch) {
    if (release && start > 0) detail::release_batch_memory();
    const std::uint64_t len = std::min(batch, n - start);
    // One slot per item of the batch; item j writes slot j only.
    std::vector<std::optional<R>> slots(static_cast<std::size_t>(len));
    parallel_for_ranges(IndexRange<std::uint64_t>(0, len),
                        [&](const IndexRange<std::uint64_t>& range) {
                          for (std::uint64_t j = range.begin(); j != range.end(); ++j) {
                            slots[j].emplace(std::invoke(task, start + j));
                          }
                        });
    for (auto& slot : slots) {
      if (!slot.has_value()) detail::panic_collect_short();
      out.push_back(std::move(*slot));
    }
  }
  return out;
}

// map_in_batches with batches of batch_size_for_budget(n, bytes_per_item) items.
template <class Task>
auto map_in_budget(std::uint64_t n, std::uint64_t bytes_per_item, Task&& task)
    -> std::vector<std::invoke_result_t<Task&, std::uint64_t>> {
  if (n == 0) return {};
  return map_in_batches(n, batch_size_for_budget(n, bytes_per_item), std::forward<Task>(task),
                        true);
}

// map_in_batches with batches of batch_size_beside(n, bytes_per_item, held,
// available_threads()) items: the items that run at once and the `held` bytes the stage
// keeps beside them stay within the budget.
template <class Task>
auto map_beside(std::uint64_t n, std::uint64_t bytes_per_item, std::uint64_t held, Task&& task)
    -> std::vector<std::invoke_result_t<Task&, std::uint64_t>> {
  if (n == 0) return {};
  return map_in_batches(n, batch_size_beside(n, bytes_per_item, held, available_threads()),
                        std::forward<Task>(task), true);
}

// The frame of every replicate task: replicate i's own stream from its sub-seed.
// Panics when i is not below seeds.size().
ChaCha8Stream replicate_stream(std::uint64_t i, std::span<const std::uint64_t> seeds);

// Draws n sub-seeds from stream (exactly n next_u64 draws, before anything runs), then
// returns map_in_budget(n, bytes_per_replicate, i -> task(i, seeds)). Replicate i must take
// its random numbers only from replicate_stream(i, seeds).
template <class Task>
auto map_seeded_replicates(ChaCha8Stream& stream,
                           std::uint64_t n,
                           std::uint64_t bytes_per_replicate,
                           Task&& task) {
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(stream, n);
  const std::span<const std::uint64_t> view(seeds);
  return map_in_budget(
      n, bytes_per_replicate, [&](std::uint64_t i) { return std::invoke(task, i, view); });
}

// Resolves every absent slot of an optional-float table. fill(const PendingRow&) is called
// once per row with pending slots (in parallel, batched by bytes_per_row as map_in_budget,
// or as map_beside with `held` bytes beside them when given) and returns one value per
// pending column, in column order; surplus values are discarded, too few is a Panic. Rows
// without pending slots are taken over unchanged. Returns plain floats with the same row
// lengths.
template <class T, class Fill>
std::vector<std::vector<T>> fill_pending(std::vector<std::vector<std::optional<T>>> table,
                                         std::uint64_t bytes_per_row,
                                         Fill&& fill,
                                         std::optional<std::uint64_t> held = std::nullopt) {
  const std::vector<PendingRow> pending = detail::pending_list(table);
  const auto row = [&](std::uint64_t i) { return std::invoke(fill, pending[i]); };
  auto values = held ? map_beside(pending.size(), bytes_per_row, *held, row)
                     : map_in_budget(pending.size(), bytes_per_row, row);
  std::vector<std::vector<T>> out;
  out.reserve(table.size());
  std::size_t next = 0;
  for (std::size_t r = 0; r < table.size(); ++r) {
    auto& row = table[r];
    std::vector<T> plain;
    plain.reserve(row.size());
    if (next < pending.size() && pending[next].row == r) {
      const auto& vals = values[next];
      std::size_t taken = 0;
      for (auto& slot : row) {
        if (slot.has_value()) {
          plain.push_back(std::move(*slot));
        } else {
          if (taken >= vals.size()) detail::panic_fill_short();
          plain.push_back(vals[taken++]);
        }
      }
      ++next;
    } else {
      for (auto& slot : row) plain.push_back(std::move(*slot));
    }
    out.push_back(std::move(plain));
    std::vector<std::optional<T>>().swap(row);
  }
  return out;
}

// The same for a ResultSlot table: fill returns std::vector<ResultSlot<V>>, one per pending
// column; a returned slot that is itself pending is a Panic. Value and error slots of the
// first pass are kept; errors written by the fill stay errors.
template <class V, class Fill>
std::vector<std::vector<ResultSlot<V>>> fill_pending(
    std::vector<std::vector<ResultSlot<V>>> table,
    std::uint64_t bytes_per_row,
    Fill&& fill,
    std::optional<std::uint64_t> held = std::nullopt) {
  const std::vector<PendingRow> pending = detail::pending_list(table);
  const auto row = [&](std::uint64_t i) { return std::invoke(fill, pending[i]); };
  auto values = held ? map_beside(pending.size(), bytes_per_row, *held, row)
                     : map_in_budget(pending.size(), bytes_per_row, row);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto& row = table[pending[i].row];
    auto& vals = values[i];
    std::size_t taken = 0;
    for (auto& slot : row) {
      if (!slot.is_pending()) continue;
      if (taken >= vals.size() || vals[taken].is_pending()) detail::panic_fill_short();
      slot = std::move(vals[taken++]);
    }
  }
  return table;
}

// ---------------------------------------------------------------------------------------
// Random permutations, splits and subsamples
// ---------------------------------------------------------------------------------------

// Uniform draw from 0..bound (bound excluded): one or two next_u32 words when
// bound < 2^32, else one or two next_u64 values; never a rejection loop. bound = 0 panics.
std::uint64_t draw_index_below(std::uint64_t bound, ChaCha8Stream& stream);

// Forward Fisher-Yates: position i swaps with a uniform j in 0..=i, i = 0, 1, ...; one
// 32-bit draw serves as many consecutive positions as the product of their (i + 1) fits.
void shuffle_in_place(std::span<std::uint64_t> values, ChaCha8Stream& stream);

// 0..n in random order. n < 2 returns at once and draws nothing.
std::vector<std::uint64_t> random_permutation(std::uint64_t n, ChaCha8Stream& stream);

// A split of the rows: both parts keep the order of the permutation they were cut from
// and together hold each of 0..n exactly once.
struct RowSplit {
  std::vector<std::uint64_t> first;  // m rows: training part / in-sample rows
  std::vector<std::uint64_t> rest;   // n - m rows: held-out part / holdout rows
  bool operator==(const RowSplit&) const = default;
};

// first = the first m entries of random_permutation(n, stream), rest = the others.
// m > n panics.
RowSplit random_split(std::uint64_t n, std::uint64_t m, ChaCha8Stream& stream);

// random_split on a fresh stream from seed: split i of a split test depends only on its
// sub-seed.
RowSplit random_split_task(std::uint64_t seed, std::uint64_t n, std::uint64_t m);

// perm moved onto the observed rows (ascending, the rows of positive weight): observed[j]
// receives the j-th observed row in the order perm lists them, and every other row keeps
// its own place. A uniform perm gives a uniform permutation of the observed rows, so no
// response of a row of weight 0 reaches an observed row. With every row observed, perm
// itself.
std::vector<std::uint64_t> permute_observed_rows(std::span<const std::uint64_t> perm,
                                                 std::span<const std::size_t> observed);

// Column b of a permutation test's response table: b = 0 is a copy of y; b >= 1 is
// y[perm[i]] with perm = random_permutation(len(y)) on a fresh stream from seeds[b - 1]
// (b - 1 outside seeds panics), moved onto the observed rows when they are given.
Vec permuted_response_column(VecView y,
                             std::span<const std::uint64_t> seeds,
                             std::uint64_t b,
                             const std::optional<std::vector<std::size_t>>& observed = {});

// The same column written into out (len(y) entries) as the permutation is drawn, for
// callers that keep many columns side by side. A shorter out panics.
void write_permuted_response_column(VecView y,
                                    std::span<const std::uint64_t> seeds,
                                    std::uint64_t b,
                                    std::span<double> out,
                                    const std::optional<std::vector<std::size_t>>& observed = {});

// An uninitialised rows x cols table, or std::bad_alloc when its size cannot even be
// represented: a count from the user must fail as an allocation, never wrap into a small
// table.
Mat allocate_table(std::uint64_t rows, std::uint64_t cols);

// Byte estimate of one cross-validation fold task: the largest over the folds of
// 8 * (round_up8(n - L) * p) + 8 * (round_up8(L) * p), saturating; 0 for no folds.
std::uint64_t cv_fold_bytes(std::uint64_t n,
                            std::span<const std::vector<std::uint64_t>> folds,
                            std::uint64_t p);

}  // namespace vexlor::core
