#pragma once
// Seeded random streams. Every randomised procedure draws all its numbers from
// ChaCha8 streams that descend from one 64-bit seed, so a seeded run is
// reproduced bit for bit on any machine and at any thread count.
//
// Contract of the word stream: a new stream has counter 0 and an empty buffer.
// Each refill computes four consecutive ChaCha8 blocks (counters c .. c+3; 8
// rounds; 64-bit block counter in state words 12/13, 64-bit stream id 0 in
// words 14/15) into buffer words 0..63 and advances the counter by 4. next_u32
// returns the next word; next_u64 returns the next two words, the earlier one
// as the low half, also across a refill, so 32- and 64-bit draws interleave on
// one continuous word stream.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vexlor/core/error.hpp"

namespace vexlor::core {

using ChaChaKey = std::array<std::uint32_t, 8>;

// A buffered ChaCha8 generator. Owned by one procedure or replicate at a time
// and used by one thread at a time; it is never copied (a copy would silently
// repeat draws), only moved.
class ChaCha8Stream {
 public:
  static constexpr std::uint32_t kBufferWords = 64;

  explicit ChaCha8Stream(const ChaChaKey& key) : key_(key) {}
  ChaCha8Stream(const ChaCha8Stream&) = delete;
  ChaCha8Stream& operator=(const ChaCha8Stream&) = delete;
  ChaCha8Stream(ChaCha8Stream&&) noexcept = default;
  ChaCha8Stream& operator=(ChaCha8Stream&&) noexcept = default;

  std::uint32_t next_u32() {
    if (index_ == kBufferWords) {
      refill();
      index_ = 0;
    }
    return buffer_[index_++];
  }

  std::uint64_t next_u64() {
    std::uint64_t lo;
    std::uint64_t hi;
    if (index_ + 1 < kBufferWords) {
      lo = buffer_[index_];
      hi = buffer_[index_ + 1];
      index_ += 2;
    } else if (index_ + 1 == kBufferWords) {
      lo = buffer_[kBufferWords - 1];
      refill();
      hi = buffer_[0];
      index_ = 1;
    } else {
      refill();
      lo = buffer_[0];
      hi = buffer_[1];
      index_ = 2;
    }
    return (hi << 32) | lo;
  }

  // Computes the next four blocks into the buffer and advances the counter by
  // 4. Leaves the read position alone; the draw functions set it.
  void refill();

  std::uint64_t counter() const { return counter_; }
  std::uint32_t index() const { return index_; }

 private:
  alignas(64) std::array<std::uint32_t, kBufferWords> buffer_{};
  ChaChaKey key_;
  std::uint64_t counter_ = 0;
  std::uint64_t stream_id_ = 0;
  std::uint32_t index_ = kBufferWords;
};

// PCG32-based expansion of a 64-bit seed into the eight key words.
ChaChaKey expand_seed(std::uint64_t seed);

// A new stream keyed by expand_seed(seed): counter 0, stream id 0, empty buffer.
ChaCha8Stream stream_from_u64(std::uint64_t seed);

struct MasterStream {
  std::uint64_t seed;    // the seed actually used; passing it back reproduces the run
  ChaCha8Stream stream;  // stream_from_u64(seed)
};

// The stream of one randomised procedure. Without a seed, 8 bytes of OS
// entropy (getrandom) read little-endian become the seed. Fails only when no
// seed is given and the entropy call fails: Internal "OS entropy unavailable: {}".
Result<MasterStream> master_stream(std::optional<std::uint64_t> seed);

// n successive next_u64 draws, element i being the i-th. n = 0 leaves the
// stream untouched. Throws std::bad_alloc when n values cannot be held.
std::vector<std::uint64_t> draw_sub_seeds(ChaCha8Stream& stream, std::uint64_t n);

}  // namespace vexlor::core
