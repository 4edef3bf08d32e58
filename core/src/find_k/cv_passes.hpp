#pragma once
// The machinery that the cross-validation of k and of keep share: the folds
// cut from one shuffle, their byte estimates, and the two passes over a table
// of fold scores (rows = folds, columns = candidate keys).
//
// First pass: every fold in memory-budgeted ordered parallel batches, asked
// for all columns; a fold may leave columns pending. Refill: fill_pending over
// the rows with pending columns, asked for those columns only; a fold must now
// answer every one. A fold's error fills its row. Then the table is read fold
// by fold, column by column, and the first error found is the result. Neither
// the thread count nor the budget changes which fold computes what.

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"

namespace vexlor::core::detail {

enum class CvPass : std::uint8_t { First, Refill };

// A fold's answer for the columns it was asked for: one value or nothing
// (still pending) per column, in the order asked; or the fold's error.
using CvFoldAnswer = Result<std::vector<std::optional<double>>>;

using CvFolds = std::vector<std::vector<std::uint64_t>>;

// Whether a one-component fit on all rows (keep, weights, not
// pre-standardised, not strict) finds a component; the fit's errors pass
// through. The model itself is dropped.
Result<bool> has_first_component(const MatView& x,
                                 const VecView& y,
                                 const std::optional<VecView>& weights,
                                 std::optional<std::uint64_t> keep);

// random_permutation(n, stream) cut by split_into_folds into v folds.
CvFolds shuffled_folds(std::uint64_t n, std::uint64_t v, ChaCha8Stream& stream);

// Bytes of one first-pass fold: cv_fit_bytes(p, k, largest fold).
std::uint64_t cv_first_pass_bytes(std::uint64_t p, std::uint64_t k, const CvFolds& folds);

// Bytes of one refilled fold: the first-pass bytes + cv_fold_bytes(n, folds, p)
// + (weighted) 8 p round_up8(n - smallest fold), saturating.
std::uint64_t cv_refill_bytes(
    std::uint64_t n, std::uint64_t p, std::uint64_t k, const CvFolds& folds, bool weighted);

// fold(f, columns, pass) -> CvFoldAnswer, for any fold index and ascending
// column list; it may run concurrently for different folds. Returns the table
// of values, one row of n_columns per fold, or the first error in fold, then
// column order.
template <class FoldFn>
Result<std::vector<std::vector<double>>> run_cv_passes(std::uint64_t n_folds,
                                                       std::uint64_t n_columns,
                                                       std::uint64_t first_pass_bytes,
                                                       std::uint64_t refill_bytes,
                                                       const FoldFn& fold) {
  using Slot = ResultSlot<double>;
  const auto answered = [](const CvFoldAnswer& a, std::size_t asked) {
    if (a && a->size() != asked) panic("a cross-validation fold answers every column it is asked");
  };

  std::vector<std::uint64_t> all_columns(static_cast<std::size_t>(n_columns));
  std::iota(all_columns.begin(), all_columns.end(), std::uint64_t{0});
  auto table = map_in_budget(n_folds, first_pass_bytes, [&](std::uint64_t f) {
    const CvFoldAnswer a = fold(f, all_columns, CvPass::First);
    answered(a, all_columns.size());
    std::vector<Slot> row;
    if (!a) {
      row.push_back(Slot::error(a.error()));
      return row;
    }
    row.reserve(a->size());
    for (const auto& v : *a) row.push_back(v ? Slot::value(*v) : Slot::pending());
    return row;
  });

  table = fill_pending(std::move(table), refill_bytes, [&](const PendingRow& pending) {
    const CvFoldAnswer a = fold(pending.row, pending.columns, CvPass::Refill);
    answered(a, pending.columns.size());
    std::vector<Slot> slots;
    slots.reserve(pending.columns.size());
    if (!a) {
      // The error takes the first slot; the others only need a value.
      slots.push_back(Slot::error(a.error()));
      while (slots.size() < pending.columns.size()) {
        slots.push_back(Slot::value(std::numeric_limits<double>::quiet_NaN()));
      }
      return slots;
    }
    for (const auto& v : *a) {
      if (!v) panic_fill_short();
      slots.push_back(Slot::value(*v));
    }
    return slots;
  });

  std::vector<std::vector<double>> values;
  values.reserve(table.size());
  for (const auto& row : table) {
    std::vector<double> plain;
    plain.reserve(row.size());
    for (const Slot& slot : row) {
      if (slot.is_error()) return fail(slot.error());
      plain.push_back(slot.value());
    }
    values.push_back(std::move(plain));
  }
  return values;
}

}  // namespace vexlor::core::detail
