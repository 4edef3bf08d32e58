// The choice of kernel level as data: CPUID and XCR0 bits in, level out, for
// processors and operating systems this machine is not.

#include "simd/cpu_level.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vexlor::core::simd {
namespace {

using namespace cpu;

// Bits as real processors report them (the leaf-1 EDX of each has SSE2).
constexpr CpuBits kBaseline{kSse3, kSse2, 0, 0};
constexpr CpuBits kNoAvx{kSse3 | kSsse3 | kSse41 | kSse42 | kPopcnt, kSse2, 0, 0};
constexpr CpuBits kHaswell{kAvx2Ecx | kFma, kSse2, kAvx2, 0x7};
constexpr CpuBits kSkylakeServer{kAvx2Ecx | kFma, kSse2, kAvx2 | kAvx512f, 0xe7};

constexpr CpuBits with(CpuBits b, std::uint32_t ecx_off, std::uint32_t ebx_off,
                       std::uint64_t xcr0) {
  b.leaf1_ecx &= ~ecx_off;
  b.leaf7_ebx &= ~ebx_off;
  b.xcr0 = xcr0;
  return b;
}

TEST(CpuLevel, LevelFromTheBits) {
  struct Case {
    const char* what;
    CpuBits bits;
    Level want;
  };
  const Case cases[] = {
      {"nothing reported", CpuBits{}, Level::Sse2},
      {"x86-64 baseline", kBaseline, Level::Sse2},
      {"SSE4.2, no AVX", kNoAvx, Level::Sse2},
      {"AVX2", kHaswell, Level::Avx2},
      {"AVX-512F", kSkylakeServer, Level::Avx512},
      {"AVX2 without FMA (the AVX2 unit uses none)", with(kHaswell, kFma, 0, 0x7), Level::Avx2},
      {"AVX2 without OSXSAVE", with(kHaswell, kOsxsave, 0, 0), Level::Sse2},
      {"AVX2 without OSXSAVE, XCR0 bits stale", with(kHaswell, kOsxsave, 0, 0x7), Level::Sse2},
      {"AVX2 without the AVX flag", with(kHaswell, kAvx, 0, 0x7), Level::Sse2},
      {"AVX2 without the OS's YMM state", with(kHaswell, 0, 0, 0x3), Level::Sse2},
      {"AVX2 without the OS's SSE state", with(kHaswell, 0, 0, 0x5), Level::Sse2},
      {"AVX without AVX2", with(kHaswell, 0, kAvx2, 0x7), Level::Sse2},
      {"AVX-512F without the OS's ZMM state", with(kSkylakeServer, 0, 0, 0x7), Level::Avx2},
      {"AVX-512F without the opmask state", with(kSkylakeServer, 0, 0, 0xc7), Level::Avx2},
      {"AVX-512F without the upper 16 ZMM", with(kSkylakeServer, 0, 0, 0x67), Level::Avx2},
      {"AVX-512F without the upper ZMM halves", with(kSkylakeServer, 0, 0, 0xa7), Level::Avx2},
      {"AVX-512F without AVX2", with(kSkylakeServer, 0, kAvx2, 0xe7), Level::Sse2},
      {"AVX-512F without OSXSAVE", with(kSkylakeServer, kOsxsave, 0, 0), Level::Sse2},
      {"AVX-512F state without AVX-512F", with(kSkylakeServer, 0, kAvx512f, 0xe7), Level::Avx2},
  };
  for (const Case& c : cases) EXPECT_EQ(level_from_cpu(c.bits), c.want) << c.what;
  // Every instruction set the AVX2 unit may use is required, one at a time.
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
    if ((kAvx2Ecx & bit) != 0) {
      EXPECT_EQ(level_from_cpu(with(kHaswell, bit, 0, 0x7)), Level::Sse2) << std::hex << bit;
      EXPECT_EQ(level_from_cpu(with(kSkylakeServer, bit, 0, 0xe7)), Level::Sse2) << std::hex << bit;
    }
}

constexpr const char* kNames[] = {"sse2", "avx2", "avx512"};

// Each level hands out its own table, and the table in use is the one of the
// level detected, or the lower one the test-only switch asks for: a level asked
// above the processor's is held to it, whose instructions it would lack.
TEST(CpuLevel, EachLevelGetsItsOwnTable) {
  for (Level l : {Level::Sse2, Level::Avx2, Level::Avx512}) {
    const Kernels* k = kernels_at(l);
    EXPECT_EQ(k != nullptr, l <= supported_level()) << int(l);
    if (k != nullptr) {
      EXPECT_EQ(k->level, l);
    }
  }
  EXPECT_EQ(kSse2Kernels.level, Level::Sse2);
#if defined(__x86_64__) || defined(_M_X64)
  // The wide tables exist only where their units are built.
  EXPECT_EQ(kAvx2Kernels.level, Level::Avx2);
  EXPECT_EQ(kAvx512Kernels.level, Level::Avx512);
#endif
  // The emulated runs check these lines against the processor they emulate.
  std::printf("kernel level detected: %s\n", kNames[static_cast<int>(supported_level())]);
  std::printf("kernel level in use: %s\n", kNames[static_cast<int>(kernels().level)]);
  const char* asked = std::getenv("VEXLOR_TEST_KERNEL_LEVEL");
  Level want = supported_level();
  for (Level l : {Level::Sse2, Level::Avx2})
    if (asked != nullptr && std::strcmp(asked, kNames[static_cast<int>(l)]) == 0 && l < want) want = l;
  EXPECT_EQ(kernels().level, want);
}

}  // namespace
}  // namespace vexlor::core::simd
