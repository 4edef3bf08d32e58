#pragma once
// Two-lane double vectors (the compiler's generic vector type) for kernels
// that run independent sums side by side. Every lane operation is the scalar
// IEEE operation applied per lane, so a lane's result is bit-identical to the
// same sum written with scalars; the builds disable fused multiply-add.

#include <bit>
#include <cstdint>
#include <cstring>

namespace vexlor::core::detail {

using V2 = double __attribute__((vector_size(16)));
using V2i = std::int64_t __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline V2 load2(const double* p0, const double* p1) { return V2{*p0, *p1}; }
inline void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 splat2(double x) { return V2{x, x}; }

// |x| per lane: the sign bit cleared, as std::fabs does.
inline V2 abs2(V2 x) {
  const V2i m = {INT64_MAX, INT64_MAX};
  return std::bit_cast<V2>(std::bit_cast<V2i>(x) & m);
}

// a > m ? a : m per lane: a NaN in a never replaces m.
inline V2 max_keep(V2 m, V2 a) {
  const V2i gt = a > m;
  return std::bit_cast<V2>((std::bit_cast<V2i>(a) & gt) | (std::bit_cast<V2i>(m) & ~gt));
}

}  // namespace vexlor::core::detail
