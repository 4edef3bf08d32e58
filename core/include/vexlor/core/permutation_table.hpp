#pragma once
// The row permutations of a permutation test, all held at once: row b is an order of the
// rows 0..n of the data. The table is not sized by the memory budget, so it is kept small:
// indices are stored in 32 bits whenever n allows (n <= 2^32), in 64 bits otherwise.
//
// Contract: a table of a size that cannot be represented throws std::bad_alloc before
// allocating (sizes saturate, they never wrap into a small table). Rows are written once,
// each by one writer, and read by any number of threads afterwards. A row or entry index
// outside the table, or an order entry not below n, is a broken invariant (Panic).

#include <cstdint>
#include <memory>
#include <span>

namespace vexlor::core {

class PermutationTable {
 public:
  // n_perm rows of n indices each, unwritten.
  PermutationTable(std::uint64_t n_perm, std::uint64_t n);

  std::uint64_t rows() const { return rows_; }  // n_perm
  std::uint64_t n() const { return n_; }
  bool narrow() const { return narrow_ != nullptr; }

  // Writes row b from order (n entries, each below n).
  void set_row(std::uint64_t b, std::span<const std::uint64_t> order);

  // Entry i of row b.
  std::uint64_t at(std::uint64_t b, std::uint64_t i) const;

  // Calls f with row b as a span of its stored index type (std::uint32_t or std::uint64_t),
  // so that a loop over a row picks its width once.
  template <class F>
  decltype(auto) with_row(std::uint64_t b, F&& f) const {
    check_row(b);
    const std::size_t off = static_cast<std::size_t>(b) * static_cast<std::size_t>(n_);
    if (narrow_) return f(std::span<const std::uint32_t>(narrow_.get() + off, n_));
    return f(std::span<const std::uint64_t>(wide_.get() + off, n_));
  }

 private:
  void check_row(std::uint64_t b) const;

  std::uint64_t rows_ = 0;
  std::uint64_t n_ = 0;
  std::unique_ptr<std::uint32_t[]> narrow_;
  std::unique_ptr<std::uint64_t[]> wide_;
};

}  // namespace vexlor::core
