// Bounded draws, the shuffle and the row reorderings built on them. The way words are
// taken from the stream is fixed: any change alters every seeded result of the system.

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/resample.hpp"

namespace vexlor::core {

namespace {

// 2^32: bounds from here on take 64-bit words, and from one below it the shuffle draws once per
// index.
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;

// One 32-bit word w maps to the high half of w * bound, which lies in [0, bound); lo is the
// fraction left over. Example: bound 6 and w = 2^31 give result 3 and lo 0, and no second word is
// read. Bound 1 always yields 0 from one word.
std::uint64_t draw_below_u32(std::uint32_t bound, ChaCha8Stream& stream) {
  const std::uint64_t m = std::uint64_t{stream.next_u32()} * bound;
  std::uint32_t result = static_cast<std::uint32_t>(m >> 32);
  const std::uint32_t lo = static_cast<std::uint32_t>(m);
  // One correction word at most: the next word's high product decides the carry.
  if (lo > static_cast<std::uint32_t>(0u - bound)) {
    // hi is at most bound - 1, so lo + hi can wrap only when lo > 2^32 - bound, which is the test
    // above; a wrap adds one to result.
    const std::uint64_t m2 = std::uint64_t{stream.next_u32()} * bound;
    const std::uint32_t hi = static_cast<std::uint32_t>(m2 >> 32);
    const std::uint32_t sum = lo + hi;
    if (sum < lo) ++result;
  }
  return result;
}

std::uint64_t draw_below_u64(std::uint64_t bound, ChaCha8Stream& stream) {
  const unsigned __int128 m = static_cast<unsigned __int128>(stream.next_u64()) * bound;
  std::uint64_t result = static_cast<std::uint64_t>(m >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(m);
  if (lo > 0 - bound) {
    const unsigned __int128 m2 = static_cast<unsigned __int128>(stream.next_u64()) * bound;
    const std::uint64_t hi = static_cast<std::uint64_t>(m2 >> 64);
    const std::uint64_t sum = lo + hi;
    if (sum < lo) ++result;
  }
  return result;
}

}  // namespace

// Which side of 2^32 the bound falls on sets the word width, and so how far the stream moves.
std::uint64_t draw_index_below(std::uint64_t bound, ChaCha8Stream& stream) {
  if (bound == 0) panic("draw_index_below: bound must be positive");
  if (bound < kTwo32) return draw_below_u32(static_cast<std::uint32_t>(bound), stream);
  return draw_below_u64(bound, stream);
}

// Forward Fisher–Yates: step i swaps values[i] with a uniform j in [0, i].
void shuffle_in_place(std::span<std::uint64_t> values, ChaCha8Stream& stream) {
  const std::uint64_t n = values.size();
  // On this path every index draws, even i = 0 with bound 1, which reads a word; the batched path
  // reads none at i = 0.
  if (n >= kTwo32 - 1) {
    for (std::uint64_t i = 0; i < n; ++i) {
      std::swap(values[i], values[draw_index_below(i + 1, stream)]);
    }
    return;
  }
  // chunk holds the unused mixed-radix digits of the last draw, and remaining counts the steps
  // still owed to it; starting at 1 lets step 0 (d = 1, j = 0) skip drawing.
  std::uint32_t chunk = 0;
  std::uint32_t remaining = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t d = i + 1;
    if (remaining > 0) {
      --remaining;
    } else {
      // The longest run d, d+1, ... whose product stays below 2^32 shares one draw.
      std::uint64_t product = d;
      std::uint32_t c = 1;
      // From d = 2 the run is 2..12 with product 12! = 479001600, since 12! * 13 exceeds 2^32; a
      // run may reach past n, and its surplus digits go unused.
      while (product * (d + c) < kTwo32) {
        product *= d + c;
        ++c;
      }
      chunk = static_cast<std::uint32_t>(draw_index_below(product, stream));
      remaining = c - 1;
    }
    std::uint64_t j;
    // The run's last step takes what is left whole, which is already below d; earlier steps peel
    // off chunk % d. Were a run 2, 3, 4 drawn as 17: j = 1, then 8 % 3 = 2, then 2.
    if (remaining == 0) {
      j = chunk;
    } else {
      j = chunk % d;
      chunk = static_cast<std::uint32_t>(chunk / d);
    }
    std::swap(values[i], values[j]);
  }
}

std::vector<std::uint64_t> random_permutation(std::uint64_t n, ChaCha8Stream& stream) {
  std::vector<std::uint64_t> v(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) v[i] = i;
  if (n >= 2) shuffle_in_place(v, stream);
  return v;
}

RowSplit random_split(std::uint64_t n, std::uint64_t m, ChaCha8Stream& stream) {
  if (m > n) {
    panic("random_split: m = " + std::to_string(m) + " exceeds n = " + std::to_string(n));
  }
  std::vector<std::uint64_t> perm = random_permutation(n, stream);
  RowSplit split;
  split.first.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(m));
  split.rest.assign(perm.begin() + static_cast<std::ptrdiff_t>(m), perm.end());
  return split;
}

// A fresh stream from seed, so the split depends only on seed, n and m.
RowSplit random_split_task(std::uint64_t seed, std::uint64_t n, std::uint64_t m) {
  ChaCha8Stream stream = stream_from_u64(seed);
  return random_split(n, m, stream);
}

// Unlisted rows map to themselves; the observed values of perm, in perm's order, fill observed's
// positions in list order. Example: n = 4, observed {1, 3} and perm {3, 0, 2, 1} give {0, 3, 2,
// 1}.
std::vector<std::uint64_t> permute_observed_rows(std::span<const std::uint64_t> perm,
                                                 std::span<const std::size_t> observed) {
  const std::size_t n = perm.size();
  std::vector<std::uint64_t> out(n);
  std::vector<std::uint8_t> seen(n, 0);
  for (std::size_t r : observed) {
    if (r >= n)
      panic("permute_observed_rows: row " + std::to_string(r) + " of " + std::to_string(n));
    seen[r] = 1;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  std::size_t j = 0;
  for (std::uint64_t v : perm) {
    if (v >= n)
      panic("permute_observed_rows: entry " + std::to_string(v) + " of " + std::to_string(n));
    if (seen[v]) out[observed[j++]] = v;
  }
  return out;
}

Vec permuted_response_column(VecView y,
                             std::span<const std::uint64_t> seeds,
                             std::uint64_t b,
                             const std::optional<std::vector<std::size_t>>& observed) {
  Vec out(static_cast<Eigen::Index>(y.size()));
  write_permuted_response_column(y, seeds, b, std::span<double>(out.data(), y.size()), observed);
  return out;
}

void write_permuted_response_column(VecView y,
                                    std::span<const std::uint64_t> seeds,
                                    std::uint64_t b,
                                    std::span<double> out,
                                    const std::optional<std::vector<std::size_t>>& observed) {
  const std::size_t n = y.size();
  if (out.size() < n) {
    panic("permuted_response_column: " + std::to_string(out.size()) + " entries for a column of " +
          std::to_string(n));
  }
  // Column 0 is y itself and reads no sub-seed; column b uses seeds[b - 1]. Entries of out past n
  // are not written.
  if (b == 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] = y[i];
    return;
  }
  if (b - 1 >= seeds.size()) {
    panic("permuted_response_column: column " + std::to_string(b) + " has no sub-seed among " +
          std::to_string(seeds.size()));
  }
  ChaCha8Stream stream = stream_from_u64(seeds[b - 1]);
  std::vector<std::uint64_t> perm = random_permutation(n, stream);
  if (observed) perm = permute_observed_rows(perm, *observed);
  for (std::size_t i = 0; i < n; ++i) out[i] = y[perm[i]];
}

// Tests rows * cols <= 2^59 by division so the product cannot wrap; max(rows, 1) avoids dividing
// by zero when rows is 0.
Mat allocate_table(std::uint64_t rows, std::uint64_t cols) {
  constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 59;
  if (rows > kMaxElements || cols > kMaxElements / std::max<std::uint64_t>(rows, 1))
    throw std::bad_alloc();
  return Mat(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
}

// The largest, over folds, of 8 bytes per entry for the training rows plus the held-out rows at p
// columns; with no folds it is 0.
std::uint64_t cv_fold_bytes(std::uint64_t n,
                            std::span<const std::vector<std::uint64_t>> folds,
                            std::uint64_t p) {
  std::uint64_t largest = 0;
  for (const auto& fold : folds) {
    const std::uint64_t len = fold.size();
    // A fold longer than n cannot come from n rows; count its training part as empty
    // rather than wrapping.
    const std::uint64_t train = n >= len ? n - len : 0;
    const std::uint64_t bytes =
        sat_add(sat_mul(8, sat_mul(round_up8(train), p)), sat_mul(8, sat_mul(round_up8(len), p)));
    largest = std::max(largest, bytes);
  }
  return largest;
}

}  // namespace vexlor::core
