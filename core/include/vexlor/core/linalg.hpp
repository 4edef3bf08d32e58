#pragma once
// Small dense-algebra helpers shared by the fit and the inference code.
// Matrix products, matrix-vector products and norms run in the project's
// kernels, which give the same bits on every x86-64 processor; Eigen serves
// the decompositions (single-threaded inside each task, its blocking fixed at
// start-up). The parallel setting splits the output into parts fixed by the
// sizes alone and runs the parts as tasks of the pool, so a result never depends
// on the thread count.
//
// Broken preconditions (inner sizes that differ, a non-square matrix, ...) are
// programming errors of the caller and throw Panic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

// Parallelism setting of products: sequential, or 8-way parallel on the pool
// the caller runs in.
enum class Par : std::uint8_t { Sequential = 0, Parallel = 1 };

inline bool is_parallel(Par par) { return par != Par::Sequential; }

// Number of output parts a parallel product is cut into.
inline constexpr std::size_t kParParts = 8;

// The setting of a fit: sequential when `sequential` is set or when n*p*k
// (saturating) is below 1,000,000; parallel otherwise.
Par fit_par(std::uint64_t n, std::uint64_t p, std::uint64_t k, bool sequential);

// C = A B into a zeroed m x n matrix: each entry the running sum over the
// inner index in order from +0.0 (multiply_add of simd/kernels.hpp); the
// parallel setting cuts C's rows into 8 parts. Panics when A.cols != B.rows.
Mat matmul(const MatView& a, const MatView& b, Par par);
// The same product (the name of the callers that read A by its rows).
// Panics when A.cols != B.rows.
Mat matmul_row_parts(const MatView& a, const MatView& b, Par par);
// G = A A' (m x m), each entry the running sum over A's columns in order, so
// that G is exactly symmetric; the lower triangle is formed (under the
// parallel setting in chunks of rows fixed by m alone) and mirrored.
Mat gram_of_rows(const MatView& a, Par par);
// A v into a zeroed vector of A.rows entries: for a row-major A (column stride
// 1) each entry an 8-lane dot product (simd/kernels.hpp), for any other layout
// the running sum in column order. Panics when A.cols != v.len.
Vec matvec(const MatView& a, const VecView& v, Par par);

// G[0,0] + ... + G[count-1,count-1] in index order. Panics unless
// 1 <= count <= min(rows, cols).
double trace(std::size_t count, const MatView& g);

Mat identity_matrix(std::size_t p);

// Hat values h_i = a_i' (A'A)^-1 a_i, sequential. A singular A'A gives
// non-finite values silently.
Vec leverages(const MatView& a);

// B <- G^-1 B by LU with partial pivoting of a copy of G; G is not changed.
// No pivot test: a singular G leaves infinities or NaN in B. Panics when G is
// not square or B.rows != G.rows.
void lu_solve_in_place(const MatView& g, Mat& b);

// The same factorisation kept for several right-hand sides: B <- G^-1 B for each B given
// to solve_in_place. Panics when G is not square or B.rows != G.rows.
class LuFactor {
 public:
  explicit LuFactor(Mat g);
  ~LuFactor();
  LuFactor(const LuFactor&) = delete;
  LuFactor& operator=(const LuFactor&) = delete;
  void solve_in_place(Mat& b) const;
  Vec solve(const Vec& b) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ascending eigenvalues of symmetric G (its lower triangle is read; G is used
// as workspace), or nullopt for a G that holds NaN or infinity. The
// Householder reduction and the bisection of the tridiagonal matrix's
// eigenvalues run on the pool with bits that do not depend on the thread
// count; for large orders, where one thread is too slow. Each eigenvalue is
// within a small multiple of n eps ||G|| for any finite G whose eigenvalues do
// not overflow, however its entries are graded or scaled. Panics when G is not
// square.
std::optional<Vec> symmetric_eigenvalues_parallel(Mat&& g);

// The same from whichever solver suits the order: the one above past order 256, where
// one thread's reduction dominates, the plain one (symmetric_eigenvalues) below; both
// hold that bound.
std::optional<Vec> symmetric_eigenvalues_by_order(Mat&& g);

// Cuts `rows` into n_folds consecutive folds whose sizes differ by at most
// one, the larger first. Panics when n_folds == 0.
std::vector<std::vector<std::size_t>> split_into_folds(std::span<const std::size_t> rows,
                                                       std::size_t n_folds);

// X'v for a row-major X of at least 2048 columns, blocked over 8 rows per pass
// (the parallel form also over 8 row parts per column chunk); nullopt when X
// has fewer columns or is not row-major, and the caller uses matvec on the
// transposed view instead. Uses the first X.rows entries of v; panics when v
// is shorter.
std::optional<Vec> xt_times_rowmajor(const MatView& x, const VecView& v, bool parallel);

// Overflow-safe Euclidean norm of a vector and Frobenius norm of a matrix: the
// square root of the 8-lane sum of squares (over the rows of a row-major
// matrix, else over its columns, in order) of the values times the power of
// two that brings the largest magnitude to [1, 2), scaled back. NaN when a
// value is NaN, else infinity when one is infinite.
double stable_norm(const VecView& v);
double stable_norm(const MatView& a);
// Plain sum of squares of a vector, in 8 lanes.
double squared_norm(const VecView& v);
// a'b as one 8-lane dot product. Panics when the lengths differ.
double dot(const VecView& a, const VecView& b);

// Thin SVD A = U diag(s) V': U is rows x d, V cols x d, s descending and
// non-negative, d = min(rows, cols).
struct ThinSvd {
  Mat u;
  Vec s;
  Mat v;
};

// The thin SVD of A (any layout), or nullopt when A holds a NaN or an
// infinity or the decomposition does not converge; it always terminates. The
// long side of A is reduced by Householder QR first when it is at least twice
// the short side; under the parallel setting a long side of at least 32 times
// the short one is cut into 8 parts by size, each reduced in its own task.
// A is scaled by a power of two inside, so huge finite entries do not
// overflow. Results depend on the sizes and the setting only.
std::optional<ThinSvd> thin_svd(const MatView& a, Par par);

// Upper estimate of the scratch bytes of thin_svd for a rows x cols A, beyond
// its result U, s and V; saturating. Sizes batches only.
std::uint64_t thin_svd_scratch_bytes(std::uint64_t rows, std::uint64_t cols);

// Eigenvalues of a symmetric matrix in ascending order, with unit eigenvectors as the
// columns of `vectors` in the same order. Only the lower triangle is read.
struct SymmetricEigen {
  Vec values;
  Mat vectors;
};

// The decomposition of a square S, sequential; nullopt when S holds a NaN or an infinity
// or the solver does not converge. Panics when S is not square.
std::optional<SymmetricEigen> symmetric_eigen(const MatView& s);

// The transposed view (strides exchanged); no copy.
inline MatView transposed(const MatView& a) {
  return {a.data, a.cols, a.rows, a.col_stride, a.row_stride};
}

}  // namespace vexlor::core
