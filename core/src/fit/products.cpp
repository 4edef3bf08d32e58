#include "fit/products.hpp"

#include <algorithm>
#include <vector>

namespace vexlor::core::detail {
namespace {

using RowMap = Eigen::Map<const Vec>;
using ColMajorOuterMap = Eigen::Map<const Mat, Eigen::Unaligned, Eigen::OuterStride<>>;

const double* row_ptr(const MatView& x, std::size_t i) {
  return x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
}

bool is_col_major_layout(const MatView& x) { return x.row_stride == 1 && x.col_stride >= 1; }

ColMajorOuterMap col_major_map(const MatView& x) {
  return ColMajorOuterMap(x.data, static_cast<Eigen::Index>(x.rows),
                          static_cast<Eigen::Index>(x.cols),
                          Eigen::OuterStride<>(x.col_stride));
}

// Rows accumulated per pass over the output: 8, fewer for very wide rows so
// that the rows of one pass stay in cache between the dot and the update.
std::size_t rows_per_pass(std::size_t p) {
  const std::size_t bytes = 8 * std::max<std::size_t>(p, 1);
  return std::clamp<std::size_t>((std::size_t{1} << 18) / bytes, 1, 8);
}

// acc_j += r_0j v_0 + r_1j v_1 + ..., one row after another, without
// reassociation: each column sees the row-by-row running sum in row order.
void accumulate_rows(Eigen::Ref<Vec> acc, const MatView& x, std::size_t lo, std::size_t hi,
                     const double* v) {
  const auto p = static_cast<Eigen::Index>(x.cols);
  std::size_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    RowMap r0(row_ptr(x, i), p), r1(row_ptr(x, i + 1), p), r2(row_ptr(x, i + 2), p),
        r3(row_ptr(x, i + 3), p), r4(row_ptr(x, i + 4), p), r5(row_ptr(x, i + 5), p),
        r6(row_ptr(x, i + 6), p), r7(row_ptr(x, i + 7), p);
    // Evaluated coefficient by coefficient as written: (((acc + r0 v0) + r1 v1) + ...).
    acc = acc + r0 * v[i] + r1 * v[i + 1] + r2 * v[i + 2] + r3 * v[i + 3] + r4 * v[i + 4] +
          r5 * v[i + 5] + r6 * v[i + 6] + r7 * v[i + 7];
  }
  for (; i < hi; ++i) acc = acc + RowMap(row_ptr(x, i), p) * v[i];
}

using RowBlockMap = Eigen::Map<const RowMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

// Raw scores x_i.z of rows [lo, hi) by Eigen's row-major product, which works
// on several rows at once. Blocks come from the sizes alone.
void block_dots(const MatView& x, std::size_t lo, std::size_t hi, const Eigen::Map<const Vec>& z,
                double* out) {
  if (hi <= lo) return;
  const auto rows = static_cast<Eigen::Index>(hi - lo);
  if (x.row_stride > 0) {
    const RowBlockMap block(row_ptr(x, lo), rows, static_cast<Eigen::Index>(x.cols),
                            Eigen::OuterStride<>(x.row_stride));
    Eigen::Map<Vec>(out, rows).noalias() = block * z;
    return;
  }
  for (std::size_t i = lo; i < hi; ++i)
    out[i - lo] = RowMap(row_ptr(x, i), static_cast<Eigen::Index>(x.cols)).dot(z);
}

double post_score(double dot, std::size_t i, const ScorePost& post) {
  double t = dot;
  if (post.shift) t = t - *post.shift;
  if (post.row_scale != nullptr) t = t * post.row_scale[i];
  return t;
}

// Row parts of a row-major X'v: part 0 accumulates straight into u, every
// other part into its own zeroed partial, added into u in part order.
template <class PartFn>
void rowmajor_parts(const MatView& x, Vec& u, Par par, const PartFn& part_fn) {
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t parts = product_parts(par);
  u = Vec::Zero(static_cast<Eigen::Index>(p));
  std::vector<Vec> partial(parts > 1 ? parts - 1 : 0);
  run_parts(parts, [&](std::size_t a) {
    const std::size_t lo = part_begin(a, n, parts), hi = part_begin(a + 1, n, parts);
    if (a == 0) {
      part_fn(Eigen::Ref<Vec>(u), lo, hi);
    } else {
      partial[a - 1] = Vec::Zero(static_cast<Eigen::Index>(p));
      part_fn(Eigen::Ref<Vec>(partial[a - 1]), lo, hi);
    }
  });
  for (const Vec& s : partial) u = u + s;  // part order, fixed
}

}  // namespace

Vec xt_times_raw(const MatView& x, const double* v, Par par) {
  const std::size_t n = x.rows, p = x.cols;
  Vec u;
  if (x.is_row_major()) {
    rowmajor_parts(x, u, par, [&](Eigen::Ref<Vec> acc, std::size_t lo, std::size_t hi) {
      accumulate_rows(acc, x, lo, hi, v);
    });
    return u;
  }
  u = Vec::Zero(static_cast<Eigen::Index>(p));
  const std::size_t parts = product_parts(par);
  if (is_col_major_layout(x)) {
    const auto xm = col_major_map(x);
    const Eigen::Map<const Vec> vm(v, static_cast<Eigen::Index>(n));
    run_parts(parts, [&](std::size_t a) {
      const auto lo = static_cast<Eigen::Index>(part_begin(a, p, parts));
      const auto len = static_cast<Eigen::Index>(part_begin(a + 1, p, parts)) - lo;
      if (len > 0) u.segment(lo, len).noalias() = xm.middleCols(lo, len).transpose() * vm;
    });
    return u;
  }
  run_parts(parts, [&](std::size_t a) {
    for (std::size_t j = part_begin(a, p, parts); j < part_begin(a + 1, p, parts); ++j) {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s = s + x(i, j) * v[i];
      u[static_cast<Eigen::Index>(j)] = s;
    }
  });
  return u;
}

Vec x_times_raw(const MatView& x, const double* z, Par par) {
  if (x.is_row_major()) return rowmajor_scores(x, z, ScorePost{}, par);
  const std::size_t n = x.rows, p = x.cols;
  Vec t = Vec::Zero(static_cast<Eigen::Index>(n));
  const std::size_t parts = product_parts(par);
  if (is_col_major_layout(x)) {
    const auto xm = col_major_map(x);
    const Eigen::Map<const Vec> zm(z, static_cast<Eigen::Index>(p));
    run_parts(parts, [&](std::size_t a) {
      const auto lo = static_cast<Eigen::Index>(part_begin(a, n, parts));
      const auto len = static_cast<Eigen::Index>(part_begin(a + 1, n, parts)) - lo;
      if (len > 0) t.segment(lo, len).noalias() = xm.middleRows(lo, len) * zm;
    });
    return t;
  }
  run_parts(parts, [&](std::size_t a) {
    for (std::size_t i = part_begin(a, n, parts); i < part_begin(a + 1, n, parts); ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) s = s + x(i, j) * z[j];
      t[static_cast<Eigen::Index>(i)] = s;
    }
  });
  return t;
}

Vec rowmajor_scores(const MatView& x, const double* z, const ScorePost& post, Par par) {
  const std::size_t n = x.rows;
  const auto p = static_cast<Eigen::Index>(x.cols);
  Vec t(static_cast<Eigen::Index>(n));
  const Eigen::Map<const Vec> zm(z, p);
  const std::size_t parts = product_parts(par);
  const std::size_t block = rows_per_pass(x.cols);
  run_parts(parts, [&](std::size_t a) {
    const std::size_t hi = part_begin(a + 1, n, parts);
    for (std::size_t b = part_begin(a, n, parts); b < hi; b += block) {
      const std::size_t e = std::min(hi, b + block);
      block_dots(x, b, e, zm, t.data() + b);
      for (std::size_t i = b; i < e; ++i)
        t[static_cast<Eigen::Index>(i)] = post_score(t[static_cast<Eigen::Index>(i)], i, post);
    }
  });
  return t;
}

void rowmajor_scores_xt(const MatView& x, const double* z, const ScorePost& post, Vec& t, Vec& u,
                        Par par) {
  const std::size_t n = x.rows;
  const auto p = static_cast<Eigen::Index>(x.cols);
  t.resize(static_cast<Eigen::Index>(n));
  const Eigen::Map<const Vec> zm(z, p);
  // Accumulation weights t_i rs_i, written per row by the part that owns it.
  std::vector<double> weight(n);
  const std::size_t block = rows_per_pass(x.cols);
  rowmajor_parts(x, u, par, [&](Eigen::Ref<Vec> acc, std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; b += block) {
      const std::size_t e = std::min(hi, b + block);
      block_dots(x, b, e, zm, t.data() + b);
      for (std::size_t i = b; i < e; ++i) {
        const double ti = post_score(t[static_cast<Eigen::Index>(i)], i, post);
        t[static_cast<Eigen::Index>(i)] = ti;
        weight[i] = post.row_scale != nullptr ? ti * post.row_scale[i] : ti;
      }
      accumulate_rows(acc, x, b, e, weight.data());
    }
  });
}

}  // namespace vexlor::core::detail
