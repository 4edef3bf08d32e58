// The kernels compiled for the SSE2 level (the build gives this file its
// instruction set by its name).
#define VEXLOR_SIMD_NS sse2
#define VEXLOR_SIMD_WIDTH 2
#define VEXLOR_SIMD_LEVEL Level::Sse2
#define VEXLOR_SIMD_TABLE kSse2Kernels
#define VEXLOR_SIMD_DOT_ROWS 2
#define VEXLOR_SIMD_MUL_ROWS 1
#define VEXLOR_SIMD_MUL_VECS 2
#define VEXLOR_SIMD_REGISTERS 16
#define VEXLOR_SIMD_COL_TILE 2
#define VEXLOR_SIMD_STD_VECS 1
#include "simd/kernels_impl.hpp"
