#pragma once
// The per-instruction-set kernels of the result paths, behind one table of
// function pointers chosen once per process from the processor's features.
//
// Every level (SSE2, AVX2, AVX-512F) is compiled from the one source in
// kernels_impl.hpp and gives the same bits as every other level: a sum whose
// order the code does not fix elsewhere runs in 8 lanes, element k of a run
// of length L going to lane k mod 8 for k < 8 floor(L/8) and its last L mod 8
// elements to lanes 0, 1, ... in order, the lanes starting at +0.0 and
// combined as ((l0+l4) + (l2+l6)) + ((l1+l5) + (l3+l7)). Sums whose order is
// fixed elsewhere (running sums in row order) keep it and run several
// independent outputs side by side. Multiply and add are never contracted.
//
// This header holds declarations and plain data only: it is included by the
// wide translation units, and an inline function defined here would be
// compiled by them too, leaving the linker free to keep a wide copy.
//
// Test-only: the environment variable VEXLOR_TEST_KERNEL_LEVEL (sse2, avx2 or
// avx512), read once when the table is chosen, lowers the level to the one
// named; it never raises it above what the processor and the operating system
// support, and any other value is ignored. It exists so that tests can compare
// the levels on one machine; it is not a setting for users.

#include <cstddef>
#include <cstdint>

namespace vexlor::core::simd {

enum class Level : std::uint8_t { Sse2 = 0, Avx2 = 1, Avx512 = 2 };

// Moments of one column, as the fixed-order column sums produce them.
struct MomentSums {
  double unscale;
  double prescale;
  double scaled_mean;
  double centered_sum_sq;
  double raw_sum_sq;
};

struct Kernels {
  Level level;

  // out[r] = rows[r] . b over len entries, for r < m, in the 8 lanes above.
  void (*dots)(const double* const* rows, std::size_t m, std::size_t len, const double* b,
               double* out);
  // As dots with b_k s_k in place of b_k, each product rounded as if stored: no
  // vector of them is formed.
  void (*scaled_dots)(const double* const* rows, std::size_t m, std::size_t len, const double* b,
                      const double* s, double* out);

  // out[j] = (((out[j] + rows[0][col0+j] v[0]) + rows[1][col0+j] v[1]) + ...)
  // for j < width: per entry the running sum in row order.
  void (*accumulate)(const double* const* rows, const double* v, std::size_t m, std::size_t col0,
                     double* out, std::size_t width);

  // Largest |x_k| over the items (count runs of len entries) from +0.0; a NaN
  // never replaces it.
  double (*max_abs)(const double* const* items, std::size_t count, std::size_t len);

  // Sum of (x_k scale)^2 over the items in 8 lanes carried from item to item:
  // each item's elements go to the lanes as one run does.
  double (*sum_squares)(const double* const* items, std::size_t count, std::size_t len,
                        double scale);

  // Moments of the c columns at offset j0 of the n row segments seg[i],
  // per column exactly as the column sums: running sums in row order from
  // -0.0 of v, v v and (v - mean)^2, each times w[i] when w is given, with v
  // the value times the column's power-of-two prescale.
  void (*row_moments)(const double* const* seg, std::size_t n, std::size_t j0, std::size_t c,
                      const double* w, MomentSums* out);
  // As row_moments with seg[i] = base + i stride.
  void (*strided_row_moments)(const double* base, std::ptrdiff_t stride, std::size_t n,
                              std::size_t j0, std::size_t c, const double* w, MomentSums* out);

  // out[j ld + i] = ((rows[i][j] - mean[j]) / scale[j]) * f[i] (without f,
  // no factor) for i < m, j < p: rows standardised into a column-major block.
  void (*standardize_rows)(const double* const* rows, std::size_t m, std::size_t p,
                           const double* mean, const double* scale, const double* f, double* out,
                           std::size_t ld);

  // out[r ldo + c] = (((out[r ldo + c] + a(r,0) b[c]) + a(r,1) b[ldb + c]) + ...)
  //                  + a(r, inner-1) b[(inner-1) ldb + c]
  // for r < rows and c < 8 vecs, with a(r, k) = a[r ars + k acs]: per entry
  // the running sum over k in order, vectorised across the output's columns.
  // Every row of b and of out has 8 vecs entries; the entries of out beyond
  // the caller's columns get values it ignores.
  void (*multiply_add)(const double* a, std::ptrdiff_t ars, std::ptrdiff_t acs, std::size_t rows,
                       std::size_t inner, const double* b, std::size_t ldb, std::size_t vecs,
                       double* out, std::size_t ldo);

  // out[i ldo + j] = ((rows[i][j] - mean[j]) / scale[j]) * f[i] (without f,
  // no factor) for i < m, j < p: standardize_rows stored along the rows.
  void (*standardize_into_rows)(const double* const* rows, std::size_t m, std::size_t p,
                                const double* mean, const double* scale, const double* f,
                                double* out, std::size_t ldo);

  // out[c ldo + r] = (((out[c ldo + r] + a[r] b[c]) + a[r + lda] b[ldb + c]) + ...)
  //                  + a[r + (inner-1) lda] b[(inner-1) ldb + c]
  // for r < rows and c < cols: the same running sums over k in order,
  // vectorised across the output's rows, for a column-major left operand.
  void (*multiply_add_cols)(const double* a, std::size_t lda, std::size_t rows, std::size_t inner,
                            const double* b, std::size_t ldb, std::size_t cols, double* out,
                            std::size_t ldo);

  // out[i ld + j] = cols[j][i] for i < n, j < c: columns turned into rows.
  void (*transpose_into)(const double* const* cols, std::size_t c, std::size_t n, double* out,
                         std::size_t ld);

  // out[c ldo + j] = (((out[c ldo + j] + z(0, j) b[c]) + z(1, j) b[ldb + c]) + ...)
  //                  + z(m-1, j) b[(m-1) ldb + c]
  // for j < p and c < cols <= 8, with z(i, j) = ((rows[i][j] - mean[j]) /
  // scale[j]) * f[i] (without f, no factor), the value standardize_rows
  // stores: Z'B as running sums over the rows in order, vectorised across
  // Z's columns, without storing Z.
  void (*standardized_products)(const double* const* rows, std::size_t m, std::size_t p,
                                const double* mean, const double* scale, const double* f,
                                const double* b, std::size_t ldb, std::size_t cols, double* out,
                                std::size_t ldo);

  // For each column c in [c0, c1) of the column-major a (leading dimension
  // ld), on its rows [r0, r1): when v is given, first the symmetric rank-2
  // update a(r, c) = a(r, c) - (v[r] w[c] + w[r] v[c]); then
  // out[c] = sum over those rows of a(r, c) x[r], in the 8 lanes above (the
  // run starting at r0). A tridiagonal reduction's update fused with its
  // next product.
  void (*update_dots)(double* a, std::size_t ld, std::size_t c0, std::size_t c1, std::size_t r0,
                      std::size_t r1, const double* v, const double* w, const double* x,
                      double* out);

  // For each shift x[s], s < count: the number of eigenvalues below x[s] of
  // the symmetric tridiagonal matrix of diagonal d (n entries) and squared
  // off-diagonal e2 (n - 1 entries), as a double: the negative pivots among
  // q_0 = d_0 - x, q_i = (d_i - x) - e2_{i-1} / q_{i-1}, a pivot of magnitude
  // at most pivmin taken as -pivmin.
  void (*sturm_counts)(const double* d, const double* e2, std::size_t n, double pivmin,
                       const double* x, std::size_t count, double* out);
};

// The table of the level in use: the highest the processor and the operating
// system support, lowered by the test-only switch. Chosen once, thread-safely;
// choosing it also fixes the cache sizes the linear-algebra library's blocked
// products use, so that their blocking is the same on every machine.
const Kernels& kernels();

// The highest level this processor and operating system support.
Level supported_level();

// The table of a given level, for tests that compare the levels; nullptr when
// the processor cannot run it.
const Kernels* kernels_at(Level level);

// The level tables, one per translation unit.
extern const Kernels kSse2Kernels;
extern const Kernels kAvx2Kernels;
extern const Kernels kAvx512Kernels;

}  // namespace vexlor::core::simd
