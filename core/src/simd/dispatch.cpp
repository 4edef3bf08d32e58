// Choice of the kernel level, once per process. Baseline code: it may use the
// linear-algebra library and the standard library, unlike the level units.

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

#include <Eigen/Core>
#include <cstdlib>
#include <cstring>

#include "simd/cpu_level.hpp"
#include "simd/kernels.hpp"

namespace vexlor::core::simd {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
CpuBits read_cpu_bits() {
  CpuBits bits;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return bits;
  bits.leaf1_ecx = c;
  bits.leaf1_edx = d;
  // XGETBV faults unless the operating system has enabled XSAVE.
  if ((c & cpu::kOsxsave) != 0) {
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    bits.xcr0 = (std::uint64_t{hi} << 32) | lo;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) bits.leaf7_ebx = b;
  return bits;
}

Level detect() { return level_from_cpu(read_cpu_bits()); }
#else
// Elsewhere the generic 8-lane table serves.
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
#if defined(__x86_64__) || defined(_M_X64)
  switch (level) {
    case Level::Avx512: return kAvx512Kernels;
    case Level::Avx2: return kAvx2Kernels;
    case Level::Sse2: break;
  }
#else
  // The wide units are built only for x86-64; detection never asks for them.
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

Level level_from_cpu(const CpuBits& bits) {
  const auto all = [](auto have, auto need) { return (have & need) == need; };
  if (!all(bits.leaf1_ecx, cpu::kAvx2Ecx) || !all(bits.leaf7_ebx, cpu::kAvx2Ebx) ||
      !all(bits.xcr0, cpu::kAvx2Xcr))
    return Level::Sse2;
  if (!all(bits.leaf7_ebx, cpu::kAvx512Ebx) || !all(bits.xcr0, cpu::kAvx512Xcr))
    return Level::Avx2;
  return Level::Avx512;
}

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
