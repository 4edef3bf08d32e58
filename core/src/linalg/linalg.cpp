#include "vexlor/core/linalg.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "linalg/eigen_view.hpp"
#include "linalg/moments_kernel.hpp"
#include "linalg/multiply.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/parallel.hpp"

namespace vexlor::core {
namespace {

using detail::part_begin;

// Runs body(part, begin, end) for the parts of [0, len): kParParts parts when
// parallel and len allows, else one. The cut depends on len alone.
template <class Body>
void run_parts(std::size_t len, Par par, Body&& body) {
  if (!is_parallel(par) || len < 2) {
    body(std::size_t{0}, std::size_t{len});
    return;
  }
  const std::size_t parts = std::min(kParParts, len);
  parallel_for_each_item(std::size_t{0}, parts, [&](std::size_t a) {
    body(part_begin(a, len, parts), part_begin(a + 1, len, parts));
  });
}

// Pointers to runs [lo, hi) of a matrix, each step elements after the last:
// the rows or the columns the kernels read.
std::vector<const double*> runs(const double* data, std::ptrdiff_t step, std::size_t lo,
                                std::size_t hi) {
  std::vector<const double*> out(hi - lo);
  for (std::size_t i = lo; i < hi; ++i) out[i - lo] = data + static_cast<std::ptrdiff_t>(i) * step;
  return out;
}

// A vector's entries contiguous: the view's own memory when its stride is 1,
// else a copy.
struct Contiguous {
  std::vector<double> copy;
  const double* data;
};
Contiguous contiguous(const VecView& v) {
  if (v.stride == 1 || v.len == 0) return {{}, v.data};
  std::vector<double> c(v.len);
  for (std::size_t i = 0; i < v.len; ++i) c[i] = v[i];
  const double* d = c.data();
  return {std::move(c), d};
}

}  // namespace

Par fit_par(std::uint64_t n, std::uint64_t p, std::uint64_t k, bool sequential) {
  if (sequential) return Par::Sequential;
  return sat_mul(sat_mul(n, p), k) >= 1000000 ? Par::Parallel : Par::Sequential;
}

namespace {

void check_inner(const MatView& a, const MatView& b, const char* who) {
  if (a.cols != b.rows)
    panic(std::string(who) + ": inner dimensions differ (" + std::to_string(a.cols) + " vs " +
          std::to_string(b.rows) + ")");
}

// Inner indices of gram_of_rows per packed block: the block's rows stay in
// cache while every row of G runs over them.
constexpr std::size_t kGramInnerBlock = 256;

}  // namespace

Mat matmul(const MatView& a, const MatView& b, Par par) {
  check_inner(a, b, "matmul");
  if (a.rows == 0 || b.cols == 0 || a.cols == 0)
    return Mat::Zero(static_cast<Eigen::Index>(a.rows), static_cast<Eigen::Index>(b.cols));
  return detail::multiply(a, b, par);
}

Mat matmul_row_parts(const MatView& a, const MatView& b, Par par) {
  check_inner(a, b, "matmul_row_parts");
  return matmul(a, b, par);
}

Mat gram_of_rows(const MatView& a, Par par) {
  const std::size_t m = a.rows;
  if (m == 0 || a.cols == 0)
    return Mat::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
  // G = A A': the columns of A, a block at a time, packed as the rows of the
  // kernel's operands; the blocks in order continue every entry's sum.
  const MatView at = transposed(a);
  detail::Packed g(m, m);
  detail::Packed z;
  for (std::size_t k0 = 0; k0 < a.cols; k0 += kGramInnerBlock) {
    const std::size_t len = std::min(kGramInnerBlock, a.cols - k0);
    if (z.rows != len) z = detail::Packed(len, m);
    detail::pack_rows(at, k0, z);
    detail::gram_add(z, g, par);
  }
  return detail::symmetric_from_lower(g);
}

Vec matvec(const MatView& a, const VecView& v, Par par) {
  if (a.cols != v.len)
    panic("matvec: inner dimensions differ (" + std::to_string(a.cols) + " vs " +
          std::to_string(v.len) + ")");
  Vec out = Vec::Zero(static_cast<Eigen::Index>(a.rows));
  if (a.rows == 0 || a.cols == 0) return out;
  const auto vc = contiguous(v);
  const simd::Kernels& k = simd::kernels();
  if (a.col_stride == 1) {
    // Row-major: one 8-lane dot product per row.
    run_parts(a.rows, par, [&](std::size_t r0, std::size_t r1) {
      const auto rows = runs(a.data, a.row_stride, r0, r1);
      k.dots(rows.data(), r1 - r0, a.cols, vc.data, out.data() + r0);
    });
    return out;
  }
  if (a.row_stride == 1) {
    // Otherwise the running sum of each entry in column order, as below.
    const auto cols = runs(a.data, a.col_stride, 0, a.cols);
    run_parts(a.rows, par, [&](std::size_t r0, std::size_t r1) {
      k.accumulate(cols.data(), vc.data, a.cols, r0, out.data() + r0, r1 - r0);
    });
    return out;
  }
  run_parts(a.rows, par, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) {
      double s = out[static_cast<Eigen::Index>(i)];
      for (std::size_t j = 0; j < a.cols; ++j) s = s + a(i, j) * vc.data[j];
      out[static_cast<Eigen::Index>(i)] = s;
    }
  });
  return out;
}

double trace(std::size_t count, const MatView& g) {
  if (count < 1 || count > std::min(g.rows, g.cols)) panic("trace: count out of range");
  // Summed in index order; do not reassociate.
  double s = g(0, 0);
  for (std::size_t i = 1; i < count; ++i) s = s + g(i, i);
  return s;
}

Mat identity_matrix(std::size_t p) {
  return Mat::Identity(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
}

Vec leverages(const MatView& a) {
  const std::size_t n = a.rows, p = a.cols;
  Vec h = Vec::Zero(static_cast<Eigen::Index>(n));
  if (p == 0) return h;
  const Mat g = matmul(transposed(a), a, Par::Sequential);
  Mat gi = identity_matrix(p);
  lu_solve_in_place(MatView::of(g), gi);
  Vec u(static_cast<Eigen::Index>(p));
  for (std::size_t i = 0; i < n; ++i) {
    // Fixed orders: j ascending inside u_k, then k ascending for h_i.
    for (std::size_t k = 0; k < p; ++k) {
      double s = -0.0;
      for (std::size_t j = 0; j < p; ++j)
        s = s + gi(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) * a(i, j);
      u(static_cast<Eigen::Index>(k)) = s;
    }
    double hi = -0.0;
    for (std::size_t k = 0; k < p; ++k) hi = hi + a(i, k) * u(static_cast<Eigen::Index>(k));
    h(static_cast<Eigen::Index>(i)) = hi;
  }
  return h;
}

void lu_solve_in_place(const MatView& g, Mat& b) {
  if (g.rows != g.cols) panic("lu_solve_in_place: G is not square");
  if (static_cast<std::size_t>(b.rows()) != g.rows)
    panic("lu_solve_in_place: B has " + std::to_string(b.rows()) + " rows, G has " +
          std::to_string(g.rows));
  if (g.rows == 0 || b.cols() == 0) return;
  Mat work = as_col_major_map(g);
  // Eigen's partial pivoting takes the first entry of largest magnitude and
  // skips the division at a zero pivot, so a singular G yields inf/NaN in the
  // triangular solves, as the contract says, instead of failing.
  Eigen::PartialPivLU<Eigen::Ref<Mat>> lu(work);
  b = lu.solve(b);
}

struct LuFactor::Impl {
  Mat work;
  Eigen::PartialPivLU<Eigen::Ref<Mat>> lu;
  explicit Impl(Mat g) : work(std::move(g)), lu(work) {}
};

LuFactor::LuFactor(Mat g) {
  if (g.rows() != g.cols()) panic("LuFactor: G is not square");
  impl_ = std::make_unique<Impl>(std::move(g));
}

LuFactor::~LuFactor() = default;

void LuFactor::solve_in_place(Mat& b) const {
  if (b.rows() != impl_->work.rows())
    panic("LuFactor: B has " + std::to_string(b.rows()) + " rows, G has " +
          std::to_string(impl_->work.rows()));
  if (b.rows() == 0 || b.cols() == 0) return;
  b = impl_->lu.solve(b);
}

Vec LuFactor::solve(const Vec& b) const {
  Mat m = b;
  solve_in_place(m);
  return m.col(0);
}

std::vector<std::vector<std::size_t>> split_into_folds(std::span<const std::size_t> rows,
                                                       std::size_t n_folds) {
  if (n_folds == 0) panic("split_into_folds: n_folds must be >= 1");
  const std::size_t base = rows.size() / n_folds, extra = rows.size() % n_folds;
  std::vector<std::vector<std::size_t>> folds(n_folds);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n_folds; ++i) {
    const std::size_t len = base + (i < extra ? 1 : 0);
    folds[i].assign(rows.begin() + static_cast<std::ptrdiff_t>(at),
                    rows.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  return folds;
}

namespace {

// Adds the rows' contributions into out[0, width), where column j of the range
// is entry col0 + j of each row: per column the running sum in row order of
// each of 8 row parts, the parts added in order.
void xt_v_leaf(const double* const* rows, const double* vals, std::size_t n, std::size_t col0,
               double* out, std::size_t width) {
  constexpr std::size_t kParts = 8;
  const simd::Kernels& k = simd::kernels();
  k.accumulate(rows, vals, part_begin(1, n, kParts), col0, out, width);
  std::vector<double> scratch(width);
  for (std::size_t part = 1; part < kParts; ++part) {
    const std::size_t r0 = part_begin(part, n, kParts), r1 = part_begin(part + 1, n, kParts);
    std::fill(scratch.begin(), scratch.end(), 0.0);
    k.accumulate(rows + r0, vals + r0, r1 - r0, col0, scratch.data(), width);
    for (std::size_t j = 0; j < width; ++j) out[j] = out[j] + scratch[j];
  }
}

}  // namespace

std::optional<Vec> xt_times_rowmajor(const MatView& x, const VecView& v, bool parallel) {
  const std::size_t n = x.rows, p = x.cols;
  if (p <= 2047 || !x.is_row_major()) return std::nullopt;
  if (v.len < n)
    panic("xt_times_rowmajor: v has " + std::to_string(v.len) + " entries, X has " +
          std::to_string(n) + " rows");
  std::vector<const double*> rows(n);
  std::vector<double> vals(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = detail::elem_ptr(x, i, 0);
    vals[i] = v[i];
  }
  Vec out = Vec::Zero(static_cast<Eigen::Index>(p));
  if (!parallel) {
    simd::kernels().accumulate(rows.data(), vals.data(), n, 0, out.data(), p);
    return out;
  }
  std::size_t f = (p + 7) / 8;
  f = (f + 7) / 8 * 8;
  f = std::min<std::size_t>(f, 4096);
  const std::size_t chunks = (p + f - 1) / f;
  parallel_for_each_item(std::size_t{0}, chunks, [&](std::size_t c) {
    const std::size_t c0 = c * f, w = std::min(f, p - c0);
    xt_v_leaf(rows.data(), vals.data(), n, c0, out.data() + c0, w);
  });
  return out;
}

namespace {

// sqrt of the sum of squares of the runs, taken of the values times the power
// of two that brings the largest magnitude to [1, 2) (the exponent rule of the
// column moments), so that no square overflows or underflows to a loss.
double scaled_norm(const std::vector<const double*>& items, std::size_t len) {
  const simd::Kernels& k = simd::kernels();
  const double m = k.max_abs(items.data(), items.size(), len);
  double unscale = 0.0, prescale = 0.0;
  detail::prescale_of(m, unscale, prescale);
  return std::sqrt(k.sum_squares(items.data(), items.size(), len, prescale)) * unscale;
}

}  // namespace

double stable_norm(const VecView& v) {
  if (v.len == 0) return 0.0;
  const auto c = contiguous(v);
  return scaled_norm({c.data}, v.len);
}

double stable_norm(const MatView& a) {
  if (a.rows == 0 || a.cols == 0) return 0.0;
  if (a.col_stride == 1) return scaled_norm(runs(a.data, a.row_stride, 0, a.rows), a.cols);
  if (a.row_stride == 1) return scaled_norm(runs(a.data, a.col_stride, 0, a.cols), a.rows);
  const Mat copy = as_col_major_map(a);
  return stable_norm(MatView::of(copy));
}

double squared_norm(const VecView& v) {
  if (v.len == 0) return 0.0;
  const auto c = contiguous(v);
  const double* items[] = {c.data};
  return simd::kernels().sum_squares(items, 1, v.len, 1.0);
}

double dot(const VecView& a, const VecView& b) {
  if (a.len != b.len) panic("dot: lengths differ");
  const auto ac = contiguous(a), bc = contiguous(b);
  double out = 0.0;
  simd::kernels().dots(&ac.data, 1, a.len, bc.data, &out);
  return out;
}

}  // namespace vexlor::core
