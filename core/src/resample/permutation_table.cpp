#include "vexlor/core/permutation_table.hpp"

#include <new>
#include <string>

#include "vexlor/core/error.hpp"

namespace vexlor::core {
namespace {

// Largest index count a table may hold: 2^59 entries is beyond any address space in either
// width, and keeps the byte count of a 64-bit table representable.
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 59;
constexpr std::uint64_t kNarrowLimit = std::uint64_t{1} << 32;

}  // namespace

PermutationTable::PermutationTable(std::uint64_t n_perm, std::uint64_t n) : rows_(n_perm), n_(n) {
  if (n != 0 && n_perm > kMaxEntries / n) throw std::bad_alloc();
  const std::size_t count = static_cast<std::size_t>(n_perm * n);
  // Left unwritten: every row is written before it is read.
  if (n <= kNarrowLimit) {
    narrow_.reset(new std::uint32_t[count]);
  } else {
    wide_.reset(new std::uint64_t[count]);
  }
}

void PermutationTable::check_row(std::uint64_t b) const {
  if (b >= rows_)
    panic("permutation table: row " + std::to_string(b) + " of " + std::to_string(rows_));
}

void PermutationTable::set_row(std::uint64_t b, std::span<const std::uint64_t> order) {
  check_row(b);
  if (order.size() != n_)
    panic("permutation table: an order of " + std::to_string(order.size()) + " rows for " +
          std::to_string(n_));
  const std::size_t off = static_cast<std::size_t>(b) * static_cast<std::size_t>(n_);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] >= n_)
      panic("permutation table: row index " + std::to_string(order[i]) + " of " +
            std::to_string(n_));
    if (narrow_) {
      narrow_[off + i] = static_cast<std::uint32_t>(order[i]);
    } else {
      wide_[off + i] = order[i];
    }
  }
}

std::uint64_t PermutationTable::at(std::uint64_t b, std::uint64_t i) const {
  check_row(b);
  if (i >= n_) panic("permutation table: entry " + std::to_string(i) + " of " + std::to_string(n_));
  const std::size_t at = static_cast<std::size_t>(b * n_ + i);
  return narrow_ ? narrow_[at] : wide_[at];
}

}  // namespace vexlor::core
