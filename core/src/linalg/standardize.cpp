#include "vexlor/core/standardize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "linalg/eigen_view.hpp"
#include "linalg/moments_kernel.hpp"
#include "linalg/weight_scale.hpp"
#include "runtime/os.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core {
namespace {

using detail::elem_ptr;

void check_row(std::size_t r, std::size_t rows) {
  if (r >= rows)
    panic("row index " + std::to_string(r) + " out of range for " + std::to_string(rows) +
          " rows");
}

void check_len(const char* what, std::size_t have, std::size_t need) {
  if (have < need)
    panic(std::string(what) + " has " + std::to_string(have) + " entries, need " +
          std::to_string(need));
}

Vec to_vec(const VecView& v) {
  Vec out(static_cast<Eigen::Index>(v.len));
  for (std::size_t i = 0; i < v.len; ++i) out(static_cast<Eigen::Index>(i)) = v[i];
  return out;
}

// Asks the kernel to back the whole 2 MiB pages inside a large, not yet
// written buffer with huge pages: writing it then takes a fraction of the
// page faults. Only advice; nothing changes if the kernel declines.
void prefer_huge_pages(void* p, std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  if (bytes < 2 * kHuge) return;
  detail::advise_huge_pages(p, bytes);
}

std::span<const double> span_of(const Vec& v) {
  return {v.data(), static_cast<std::size_t>(v.size())};
}

double sd_of(const ScaledMoments& m, std::size_t n) {
  return std::sqrt(m.centered_sum_sq / static_cast<double>(n)) * m.unscale;
}

bool constant_with_sd(const ScaledMoments& m, std::size_t n, double sd) {
  const double nf = static_cast<double>(n);
  const double te = (nf + nf) * detail::kEps;
  const double t = te * te;
  return sd < detail::kMinNormal || m.centered_sum_sq <= t * m.raw_sum_sq;
}

}  // namespace

ScaledMoments scaled_moments(std::size_t n, const VecView& x,
                             const std::optional<VecView>& weights) {
  check_len("scaled_moments: x", x.len, n);
  if (!weights) return detail::moments_strided(x.data, x.stride, n, nullptr);
  check_len("scaled_moments: weights", weights->len, n);
  if (weights->stride == 1) return detail::moments_strided(x.data, x.stride, n, weights->data);
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = (*weights)[i];
  return detail::moments_strided(x.data, x.stride, n, w.data());
}

bool counts_as_constant(const ScaledMoments& m, std::size_t n) {
  return constant_with_sd(m, n, sd_of(m, n));
}

MeanScale scale_from_moments(const ScaledMoments& m, std::size_t n) {
  MeanScale r;
  r.mean = m.scaled_mean * m.unscale;
  const double sd = sd_of(m, n);
  const double fallback = std::fabs(r.mean) > 1.0 ? std::fabs(r.mean) : 1.0;
  r.scale = constant_with_sd(m, n, sd) ? fallback : sd;
  return r;
}

double column_norm_from_moments(const ScaledMoments& m, double scale) {
  return (m.unscale / scale) * std::sqrt(m.centered_sum_sq);
}

void detail::store_moments(const simd::MomentSums* m, std::size_t c, std::size_t n, double* mean,
                           double* scale, double* norm) {
  for (std::size_t j = 0; j < c; ++j) {
    const ScaledMoments sm{m[j].unscale, m[j].prescale, m[j].scaled_mean, m[j].centered_sum_sq,
                           m[j].raw_sum_sq};
    const MeanScale ms = scale_from_moments(sm, n);
    mean[j] = ms.mean;
    scale[j] = ms.scale;
    norm[j] = column_norm_from_moments(sm, ms.scale);
  }
}

double scaled_euclidean_norm(std::span<const double> norms) {
  if (norms.empty()) return 0.0;
  double m = 0.0;
  for (double c : norms) {
    if (std::isnan(c)) return std::nan("");
    m = std::fabs(c) > m ? std::fabs(c) : m;
  }
  if (m == 0.0 || std::isinf(m)) return m;
  // Left to right from -0.0; must not be reassociated.
  double s = -0.0;
  for (double c : norms) {
    const double q = c / m;
    s = s + q * q;
  }
  return m * std::sqrt(s);
}

ColumnStandardized column_standardize(const MatView& x, const RowList& rows,
                                      std::optional<std::span<const double>> weights,
                                      std::optional<std::span<const double>> factor,
                                      bool materialize) {
  const std::size_t n = rows ? rows->size() : x.rows;
  const std::size_t p = x.cols;
  if (weights) check_len("column_standardize: weights", weights->size(), n);
  if (factor) check_len("column_standardize: factor", factor->size(), n);
  if (rows)
    for (std::size_t r : *rows) check_row(r, x.rows);
  const auto ni = static_cast<Eigen::Index>(n);
  ColumnStandardized out;
  out.mean.resize(static_cast<Eigen::Index>(p));
  out.scale.resize(static_cast<Eigen::Index>(p));
  out.norms.resize(static_cast<Eigen::Index>(p));
  out.xs.resize(ni, materialize ? static_cast<Eigen::Index>(p) : 0);
  if (materialize) prefer_huge_pages(out.xs.data(), n * p * sizeof(double));
  const double* w = weights ? weights->data() : nullptr;
  const double* f = factor ? factor->data() : nullptr;
  if (p == 0) return out;
  const simd::Kernels& k = simd::kernels();

  // The kernels read rows: the moments of the columns of row segments seg[i],
  // each column's sums in row order, and the standardised values written down
  // the output's columns. Mean, scale and norm of columns [j0, j0 + c).
  std::vector<simd::MomentSums> m(std::min<std::size_t>(p, 8));
  auto column_block = [&](const double* const* seg, std::size_t j0, std::size_t c) {
    m.resize(c);
    k.row_moments(seg, n, 0, c, w, m.data());
    detail::store_moments(m.data(), c, n, out.mean.data() + j0, out.scale.data() + j0,
                          out.norms.data() + j0);
    if (materialize)
      k.standardize_rows(seg, n, c, out.mean.data() + j0, out.scale.data() + j0, f,
                         out.xs.data() + j0 * n, n);
  };

  if (p == 1 && !rows && !materialize) {
    // A single column of all rows: its segments follow at the row stride, with
    // no list of n pointers (as many bytes as a copy of the column).
    m.resize(1);
    k.strided_row_moments(x.data, x.row_stride, n, 0, 1, w, m.data());
    detail::store_moments(m.data(), 1, n, out.mean.data(), out.scale.data(), out.norms.data());
    return out;
  }
  std::vector<const double*> seg(n);
  if ((x.col_stride == 1 && x.row_stride != 1) || p == 1) {
    // Row-major source: its rows are the segments, all columns in one call. A
    // single column, in any layout, is read where it lies the same way (each
    // segment its one element): a tile would copy it.
    for (std::size_t i = 0; i < n; ++i) seg[i] = elem_ptr(x, rows ? (*rows)[i] : i, 0);
    column_block(seg.data(), 0, p);
    return out;
  }
  // Any other layout: eight columns at a time turned into a row-major tile of
  // n rows, no wider than the columns, which stays in cache for the kernels'
  // passes.
  const std::size_t width = std::min<std::size_t>(8, p);
  std::vector<double> tile(n * width);
  for (std::size_t i = 0; i < n; ++i) seg[i] = tile.data() + width * i;
  const bool in_place = x.row_stride == 1 && !rows;
  for (std::size_t j0 = 0; j0 < p; j0 += 8) {
    const std::size_t c = std::min<std::size_t>(8, p - j0);
    if (in_place) {
      const double* cols[8];
      for (std::size_t q = 0; q < c; ++q) cols[q] = elem_ptr(x, 0, j0 + q);
      k.transpose_into(cols, c, n, tile.data(), width);
    } else {
      for (std::size_t q = 0; q < c; ++q)
        for (std::size_t i = 0; i < n; ++i) tile[width * i + q] = x(rows ? (*rows)[i] : i, j0 + q);
    }
    column_block(seg.data(), j0, c);
  }
  return out;
}

Standardized standardize_with_norm(const MatView& x, const RowList& rows,
                                   std::optional<std::span<const double>> weights,
                                   std::optional<std::span<const double>> factor) {
  ColumnStandardized cs = column_standardize(x, rows, weights, factor, true);
  Standardized out;
  out.xs_norm = scaled_euclidean_norm(span_of(cs.norms));
  out.xs = std::move(cs.xs);
  out.mean = std::move(cs.mean);
  out.scale = std::move(cs.scale);
  return out;
}

Standardized standardize_rows_weighted(const MatView& x, std::span<const std::size_t> rows,
                                       const std::optional<VecView>& weights,
                                       const std::optional<VecView>& factor) {
  std::optional<Vec> w, f;
  if (weights) w = unit_mean_weights(*weights);
  if (factor) f = to_vec(*factor);
  return standardize_with_norm(x, rows, w ? std::optional(span_of(*w)) : std::nullopt,
                               f ? std::optional(span_of(*f)) : std::nullopt);
}

StandardizedNoNorm standardize_weighted(const MatView& x, const std::optional<VecView>& weights) {
  std::optional<Vec> w;
  if (weights) {
    if (weights->len != x.rows)
      panic("standardize_weighted: weights has " + std::to_string(weights->len) +
            " rows, x has " + std::to_string(x.rows));
    w = unit_mean_weights(*weights);
  }
  Standardized s = standardize_with_norm(
      x, std::nullopt, w ? std::optional(span_of(*w)) : std::nullopt, std::nullopt);
  return {std::move(s.xs), std::move(s.mean), std::move(s.scale)};
}

Standardized1 standardize1_weighted(const VecView& y, const std::optional<VecView>& weights) {
  const std::size_t n = y.len;
  std::optional<Vec> w;
  if (weights) {
    if (weights->len != n)
      panic("standardize1_weighted: weights has " + std::to_string(weights->len) +
            " rows, y has " + std::to_string(n));
    w = unit_mean_weights(*weights);
  }
  return standardize1_unit(y, w ? w->data() : nullptr);
}

Standardized1 standardize1_unit(const VecView& y, const double* unit_weights, Vec into) {
  const std::size_t n = y.len;
  const ScaledMoments m = detail::moments_strided(y.data, y.stride, n, unit_weights);
  const MeanScale ms = scale_from_moments(m, n);
  Standardized1 out;
  out.mean = ms.mean;
  out.scale = ms.scale;
  out.constant = counts_as_constant(m, n);
  out.ys = std::move(into);
  out.ys.resize(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i)
    out.ys(static_cast<Eigen::Index>(i)) = (y[i] - ms.mean) / ms.scale;
  return out;
}

Mat standardize_rows(const MatView& x, std::span<const std::size_t> rows, const VecView& mean,
                     const VecView& scale, const std::optional<VecView>& factor) {
  const std::size_t n = rows.size(), p = x.cols;
  check_len("standardize_rows: mean", mean.len, p);
  check_len("standardize_rows: scale", scale.len, p);
  if (factor) check_len("standardize_rows: factor", factor->len, n);
  for (std::size_t r : rows) check_row(r, x.rows);
  Mat out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  if (x.col_stride == 1 && p > 1) {
    // Row-major source: each selected row is read once as one contiguous run,
    // eight rows at a time turned into runs down the output's columns; every
    // element gets the same operations as below.
    std::vector<double> mv(p), sv(p), fv(factor ? n : 0);
    for (std::size_t j = 0; j < p; ++j) {
      mv[j] = mean[j];
      sv[j] = scale[j];
    }
    for (std::size_t i = 0; i < fv.size(); ++i) fv[i] = (*factor)[i];
    // Selected rows come in any order: fetch three blocks ahead, since no
    // hardware prefetcher follows a random row list and a memory access
    // outlasts the standardisation of a block or two.
    constexpr std::size_t kBlock = 8, kAhead = 3 * kBlock;
    const std::size_t row_bytes = p * sizeof(double);
    const double* rp[kBlock];
    for (std::size_t b = 0; b < n; b += kBlock) {
      const std::size_t m = std::min(kBlock, n - b);
      for (std::size_t i = b + kAhead; i < std::min(n, b + kAhead + kBlock); ++i) {
        const char* next = reinterpret_cast<const char*>(elem_ptr(x, rows[i], 0));
        for (std::size_t o = 0; o < row_bytes; o += 64) __builtin_prefetch(next + o);
      }
      for (std::size_t i = 0; i < m; ++i) rp[i] = elem_ptr(x, rows[b + i], 0);
      simd::kernels().standardize_rows(rp, m, p, mv.data(), sv.data(),
                                       factor ? fv.data() + b : nullptr, out.data() + b, n);
    }
    return out;
  }
  for (std::size_t j = 0; j < p; ++j) {
    const double mj = mean[j], sj = scale[j];
    double* dst = out.col(static_cast<Eigen::Index>(j)).data();
    for (std::size_t i = 0; i < n; ++i) {
      const double z = (x(rows[i], j) - mj) / sj;
      dst[i] = factor ? z * (*factor)[i] : z;
    }
  }
  return out;
}

Mat standardize_with(const MatView& x, const VecView& mean, const VecView& scale) {
  const std::size_t n = x.rows, p = x.cols;
  check_len("standardize_with: mean", mean.len, p);
  check_len("standardize_with: scale", scale.len, p);
  Mat out(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  for (std::size_t j = 0; j < p; ++j) {
    const double mj = mean[j], sj = scale[j];
    double* dst = out.col(static_cast<Eigen::Index>(j)).data();
    if (x.row_stride == 1) {
      const double* src = n ? elem_ptr(x, 0, j) : nullptr;
      for (std::size_t i = 0; i < n; ++i) dst[i] = (src[i] - mj) / sj;
    } else {
      for (std::size_t i = 0; i < n; ++i) dst[i] = (x(i, j) - mj) / sj;
    }
  }
  return out;
}

Vec unit_mean_weights(const VecView& w) {
  const std::size_t m = w.len;
  // Scale-free: extreme weights are prescaled by a power of two so the sum
  // neither overflows nor underflows; ordinary weights use the factor 1.0.
  const double f = detail::weight_prescale(w);
  // Left to right from -0.0; must not be reassociated.
  double s = -0.0;
  for (std::size_t i = 0; i < m; ++i) s = s + w[i] * f;
  const double mf = static_cast<double>(m);
  Vec out(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i)
    out(static_cast<Eigen::Index>(i)) = ((w[i] * f) * mf) / s;
  return out;
}

Mat select_rows(const MatView& x, std::span<const std::size_t> rows) {
  for (std::size_t r : rows) check_row(r, x.rows);
  Mat out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(x.cols));
  for (std::size_t j = 0; j < x.cols; ++j)
    for (std::size_t i = 0; i < rows.size(); ++i)
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x(rows[i], j);
  return out;
}

Vec select_entries(const VecView& v, std::span<const std::size_t> rows) {
  Vec out(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    check_row(rows[i], v.len);
    out(static_cast<Eigen::Index>(i)) = v[rows[i]];
  }
  return out;
}

Vec sqrt_entries(const VecView& v) {
  Vec out(static_cast<Eigen::Index>(v.len));
  for (std::size_t i = 0; i < v.len; ++i) out(static_cast<Eigen::Index>(i)) = std::sqrt(v[i]);
  return out;
}

Vec column_from_slice(std::span<const double> values) {
  Vec out(static_cast<Eigen::Index>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) out(static_cast<Eigen::Index>(i)) = values[i];
  return out;
}

}  // namespace vexlor::core
