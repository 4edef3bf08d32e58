// The kernels compiled for the AVX2 level (the build gives this file its
// instruction set by its name).
#define VEXLOR_SIMD_NS avx2
#define VEXLOR_SIMD_WIDTH 4
#define VEXLOR_SIMD_LEVEL Level::Avx2
#define VEXLOR_SIMD_TABLE kAvx2Kernels
#define VEXLOR_SIMD_DOT_ROWS 4
#define VEXLOR_SIMD_MUL_ROWS 6
#define VEXLOR_SIMD_MUL_VECS 1
#define VEXLOR_SIMD_REGISTERS 16
#define VEXLOR_SIMD_COL_TILE 5
#define VEXLOR_SIMD_STD_VECS 1
#include "simd/kernels_impl.hpp"
