// Choice of the kernel level, once per process. Baseline code: it may use the
// linear-algebra library and the standard library, unlike the level units.

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#define VEXLOR_SIMD_X86_64 1
#endif

#include <Eigen/Core>
#include <cstdlib>
#include <cstring>

#include "simd/kernels.hpp"

namespace vexlor::core::simd {
namespace {

#ifdef VEXLOR_SIMD_X86_64
// Extended control register 0: the register states the operating system
// saves on a context switch.
std::uint64_t xcr0() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

Level detect() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return Level::Sse2;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  if (!osxsave || !avx) return Level::Sse2;
  const std::uint64_t xcr = xcr0();
  constexpr std::uint64_t kYmm = 0x6;    // SSE and AVX state
  constexpr std::uint64_t kZmm = 0xe6;   // and the opmask and both halves of the ZMM state
  if ((xcr & kYmm) != kYmm) return Level::Sse2;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return Level::Sse2;
  if ((b & bit_AVX2) == 0) return Level::Sse2;
  if ((b & bit_AVX512F) == 0 || (xcr & kZmm) != kZmm) return Level::Avx2;
  return Level::Avx512;
}
#else
// Off x86-64 the baseline table is the only one: the generic 8-lane code.
Level detect() { return Level::Sse2; }
#endif

// The test-only switch of kernels.hpp.
Level lowered(Level supported) {
  const char* v = std::getenv("VEXLOR_TEST_KERNEL_LEVEL");
  if (v == nullptr) return supported;
  Level asked = supported;
  if (std::strcmp(v, "sse2") == 0) asked = Level::Sse2;
  if (std::strcmp(v, "avx2") == 0) asked = Level::Avx2;
  if (std::strcmp(v, "avx512") == 0) asked = Level::Avx512;
  return asked < supported ? asked : supported;
}

// The library reads the cache sizes at run time to block its matrix products,
// and the blocking changes the order of their sums: fixed sizes make the
// products' bits the same on every machine. The values are those of a current
// server core; they set speed only.
void pin_product_blocking() {
  constexpr std::ptrdiff_t kL1 = 48 * 1024, kL2 = 2 * 1024 * 1024, kL3 = 32 * 1024 * 1024;
  Eigen::setCpuCacheSizes(kL1, kL2, kL3);
}

const Kernels& table(Level level) {
#ifdef VEXLOR_SIMD_X86_64
  switch (level) {
    case Level::Avx512: return kAvx512Kernels;
    case Level::Avx2: return kAvx2Kernels;
    case Level::Sse2: break;
  }
#else
  (void)level;
#endif
  return kSse2Kernels;
}

const Kernels& choose() {
  pin_product_blocking();
  return table(lowered(supported_level()));
}

// Chooses at load time, before any caller can run a product, so that the
// pinned cache sizes are in place before the library first reads them.
[[maybe_unused]] const Kernels& kChosenAtLoad = kernels();

}  // namespace

Level supported_level() {
  static const Level level = detect();
  return level;
}

const Kernels& kernels() {
  static const Kernels& chosen = choose();
  return chosen;
}

const Kernels* kernels_at(Level level) {
  if (level > supported_level()) return nullptr;
  return &table(level);
}

}  // namespace vexlor::core::simd
