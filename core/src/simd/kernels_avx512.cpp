// The kernels compiled for the AVX512 level (the build gives this file its
// instruction set by its name).
#define VEXLOR_SIMD_NS avx512
#define VEXLOR_SIMD_WIDTH 8
#define VEXLOR_SIMD_LEVEL Level::Avx512
#define VEXLOR_SIMD_TABLE kAvx512Kernels
#define VEXLOR_SIMD_DOT_ROWS 4
#define VEXLOR_SIMD_MUL_ROWS 16
#define VEXLOR_SIMD_MUL_VECS 1
#define VEXLOR_SIMD_REGISTERS 32
#define VEXLOR_SIMD_COL_TILE 8
#define VEXLOR_SIMD_STD_VECS 2
#include "simd/kernels_impl.hpp"
