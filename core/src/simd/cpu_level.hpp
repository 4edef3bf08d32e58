#pragma once
// The kernel level a processor can run, from the bits it reports: a pure
// function, so that every case can be tested on any machine.
//
// A level is usable only when the processor has every instruction set its
// unit is compiled for and the operating system saves the registers it uses.
// The AVX2 unit is compiled with -mavx2, which lets the compiler emit SSE3,
// SSSE3, SSE4.1, SSE4.2, POPCNT and AVX as well (but not FMA); the AVX-512
// unit with -mavx512f, which adds AVX-512F to all of those. A change to those
// flags must change the masks below with it.

#include <cstdint>

#include "simd/kernels.hpp"

namespace vexlor::core::simd {

// What CPUID and XGETBV report. leaf7_ebx is 0 when leaf 7 does not exist,
// and xcr0 is 0 when the operating system has not enabled XSAVE (XGETBV
// would fault then).
struct CpuBits {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf1_edx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint64_t xcr0 = 0;
};

namespace cpu {
// CPUID leaf 1, ECX.
constexpr std::uint32_t kSse3 = 1u << 0;
constexpr std::uint32_t kSsse3 = 1u << 9;
constexpr std::uint32_t kFma = 1u << 12;
constexpr std::uint32_t kSse41 = 1u << 19;
constexpr std::uint32_t kSse42 = 1u << 20;
constexpr std::uint32_t kPopcnt = 1u << 23;
constexpr std::uint32_t kXsave = 1u << 26;
constexpr std::uint32_t kOsxsave = 1u << 27;
constexpr std::uint32_t kAvx = 1u << 28;
// CPUID leaf 1, EDX.
constexpr std::uint32_t kSse2 = 1u << 26;
// CPUID leaf 7 subleaf 0, EBX.
constexpr std::uint32_t kAvx2 = 1u << 5;
constexpr std::uint32_t kAvx512f = 1u << 16;
// XCR0: the register states the operating system saves on a context switch.
constexpr std::uint64_t kXcrSse = 1u << 1;
constexpr std::uint64_t kXcrYmm = 1u << 2;
constexpr std::uint64_t kXcrOpmask = 1u << 5;
constexpr std::uint64_t kXcrZmmHigh256 = 1u << 6;
constexpr std::uint64_t kXcrHigh16Zmm = 1u << 7;

// What each level needs, beyond the levels below it.
constexpr std::uint32_t kAvx2Ecx = kSse3 | kSsse3 | kSse41 | kSse42 | kPopcnt | kXsave | kOsxsave | kAvx;
constexpr std::uint32_t kAvx2Ebx = kAvx2;
constexpr std::uint64_t kAvx2Xcr = kXcrSse | kXcrYmm;
constexpr std::uint32_t kAvx512Ebx = kAvx512f;
constexpr std::uint64_t kAvx512Xcr = kXcrOpmask | kXcrZmmHigh256 | kXcrHigh16Zmm;
}  // namespace cpu

// The highest level the bits allow; SSE2 (the x86-64 baseline) otherwise.
Level level_from_cpu(const CpuBits& bits);

}  // namespace vexlor::core::simd
