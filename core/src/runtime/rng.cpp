// ChaCha8 streams: block function, seed expansion and OS-seeded master streams.

#include "vexlor/core/rng.hpp"

#include <new>

#include "runtime/os.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {
namespace {

// Four lanes, one per block: lane b of word j is word j of the block with
// counter c + b. The compiler maps this onto the vector unit; the arithmetic is
// plain mod-2^32 either way, so every target gives the same words.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));

inline Lanes rotl(Lanes v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

inline Lanes splat(std::uint32_t v) { return Lanes{v, v, v, v}; }

}  // namespace

void ChaCha8Stream::refill() {
  Lanes in[16];
  // "expand 32-byte k" as four little-endian words.
  in[0] = splat(0x61707865u);
  in[1] = splat(0x3320646eu);
  in[2] = splat(0x79622d32u);
  in[3] = splat(0x6b206574u);
  for (int i = 0; i < 8; ++i) in[4 + i] = splat(key_[i]);
  std::uint64_t ctr[4];
  for (int b = 0; b < 4; ++b) ctr[b] = counter_ + static_cast<std::uint64_t>(b);  // carries into word 13
  in[12] = Lanes{std::uint32_t(ctr[0]), std::uint32_t(ctr[1]), std::uint32_t(ctr[2]), std::uint32_t(ctr[3])};
  in[13] = Lanes{std::uint32_t(ctr[0] >> 32), std::uint32_t(ctr[1] >> 32), std::uint32_t(ctr[2] >> 32),
                 std::uint32_t(ctr[3] >> 32)};
  in[14] = splat(std::uint32_t(stream_id_));
  in[15] = splat(std::uint32_t(stream_id_ >> 32));

  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int round = 0; round < 4; ++round) {  // 4 double rounds = 8 rounds
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 16; ++i) buffer_[b * 16 + i] = x[i][b];
  }
  counter_ += 4;
}

ChaChaKey expand_seed(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  ChaChaKey key;
  std::uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    s = s * kMul + kInc;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<unsigned>(s >> 59);
    key[i] = (x >> r) | (x << ((32 - r) & 31));
  }
  return key;
}

ChaCha8Stream stream_from_u64(std::uint64_t seed) { return ChaCha8Stream(expand_seed(seed)); }

Result<MasterStream> master_stream(std::optional<std::uint64_t> seed) {
  if (!seed) {
    unsigned char bytes[8];
    if (const auto failure = detail::os_entropy(bytes, sizeof bytes)) {
      return fail(CoreError::Internal{fill_template("OS entropy unavailable: {}", {*failure})});
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];  // little-endian
    seed = v;
  }
  return MasterStream{*seed, stream_from_u64(*seed)};
}

std::vector<std::uint64_t> draw_sub_seeds(ChaCha8Stream& stream, std::uint64_t n) {
  // A count no vector can hold is an allocation failure, like any other.
  if (n > std::vector<std::uint64_t>().max_size()) throw std::bad_alloc();
  std::vector<std::uint64_t> out(n);
  for (auto& v : out) v = stream.next_u64();
  return out;
}

}  // namespace vexlor::core
