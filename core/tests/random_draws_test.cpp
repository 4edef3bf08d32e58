// Bounded draws, shuffles, permutations, splits and fold estimates. The draws are checked
// bit for bit against reference vectors of the published generator, including how many
// words each call consumed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vexlor/core/resample.hpp"

namespace vexlor::core {
namespace {

// Just enough JSON for the reference lines: flat objects of strings, integers and integer
// arrays.
struct RefLine {
  // One line of the reference file, kept whole. Each accessor finds its key by plain text search,
  // so a key's pattern must not occur earlier inside another value.
  std::string text;

  // A string value starts after the key plus 4 characters (two quotes, colon, opening quote) and
  // runs to the next quote, so it cannot hold a quote. A missing key gives an empty string.
  std::string str(const std::string& key) const {
    const auto at = text.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const auto begin = at + key.size() + 4;
    return text.substr(begin, text.find('"', begin) - begin);
  }
  // The 3 skips the key's two quotes and the colon. stoull reads digits up to the first non-digit.
  std::uint64_t num(const std::string& key) const {
    const auto at = text.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    return std::stoull(text.substr(at + key.size() + 3));
  }
  // Reads comma-separated integers after the opening bracket until the closing one, advancing by
  // the characters each stoull consumed. An empty array gives an empty vector.
  std::vector<std::uint64_t> nums(const std::string& key) const {
    const auto at = text.find("\"" + key + "\":[");
    EXPECT_NE(at, std::string::npos) << key;
    std::vector<std::uint64_t> out;
    std::size_t pos = at + key.size() + 4;
    while (text[pos] != ']') {
      std::size_t used = 0;
      // A 24-character window holds any 64-bit decimal, which has at most 20 digits.
      out.push_back(std::stoull(text.substr(pos, 24), &used));
      pos += used;
      if (text[pos] == ',') ++pos;
    }
    return out;
  }
};

// Keeps the lines whose kind equals the argument, in file order. A file that fails to open or
// holds no such line fails the test instead of passing with no cases.
std::vector<RefLine> reference_lines(const std::string& kind) {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/rng_reference.jsonl");
  EXPECT_TRUE(in.good());
  std::vector<RefLine> out;
  for (std::string line; std::getline(in, line);) {
    RefLine ref{line};
    if (ref.str("kind") == kind) out.push_back(std::move(ref));
  }
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

// Each line draws all its bounds in turn from one stream seeded with its seed. The next 32-bit
// word afterwards must then match, which catches any draw that consumed a different number of
// words.
TEST(DrawIndexBelow, MatchesReferenceIncludingWordsConsumed) {
  for (const RefLine& ref : reference_lines("bounded")) {
    ChaCha8Stream stream = stream_from_u64(ref.num("seed"));
    const auto bounds = ref.nums("bounds");
    const auto expected = ref.nums("values");
    ASSERT_EQ(bounds.size(), expected.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      EXPECT_EQ(draw_index_below(bounds[i], stream), expected[i])
          << "seed " << ref.num("seed") << " bound " << bounds[i];
    }
    EXPECT_EQ(stream.next_u32(), ref.num("next_u32_after")) << "seed " << ref.num("seed");
  }
}

// A bound of 0 leaves no value to draw and throws Panic.
TEST(DrawIndexBelow, ZeroBoundPanics) {
  ChaCha8Stream stream = stream_from_u64(1);
  EXPECT_THROW(draw_index_below(0, stream), Panic);
}

TEST(RandomPermutation, MatchesReferenceIncludingWordsConsumed) {
  // Covers n = 0 and 1 (no word drawn), n = 2 (one word), 12 -> 13 (the second draw),
  // and lengths past one chunk.
  for (const RefLine& ref : reference_lines("permutation")) {
    ChaCha8Stream stream = stream_from_u64(ref.num("seed"));
    const auto n = ref.num("n");
    EXPECT_EQ(random_permutation(n, stream), ref.nums("values"))
        << "seed " << ref.num("seed") << " n " << n;
    EXPECT_EQ(stream.next_u32(), ref.num("next_u32_after"))
        << "seed " << ref.num("seed") << " n " << n;
  }
}

TEST(RandomPermutation, LongMatchesReference) {
  // Past d = 65536 one word serves one position.
  for (const RefLine& ref : reference_lines("permutation_long")) {
    ChaCha8Stream stream = stream_from_u64(ref.num("seed"));
    const auto n = ref.num("n");
    const auto perm = random_permutation(n, stream);
    ASSERT_EQ(perm.size(), n);
    const auto head = ref.nums("head");
    const auto tail = ref.nums("tail");
    EXPECT_TRUE(std::equal(head.begin(), head.end(), perm.begin()));
    EXPECT_TRUE(std::equal(
        tail.begin(), tail.end(), perm.end() - static_cast<std::ptrdiff_t>(tail.size())));
    std::uint64_t checksum = 0;
    // Head and tail are compared directly and the middle only through this checksum, which wraps
    // modulo 2^64 and weights each entry by its position.
    for (std::uint64_t i = 0; i < n; ++i) checksum = checksum * 1000003 + perm[i] * (i + 1);
    EXPECT_EQ(checksum, ref.num("checksum"));
    EXPECT_EQ(stream.next_u32(), ref.num("next_u32_after"));
    // Once sorted, the result must be exactly 0 .. n-1, which proves it is a permutation.
    auto sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
  }
}

// The values are 10 + i, so shuffling with one stream must give 10 + perm[i], where perm is drawn
// from a twin stream with the same seed. Both streams must then stand at the same word.
TEST(ShuffleInPlace, ReordersGivenValuesLikeThePermutation) {
  std::vector<std::uint64_t> values{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  ChaCha8Stream a = stream_from_u64(42);
  ChaCha8Stream b = stream_from_u64(42);
  shuffle_in_place(values, a);
  const auto perm = random_permutation(values.size(), b);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 10 + perm[i]);
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(RandomSplit, CutsThePermutation) {
  struct Case {
    std::uint64_t n, m;
  };
  // Covers a partial split, a full one, m = 0, n = 0 and a single row.
  for (const Case c : {Case{10, 4}, Case{10, 10}, Case{10, 0}, Case{0, 0}, Case{1, 1}}) {
    ChaCha8Stream a = stream_from_u64(7);
    ChaCha8Stream b = stream_from_u64(7);
    // The first part must be the permutation's first m entries and rest its remaining n - m,
    // drawing the same words as the permutation itself.
    const RowSplit split = random_split(c.n, c.m, a);
    const auto perm = random_permutation(c.n, b);
    ASSERT_EQ(split.first.size(), c.m);
    ASSERT_EQ(split.rest.size(), c.n - c.m);
    EXPECT_TRUE(std::equal(split.first.begin(), split.first.end(), perm.begin()));
    EXPECT_TRUE(std::equal(
        split.rest.begin(), split.rest.end(), perm.begin() + static_cast<std::ptrdiff_t>(c.m)));
    EXPECT_EQ(a.next_u32(), b.next_u32());
    // random_split_task(seed, n, m) must give the same split from the seed alone.
    EXPECT_EQ(random_split_task(7, c.n, c.m), split);
  }
  ChaCha8Stream stream = stream_from_u64(7);
  // Asking for more rows than exist throws Panic.
  EXPECT_THROW(random_split(3, 4, stream), Panic);
}

TEST(PermutedResponseColumn, ObservedAndPermutedColumns) {
  const std::vector<double> y{1.5, -2.0, 3.25, 0.0, 7.0, -1.0, 2.5};
  const VecView yv = VecView::contiguous(y.data(), y.size());
  const std::vector<std::uint64_t> seeds{99, 12345};

  // Column 0 is y itself, in its own order.
  const Vec observed = permuted_response_column(yv, seeds, 0);
  ASSERT_EQ(observed.size(), 7);
  for (std::size_t i = 0; i < y.size(); ++i)
    EXPECT_EQ(observed[static_cast<Eigen::Index>(i)], y[i]);

  // Column b >= 1 reorders y by the permutation drawn from a stream seeded with seeds[b - 1].
  for (std::uint64_t b : {1, 2}) {
    const Vec col = permuted_response_column(yv, seeds, b);
    ChaCha8Stream stream = stream_from_u64(seeds[b - 1]);
    const auto perm = random_permutation(y.size(), stream);
    for (std::size_t i = 0; i < y.size(); ++i)
      EXPECT_EQ(col[static_cast<Eigen::Index>(i)], y[perm[i]]);
  }
  // Strided y reads through its stride.
  const std::vector<double> interleaved{1.0, 0.0, 2.0, 0.0, 3.0, 0.0};
  // Three values, two apart in the buffer, so it reads indices 0, 2 and 4.
  const Vec strided = permuted_response_column(VecView{interleaved.data(), 3, 2}, seeds, 0);
  EXPECT_EQ(strided, (Vec(3) << 1.0, 2.0, 3.0).finished());

  // b = 3 lies past the two seeds and throws Panic.
  EXPECT_THROW(permuted_response_column(yv, seeds, 3), Panic);
}

TEST(PermuteObservedRows, AUniformPermutationOfTheObservedRowsOnly) {
  // Every permutation of 5 rows, moved onto the observed rows 0, 2 and 3: rows 1 and 4 keep
  // their place, and each of the 3! orders of the observed rows arises 5! / 3! times.
  const std::vector<std::size_t> observed{0, 2, 3};
  // perm starts as the identity, so next_permutation visits all 120 orders before returning false.
  std::vector<std::uint64_t> perm{0, 1, 2, 3, 4};
  std::map<std::vector<std::uint64_t>, int> seen;
  do {
    const auto q = permute_observed_rows(perm, observed);
    EXPECT_EQ(q[1], 1u);
    EXPECT_EQ(q[4], 4u);
    ++seen[q];
  } while (std::next_permutation(perm.begin(), perm.end()));
  ASSERT_EQ(seen.size(), 6u);
  // The 120 permutations of 5 rows map onto 3! = 6 orders of the observed rows, each 120 / 6 = 20
  // times.
  for (const auto& [q, count] : seen) EXPECT_EQ(count, 20);
  // The observed rows in the order perm lists them.
  EXPECT_EQ(permute_observed_rows(std::vector<std::uint64_t>{4, 3, 1, 0, 2}, observed),
            (std::vector<std::uint64_t>{3, 1, 0, 2, 4}));
  // Every row observed: perm itself.
  const std::vector<std::uint64_t> p{2, 0, 1};
  EXPECT_EQ(permute_observed_rows(p, std::vector<std::size_t>{0, 1, 2}), p);

  // A response column of a permutation test moves the observed responses only.
  const std::vector<double> y{1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<std::uint64_t> seeds{7};
  const std::optional<std::vector<std::size_t>> rows = observed;
  // With rows given, column 1 draws the full 5-row permutation from seeds[0] and keeps only its
  // moves among the observed rows, as permute_observed_rows does.
  const Vec col = permuted_response_column(VecView::contiguous(y.data(), 5), seeds, 1, rows);
  ChaCha8Stream stream = stream_from_u64(7);
  const auto q = permute_observed_rows(random_permutation(5, stream), observed);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(col[static_cast<Eigen::Index>(i)], y[q[i]]);
}

TEST(CvFoldBytes, LargestFoldEstimate) {
  using Folds = std::vector<std::vector<std::uint64_t>>;
  // No folds give an estimate of 0.
  EXPECT_EQ(cv_fold_bytes(10, Folds{}, 2), 0u);
  // 7, 6, 4 and 3 rows all round up to 8: 8 * (8 * 2) + 8 * (8 * 2).
  const Folds three{{0, 1, 2}, {3, 4, 5}, {6, 7, 8, 9}};
  EXPECT_EQ(cv_fold_bytes(10, three, 2), 256u);
  // One fold of all 9 rows: no training rows, 16 held-out rows after rounding.
  const Folds all{{0, 1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(cv_fold_bytes(9, all, 5), 128u * 5);
  // The largest estimate wins: 8 + 8 rows for the first fold, 16 + 8 for the second.
  const Folds uneven{{0, 1}, {2}};
  EXPECT_EQ(cv_fold_bytes(10, uneven, 1), 8u * 16 + 8u * 8);
  // An estimate past 2^64 - 1 saturates at UINT64_MAX instead of wrapping, whether the row count
  // or the last argument is near the limit.
  EXPECT_EQ(cv_fold_bytes(UINT64_MAX - 3, three, 3), UINT64_MAX);
  EXPECT_EQ(cv_fold_bytes(10, three, UINT64_MAX / 4), UINT64_MAX);
}

}  // namespace
}  // namespace vexlor::core
