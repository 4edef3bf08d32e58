#include "vexlor/core/rng.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace vexlor::core {
namespace {

// One line of the reference file: only the fields these tests read.
struct RefCase {
  std::string kind;
  std::uint64_t seed = 0;
  std::uint64_t first_u32 = 0;
  std::vector<std::uint64_t> values;
};

std::uint64_t read_u64(const std::string& s, std::size_t pos) {
  std::uint64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + std::uint64_t(s[pos++] - '0');
  return v;
}

// A reader for the flat one-object-per-line layout of the reference file;
// enough for its string, integer and integer-list fields.
std::vector<RefCase> load_reference() {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/rng_reference.jsonl");
  std::vector<RefCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    RefCase c;
    const auto kind = line.find("\"kind\":\"") + 8;
    c.kind = line.substr(kind, line.find('"', kind) - kind);
    c.seed = read_u64(line, line.find("\"seed\":") + 7);
    if (auto p = line.find("\"first_u32\":"); p != std::string::npos) c.first_u32 = read_u64(line, p + 12);
    if (auto p = line.find("\"values\":["); p != std::string::npos) {
      p += 10;
      while (line[p] != ']') {
        c.values.push_back(read_u64(line, p));
        p = line.find_first_of(",]", p);
        if (line[p] == ',') ++p;
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(ChaCha8Stream, MatchesReferenceWordsAndDraws) {
  const auto cases = load_reference();
  ASSERT_FALSE(cases.empty());
  int checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " seed " + std::to_string(c.seed));
    auto s = stream_from_u64(c.seed);
    if (c.kind == "words_u32") {
      ASSERT_EQ(c.values.size(), 200u);
      for (std::size_t i = 0; i < c.values.size(); ++i) ASSERT_EQ(s.next_u32(), c.values[i]) << "word " << i;
    } else if (c.kind == "draws_u64") {
      ASSERT_EQ(c.values.size(), 70u);
      for (std::size_t i = 0; i < c.values.size(); ++i) ASSERT_EQ(s.next_u64(), c.values[i]) << "draw " << i;
    } else if (c.kind == "u32_then_u64") {
      // The 32nd 64-bit draw straddles the refill: word 63 low, next buffer's word 0 high.
      ASSERT_EQ(s.next_u32(), c.first_u32);
      for (std::size_t i = 0; i < c.values.size(); ++i) ASSERT_EQ(s.next_u64(), c.values[i]) << "draw " << i;
    } else {
      continue;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 12);  // three kinds for each of the four seeds
}

TEST(ChaCha8Stream, SixtyFourBitDrawsAreConsecutiveWordPairs) {
  // Across every position in the buffer, including the straddling one.
  for (int skip = 0; skip < 3; ++skip) {
    auto words = stream_from_u64(7);
    auto draws = stream_from_u64(7);
    for (int i = 0; i < skip; ++i) words.next_u32(), draws.next_u32();
    for (int i = 0; i < 100; ++i) {
      const std::uint64_t lo = words.next_u32();
      const std::uint64_t hi = words.next_u32();
      ASSERT_EQ(draws.next_u64(), lo | (hi << 32)) << "skip " << skip << " draw " << i;
    }
  }
}

TEST(ChaCha8Stream, RefillAdvancesCounterByFour) {
  auto s = stream_from_u64(0);
  EXPECT_EQ(s.counter(), 0u);
  EXPECT_EQ(s.index(), 64u);
  s.next_u32();
  EXPECT_EQ(s.counter(), 4u);
  for (int i = 0; i < 64; ++i) s.next_u32();
  EXPECT_EQ(s.counter(), 8u);
  EXPECT_EQ(s.index(), 1u);
}

TEST(DrawSubSeeds, AreTheNextDrawsAndZeroLeavesTheStreamAlone) {
  auto a = stream_from_u64(42);
  auto b = stream_from_u64(42);
  EXPECT_TRUE(draw_sub_seeds(a, 0).empty());
  EXPECT_EQ(a.index(), 64u);
  EXPECT_EQ(a.counter(), 0u);
  const auto seeds = draw_sub_seeds(a, 3);
  ASSERT_EQ(seeds.size(), 3u);
  for (auto v : seeds) EXPECT_EQ(v, b.next_u64());
  EXPECT_EQ(a.next_u32(), b.next_u32());
}

TEST(MasterStream, GivenSeedIsUsedAndOsSeedReproduces) {
  auto given = master_stream(0);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->seed, 0u);
  auto ref = stream_from_u64(0);
  EXPECT_EQ(given->stream.next_u64(), ref.next_u64());

  auto drawn = master_stream(std::nullopt);
  ASSERT_TRUE(drawn);
  auto again = master_stream(drawn->seed);
  ASSERT_TRUE(again);
  for (int i = 0; i < 70; ++i) ASSERT_EQ(drawn->stream.next_u64(), again->stream.next_u64());

  // Two entropy draws colliding would mean the source is not being read.
  auto other = master_stream(std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_NE(drawn->seed, other->seed);
}

// Every byte of a drawn seed comes from the source: over 32 draws each of the
// eight bytes takes more than one value (all equal by chance: 2^-248 per byte),
// so a seed filled from only some of its bytes, or whose high word stays at
// zero, is caught.
TEST(MasterStream, EveryByteOfADrawnSeedVaries) {
  std::uint64_t first = 0, differs = 0;
  for (int d = 0; d < 32; ++d) {
    auto drawn = master_stream(std::nullopt);
    ASSERT_TRUE(drawn);
    if (d == 0) first = drawn->seed;
    differs |= drawn->seed ^ first;
  }
  for (int b = 0; b < 8; ++b)
    EXPECT_NE((differs >> (8 * b)) & 0xff, 0u) << "byte " << b << " never changed";
}

}  // namespace
}  // namespace vexlor::core
