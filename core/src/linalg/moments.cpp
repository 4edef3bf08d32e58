#include "vexlor/core/moments.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "linalg/eigen_view.hpp"
#include "linalg/moments_kernel.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::core {
namespace {

using detail::elem_ptr;

struct ChunkInputs {
  const MatView& x;
  std::size_t c;
  const RowList& rows;
  const double* w;  // unit-mean weights or null
  bool row_major;
  std::size_t n;
};

// run(k) for the chunks k, as tasks under the parallel setting.
template <class F>
void for_each_chunk(std::size_t chunks, bool parallel, const F& run) {
  if (parallel && chunks > 1) {
    parallel_for_each_item(std::size_t{0}, chunks, run);
  } else {
    for (std::size_t k = 0; k < chunks; ++k) run(k);
  }
}

// The workers a large row-major source's chunks are widened for: each streams
// long row segments. The per-column sums, hence the bits, do not depend on it.
std::size_t row_major_workers(const ColumnMoments& out, std::size_t n, bool parallel) {
  if (!out.row_major || n <= 1024 || !parallel) return 1;
  return static_cast<std::size_t>(available_threads());
}

// Row-major kernel: reads the chunk's columns as row segments, in blocks of
// columns narrow enough for the block's three passes over the rows to stay
// in cache.
void row_major_chunk(const ChunkInputs& in, std::size_t c0, std::size_t w, double* mean,
                     double* scale, double* norm) {
  const MatView& x = in.x;
  if (x.col_stride != 1) panic("the caller checked the layout");
  const std::size_t n = in.n;
  std::vector<const double*> seg(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = in.rows ? (*in.rows)[i] : i;
    if (r >= x.rows)
      panic("row index " + std::to_string(r) + " out of range for " + std::to_string(x.rows) +
            " rows");
    seg[i] = elem_ptr(x, r, c0);
  }
  // The kernel takes the columns in blocks narrow enough for a block's three
  // passes over the rows to keep its accumulators in the first-level cache.
  std::vector<simd::MomentSums> m(w);
  simd::kernels().row_moments(seg.data(), n, 0, w, in.w, m.data());
  detail::store_moments(m.data(), m.size(), n, mean, scale, norm);
}

void column_moments_chunk(const ChunkInputs& in, std::size_t k, double* mean, double* scale,
                          double* norm) {
  const std::size_t p = in.x.cols;
  const std::size_t c0 = k * in.c;
  const std::size_t w = std::min(in.c, p - c0);
  if (in.row_major) {
    row_major_chunk(in, c0, w, mean + c0, scale + c0, norm + c0);
    return;
  }
  MatView sub = in.x;
  sub.data = w ? elem_ptr(in.x, 0, c0) : in.x.data;
  sub.cols = w;
  std::optional<std::span<const double>> wt;
  if (in.w) wt = std::span<const double>(in.w, in.n);
  const ColumnStandardized cs = column_standardize(sub, in.rows, wt, std::nullopt, false);
  if (static_cast<std::size_t>(cs.mean.size()) != w) panic("column_moments: chunk slice length");
  std::copy_n(cs.mean.data(), w, mean + c0);
  std::copy_n(cs.scale.data(), w, scale + c0);
  std::copy_n(cs.norms.data(), w, norm + c0);
}

}  // namespace

ColumnMoments column_moments_visit(
    const MatView& x, Par par, const std::function<void(std::size_t, const MatView&)>& visit) {
  const std::size_t n = x.rows, p = x.cols;
  ColumnMoments out;
  out.row_major = x.is_row_major();
  out.mean.resize(static_cast<Eigen::Index>(p));
  out.scale.resize(static_cast<Eigen::Index>(p));
  Vec norms = Vec::Zero(static_cast<Eigen::Index>(p));
  const simd::Kernels& k = simd::kernels();
  const bool parallel = is_parallel(par);
  // The chunk is copied into a row-major tile of about 1 MiB, at least 8
  // columns, which the moments' passes and the visitor then read in cache;
  // a row-major X only when the tile's rows are long enough to stream well
  // (512 bytes), else its rows are read in place, in chunks as wide as
  // column_moments takes them.
  constexpr std::size_t kTileBytes = std::size_t{1} << 20;
  constexpr std::size_t kStreamedColumns = 64;
  std::size_t c = std::max<std::size_t>(8, kTileBytes / (8 * std::max<std::size_t>(n, 1)) / 8 * 8);
  const bool in_place = out.row_major && c < kStreamedColumns;
  if (in_place) c = moments_chunk_size(n, p, true, parallel, row_major_workers(out, n, parallel));
  const std::size_t chunks = p == 0 ? 0 : (p + c - 1) / c;
  // Each thread keeps its tile from chunk to chunk: workspace only. Chunks
  // run one after another keep one, without a per-thread table.
  struct Scratch {
    std::vector<const double*> seg;
    std::vector<double> tile;
  };
  Scratch serial;
  std::optional<PerThread<Scratch>> per_thread;
  if (parallel && !detail::running_inline()) per_thread.emplace();
  auto run = [&](std::size_t chunk) {
    const std::size_t j0 = chunk * c, w = std::min(c, p - j0);
    Scratch& sc = per_thread ? per_thread->local() : serial;
    std::vector<const double*>& seg = sc.seg;
    std::vector<double>& tile = sc.tile;
    seg.resize(n);
    MatView view;
    if (in_place) {
      for (std::size_t i = 0; i < n; ++i) seg[i] = elem_ptr(x, i, j0);
      view = {n ? seg[0] : x.data, n, w, x.row_stride, 1};
    } else {
      tile.resize(n * w);
      if (out.row_major) {
        for (std::size_t i = 0; i < n; ++i) {
          const double* row = elem_ptr(x, i, j0);
          std::copy(row, row + w, tile.data() + i * w);
        }
      } else if (x.row_stride == 1) {
        std::vector<const double*> cols(w);
        for (std::size_t j = 0; j < w; ++j) cols[j] = elem_ptr(x, 0, j0 + j);
        k.transpose_into(cols.data(), w, n, tile.data(), w);
      } else {
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < w; ++j) tile[i * w + j] = x(i, j0 + j);
      }
      for (std::size_t i = 0; i < n; ++i) seg[i] = tile.data() + i * w;
      view = MatView::row_major(tile.data(), n, w);
    }
    std::vector<simd::MomentSums> m(w);
    k.row_moments(seg.data(), n, 0, w, nullptr, m.data());
    detail::store_moments(m.data(), m.size(), n, out.mean.data() + j0, out.scale.data() + j0,
                          norms.data() + j0);
    visit(j0, view);
  };
  for_each_chunk(chunks, parallel, run);
  out.xs_norm = scaled_euclidean_norm(std::span<const double>(norms.data(), p));
  return out;
}

std::size_t moments_chunk_size(std::size_t n, std::size_t p, bool row_major, bool parallel,
                               std::size_t workers) {
  constexpr std::size_t kTwoMiB = 2097152;
  const std::size_t b = 8 * std::max<std::size_t>(n, 1);
  std::size_t base = b > kTwoMiB ? 0 : kTwoMiB / b;
  base = base / 8 * 8;
  std::size_t c = base < 9 ? 8 : base;
  if (row_major && b > 8192) {
    const std::size_t t = std::max<std::size_t>(workers, 1);
    const std::size_t q = parallel ? (p + t - 1) / t : p;
    c = std::max(c, q);
    c = (c + 7) / 8 * 8;
    c = std::min(c, p);
    if (c == 0) c = 1;
  }
  return c;
}

ColumnMoments column_moments(const MatView& x, const RowList& rows,
                             const std::optional<VecView>& weights, Par par) {
  std::optional<Vec> w;
  if (weights) w = unit_mean_weights(*weights);
  const std::size_t n = rows ? rows->size() : x.rows;
  if (w && static_cast<std::size_t>(w->size()) < n)
    panic("column_moments: " + std::to_string(w->size()) + " weights for " + std::to_string(n) +
          " rows");
  return column_moments_unit(x, rows, w ? w->data() : nullptr, par);
}

ColumnMoments column_moments_unit(const MatView& x, const RowList& rows, const double* unit_weights,
                                  Par par) {
  const std::size_t n = rows ? rows->size() : x.rows;
  const std::size_t p = x.cols;
  ColumnMoments out;
  out.row_major = x.is_row_major();
  const bool parallel = is_parallel(par);
  const std::size_t c =
      moments_chunk_size(n, p, out.row_major, parallel, row_major_workers(out, n, parallel));
  out.mean.resize(static_cast<Eigen::Index>(p));
  out.scale.resize(static_cast<Eigen::Index>(p));
  Vec norms = Vec::Zero(static_cast<Eigen::Index>(p));
  const ChunkInputs in{x, c, rows, unit_weights, out.row_major, n};
  const std::size_t chunks = (p + c - 1) / c;
  for_each_chunk(chunks, parallel, [&](std::size_t k) {
    column_moments_chunk(in, k, out.mean.data(), out.scale.data(), norms.data());
  });
  out.xs_norm = scaled_euclidean_norm(std::span<const double>(norms.data(), p));
  return out;
}

double sum_squares_chunk(const MatView& x, std::size_t e, std::size_t a) {
  const bool by_cols = x.row_stride == 1 || x.col_stride != 1;
  const std::size_t q = by_cols ? x.cols : x.rows;
  const std::size_t len = by_cols ? x.rows : x.cols;
  const std::size_t start = detail::part_begin(a, q, e), end = detail::part_begin(a + 1, q, e);
  if (start >= end) return 0.0;
  if (by_cols && x.row_stride != 1) {
    // Strided columns: one accumulator, items then elements in order.
    double s = 0.0;
    for (std::size_t j = start; j < end; ++j)
      for (std::size_t i = 0; i < len; ++i) {
        const double v = x(i, j);
        s = s + v * v;
      }
    return s;
  }
  // Four lanes carried across the items of the part; the tail of each item
  // goes to lanes 0, 1, 2. The lane order is part of the result.
  double l0 = 0.0, l1 = 0.0, l2 = 0.0, l3 = 0.0;
  const std::size_t body = len / 4 * 4;
  for (std::size_t it = start; it < end; ++it) {
    const double* d = len ? (by_cols ? elem_ptr(x, 0, it) : elem_ptr(x, it, 0)) : nullptr;
    for (std::size_t k = 0; k < body; k += 4) {
      l0 = l0 + d[k] * d[k];
      l1 = l1 + d[k + 1] * d[k + 1];
      l2 = l2 + d[k + 2] * d[k + 2];
      l3 = l3 + d[k + 3] * d[k + 3];
    }
    const std::size_t rest = len - body;
    if (rest > 0) l0 = l0 + d[body] * d[body];
    if (rest > 1) l1 = l1 + d[body + 1] * d[body + 1];
    if (rest > 2) l2 = l2 + d[body + 2] * d[body + 2];
  }
  return ((l0 + l1) + l2) + l3;
}

double sum_squares_parts(const MatView& x, Par par) {
  constexpr std::size_t kParts = 8;
  double part[kParts];
  if (is_parallel(par)) {
    parallel_for_each_item(std::size_t{0}, kParts,
                           [&](std::size_t a) { part[a] = sum_squares_chunk(x, kParts, a); });
  } else {
    for (std::size_t a = 0; a < kParts; ++a) part[a] = sum_squares_chunk(x, kParts, a);
  }
  double total = -0.0;
  for (std::size_t a = 0; a < kParts; ++a) total = total + part[a];
  return total;
}

std::optional<Mat> to_col_major(const MatView& x) {
  if (x.row_stride == 1 && x.col_stride >= 0) return std::nullopt;
  Mat out(static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(x.cols));
  for (std::size_t j = 0; j < x.cols; ++j)
    for (std::size_t i = 0; i < x.rows; ++i)
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x(i, j);
  return out;
}

}  // namespace vexlor::core
