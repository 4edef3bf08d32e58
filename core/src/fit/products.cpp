#include "fit/products.hpp"

#include <algorithm>
#include <vector>

#include "simd/kernels.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core::detail {
namespace {

bool is_col_major_layout(const MatView& x) { return x.row_stride == 1 && x.col_stride >= 1; }

// Pointers to columns [lo, hi) of a column-major X: the runs the kernels read.
std::vector<const double*> columns_of(const MatView& x, std::size_t lo, std::size_t hi) {
  std::vector<const double*> cols(hi - lo);
  for (std::size_t j = lo; j < hi; ++j)
    cols[j - lo] = x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride;
  return cols;
}

// Rows accumulated per pass over the output: 8, fewer for very wide rows so
// that the rows of one pass stay in cache between the dot and the update.
std::size_t rows_per_pass(std::size_t p) {
  const std::size_t bytes = 8 * std::max<std::size_t>(p, 1);
  return std::clamp<std::size_t>((std::size_t{1} << 18) / bytes, 1, 8);
}

// Row pointers go to the kernels a block at a time, so that no buffer grows
// with the rows.
constexpr std::size_t kRowBlock = 64;

template <class F>
void in_row_blocks(const MatView& x, std::size_t lo, std::size_t hi, const F& f) {
  const double* rows[kRowBlock];
  for (std::size_t b = lo; b < hi; b += kRowBlock) {
    const std::size_t e = std::min(hi, b + kRowBlock);
    for (std::size_t i = b; i < e; ++i)
      rows[i - b] = x.data + static_cast<std::ptrdiff_t>(i) * x.row_stride;
    f(rows, b, e);
  }
}

// acc_j += r_0j v_0 + r_1j v_1 + ..., one row after another, without
// reassociation: each column sees the row-by-row running sum in row order.
void accumulate_rows(double* acc, const MatView& x, std::size_t lo, std::size_t hi,
                     const double* v) {
  in_row_blocks(x, lo, hi, [&](const double* const* rows, std::size_t b, std::size_t e) {
    simd::kernels().accumulate(rows, v + b, e - b, 0, acc, x.cols);
  });
}

// Raw scores x_i.z of rows [lo, hi), each in the kernels' 8 lanes.
void block_dots(const MatView& x, std::size_t lo, std::size_t hi, const double* z, double* out) {
  in_row_blocks(x, lo, hi, [&](const double* const* rows, std::size_t b, std::size_t e) {
    simd::kernels().dots(rows, e - b, x.cols, z, out + (b - lo));
  });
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
      part_fn(u.data(), lo, hi);
    } else {
      partial[a - 1] = Vec::Zero(static_cast<Eigen::Index>(p));
      part_fn(partial[a - 1].data(), lo, hi);
    }
  });
  for (const Vec& s : partial) u = u + s;  // part order, fixed
}

}  // namespace

Vec xt_times_raw(const MatView& x, const double* v, Par par) {
  const std::size_t n = x.rows, p = x.cols;
  Vec u;
  if (x.is_row_major()) {
    rowmajor_parts(x, u, par, [&](double* acc, std::size_t lo, std::size_t hi) {
      accumulate_rows(acc, x, lo, hi, v);
    });
    return u;
  }
  u = Vec::Zero(static_cast<Eigen::Index>(p));
  const std::size_t parts = product_parts(par);
  if (is_col_major_layout(x)) {
    // u_j = (column j).v in the kernels' lanes, on 8 column parts.
    run_parts(parts, [&](std::size_t a) {
      const std::size_t lo = part_begin(a, p, parts), hi = part_begin(a + 1, p, parts);
      if (hi <= lo) return;
      const auto cols = columns_of(x, lo, hi);
      simd::kernels().dots(cols.data(), hi - lo, n, v, u.data() + lo);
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

Vec xt_times_scaled_raw(const MatView& x, const double* v, const double* s, Par par) {
  const std::size_t n = x.rows, p = x.cols;
  // One column reads v and s where they lie; wider X forms the products once,
  // cheaper than once per block of columns, and small beside X.
  if (p != 1 || !is_col_major_layout(x)) {
    Vec vs(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) vs[static_cast<Eigen::Index>(i)] = v[i] * s[i];
    return xt_times_raw(x, vs.data(), par);
  }
  Vec u = Vec::Zero(static_cast<Eigen::Index>(p));
  const std::size_t parts = product_parts(par);
  run_parts(parts, [&](std::size_t a) {
    const std::size_t lo = part_begin(a, p, parts), hi = part_begin(a + 1, p, parts);
    if (hi <= lo) return;
    const auto cols = columns_of(x, lo, hi);
    simd::kernels().scaled_dots(cols.data(), hi - lo, n, v, s, u.data() + lo);
  });
  return u;
}

Vec x_times_raw(const MatView& x, const double* z, Par par) {
  if (x.is_row_major()) return rowmajor_scores(x, z, ScorePost{}, par);
  Vec t(static_cast<Eigen::Index>(x.rows));
  x_times_into(x, z, par, t.data());
  return t;
}

void x_times_into(const MatView& x, const double* z, Par par, double* t) {
  if (x.is_row_major()) panic("x_times_into: a row-major X is read by rowmajor_scores");
  const std::size_t n = x.rows, p = x.cols;
  const std::size_t parts = product_parts(par);
  if (is_col_major_layout(x)) {
    // t_i = 0 + x_i0 z_0 + x_i1 z_1 + ..., the running sum in column order, as
    // the strided loop below; 8 row parts.
    const auto cols = columns_of(x, 0, p);
    run_parts(parts, [&](std::size_t a) {
      const std::size_t lo = part_begin(a, n, parts), hi = part_begin(a + 1, n, parts);
      if (hi <= lo) return;
      std::fill(t + lo, t + hi, 0.0);
      simd::kernels().accumulate(cols.data(), z, p, lo, t + lo, hi - lo);
    });
    return;
  }
  run_parts(parts, [&](std::size_t a) {
    for (std::size_t i = part_begin(a, n, parts); i < part_begin(a + 1, n, parts); ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < p; ++j) s = s + x(i, j) * z[j];
      t[i] = s;
    }
  });
}

Vec rowmajor_scores(const MatView& x, const double* z, const ScorePost& post, Par par) {
  const std::size_t n = x.rows;
  Vec t(static_cast<Eigen::Index>(n));
  const std::size_t parts = product_parts(par);
  const std::size_t block = rows_per_pass(x.cols);
  run_parts(parts, [&](std::size_t a) {
    const std::size_t hi = part_begin(a + 1, n, parts);
    for (std::size_t b = part_begin(a, n, parts); b < hi; b += block) {
      const std::size_t e = std::min(hi, b + block);
      block_dots(x, b, e, z, t.data() + b);
      for (std::size_t i = b; i < e; ++i)
        t[static_cast<Eigen::Index>(i)] = post_score(t[static_cast<Eigen::Index>(i)], i, post);
    }
  });
  return t;
}

void rowmajor_scores_xt(const MatView& x, const double* z, const ScorePost& post, Vec& t, Vec& u,
                        Par par) {
  const std::size_t n = x.rows;
  t.resize(static_cast<Eigen::Index>(n));
  // Accumulation weights t_i rs_i, written per row by the part that owns it.
  std::vector<double> weight(n);
  const std::size_t block = rows_per_pass(x.cols);
  rowmajor_parts(x, u, par, [&](double* acc, std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; b += block) {
      const std::size_t e = std::min(hi, b + block);
      block_dots(x, b, e, z, t.data() + b);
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
