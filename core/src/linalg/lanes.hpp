#pragma once
// Two-lane double vectors (the compiler's generic vector type) for kernels
// that run independent sums side by side. Every lane operation is the scalar
// IEEE operation applied per lane, so a lane's result is bit-identical to the
// same sum written with scalars; the builds disable fused multiply-add.

#include <cstring>

namespace vexlor::core::detail {

using V2 = double __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline V2 load2(const double* p0, const double* p1) { return V2{*p0, *p1}; }
inline V2 splat2(double x) { return V2{x, x}; }

}  // namespace vexlor::core::detail
