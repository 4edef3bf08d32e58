/*
 * Checks that column_moments and column_moments_visit produce bit-identical means, scales and
 * overall standardised norms for column-major, row-major and strided views. This holds with or
 * without a row list, in either mode and under any pool size, with standardize_with_norm and the
 * one-column scalar routines as references. The visit variant must also show every column once,
 * with all its rows. Small explicit cases pin moments_chunk_size, the fixed split behind
 * sum_squares_chunk and sum_squares_parts, and when to_col_major copies.
 */
#include "vexlor/core/moments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/standardize.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::same_bits;

// Column j is each draw z scaled by 2^(j mod 7 - 3) and shifted by j, so spreads run from 1/8 to 8
// and centres grow with j; column 9, for example, has spread 1/2 around 9.
Mat random_matrix(Eigen::Index n, Eigen::Index p, unsigned seed) {
  return testing::normal_matrix(n, p, seed, [](double z, Eigen::Index j) {
    return z * std::ldexp(1.0, int(j % 7) - 3) + double(j);
  });
}

// Every layout, with and without a row list, sequential and parallel, under
// pools of 1, 2 and 8 threads: the same bits as the column kernel.
TEST(ColumnMoments, BitIdenticalAcrossLayoutsChunksAndThreads) {
  // 40000 rows give column chunks of 8 and widened row-major chunks.
  for (Eigen::Index n : {Eigen::Index(300), Eigen::Index(1500), Eigen::Index(40000)}) {
    const Eigen::Index p = 70;
    const Mat x = random_matrix(n, p, unsigned(n));
    const RowMajorMatrix xr = x;
    Vec w(n);
    // Weights 0.5 + (13i mod 7) lie between 0.5 and 6.5, and none is zero; row 1 gets 6.5.
    for (Eigen::Index i = 0; i < n; ++i) w(i) = 0.5 + double((i * 13) % 7);
    std::vector<std::size_t> all(n);
    for (Eigen::Index i = 0; i < n; ++i) all[i] = std::size_t(i);
    // x sits in the even columns of a buffer twice as wide; the view's row stride 1 and column
    // stride 2n skip the zero columns.
    Mat wide = Mat::Zero(n, 2 * p);
    for (Eigen::Index j = 0; j < p; ++j) wide.col(2 * j) = x.col(j);
    const MatView strided{wide.data(), std::size_t(n), std::size_t(p), 1, 2 * n};

    // The reference gets unit_mean_weights of w while column_moments gets w itself, so equal bits
    // require column_moments to apply the same rescaling on its own.
    const Vec uw = unit_mean_weights(VecView::of(w));
    const Standardized ref = standardize_with_norm(
        MatView::of(x), std::nullopt, std::span<const double>(uw.data(), std::size_t(n)),
        std::nullopt);
    const MatView views[] = {MatView::of(x), MatView::row_major(xr.data(), n, p), strided};
    for (const MatView& v : views)
      for (const RowList& rows : {RowList{}, RowList{std::span<const std::size_t>(all)}})
        for (Par par : {Par::Sequential, Par::Parallel})
          for (int threads : {1, 2, 8}) {
            // in_arena runs the call inside a pool of the given thread count.
            const ColumnMoments cm =
                in_arena(threads, [&] { return column_moments(v, rows, VecView::of(w), par); });
            EXPECT_TRUE(same_bits(cm.mean, ref.mean));
            EXPECT_TRUE(same_bits(cm.scale, ref.scale));
            EXPECT_TRUE(same_bits(cm.xs_norm, ref.xs_norm)) << n << " " << threads;
            EXPECT_EQ(cm.row_major, v.is_row_major());
            EXPECT_FALSE(cm.xs.has_value());
          }
  }
}

// The moments handed out with the chunks are column_moments' own, and the
// chunks show every column of X once, at its place.
TEST(ColumnMoments, VisitedChunksCoverXOnceWithTheSameMoments) {
  for (Eigen::Index n : {Eigen::Index(300), Eigen::Index(1500), Eigen::Index(40000)}) {
    const Eigen::Index p = 70;
    const Mat x = random_matrix(n, p, unsigned(n) + 1);
    const RowMajorMatrix xr = x;
    Mat wide = Mat::Zero(n, 2 * p);
    for (Eigen::Index j = 0; j < p; ++j) wide.col(2 * j) = x.col(j);
    const MatView strided{wide.data(), std::size_t(n), std::size_t(p), 1, 2 * n};
    const ColumnMoments ref = column_moments(MatView::of(x), {}, std::nullopt, Par::Sequential);
    for (const MatView& v : {MatView::of(x), MatView::row_major(xr.data(), n, p), strided})
      for (Par par : {Par::Sequential, Par::Parallel})
        for (int threads : {1, 8}) {
          // Per column: times visited, and whether its values differed.
          std::vector<int> seen(std::size_t(p), 0), differs(std::size_t(p), 0);
          const ColumnMoments cm = in_arena(threads, [&] {
            // The callback receives each chunk's first column j0 and a view of its columns; it
            // counts visits per column and flags any value that differs from x, or any chunk
            // shorter than n rows.
            return column_moments_visit(v, par, [&](std::size_t j0, const MatView& chunk) {
              for (std::size_t j = 0; j < chunk.cols; ++j) {
                ++seen[j0 + j];
                for (std::size_t i = 0; i < chunk.rows; ++i)
                  if (!same_bits(chunk(i, j), x(Eigen::Index(i), Eigen::Index(j0 + j))))
                    differs[j0 + j] = 1;
                if (chunk.rows != std::size_t(n)) differs[j0 + j] = 1;
              }
            });
          });
          EXPECT_TRUE(same_bits(cm.mean, ref.mean));
          EXPECT_TRUE(same_bits(cm.scale, ref.scale));
          EXPECT_TRUE(same_bits(cm.xs_norm, ref.xs_norm)) << n << " " << threads;
          EXPECT_EQ(seen, std::vector<int>(std::size_t(p), 1));
          EXPECT_EQ(differs, std::vector<int>(std::size_t(p), 0));
        }
  }
}

// Each column against the one-column scalar sums: widths that leave odd and
// partial column groups, more than one row-major block, weighted or not, a
// row list that skips and repeats rows, and columns with NaN, infinity and
// extreme magnitudes; in both the moments and the materialising kernel.
TEST(ColumnMoments, SideBySideColumnsMatchOneColumnAtATime) {
  const std::size_t n = 45;
  for (std::size_t p : {std::size_t(1), std::size_t(5), std::size_t(9), std::size_t(517)}) {
    Mat x = random_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p), unsigned(p));
    x(3, 0) = std::nan("");
    if (p > 4) {
      x(7, 2) = -INFINITY;
      // 2^-1070 puts column 3 below the smallest normal double, 2^-1022, and 2^1000 makes the
      // squares of column 4 exceed the double range, so plain sums of squares would underflow or
      // overflow on them.
      x.col(3) *= 0x1p-1070;
      x.col(4) *= 0x1p1000;
    }
    const RowMajorMatrix xr = x;
    Mat wide = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(2 * p));
    for (std::size_t j = 0; j < p; ++j)
      wide.col(static_cast<Eigen::Index>(2 * j)) = x.col(static_cast<Eigen::Index>(j));
    const MatView views[] = {MatView::of(x), MatView::row_major(xr.data(), n, p),
                             {wide.data(), n, p, 1, static_cast<std::ptrdiff_t>(2 * n)}};
    // Even rows 0 to 44 (23 rows), then row 4 again: m = 24, with odd rows skipped and one row
    // repeated.
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; i += 2) rows.push_back(i);
    rows.push_back(4);
    const std::size_t m = rows.size();
    // One weight per listed row, 0.25 + (5i mod 9); row 4, listed at positions 2 and 23, gets 1.25
    // and 7.25.
    Vec w(static_cast<Eigen::Index>(m));
    for (std::size_t i = 0; i < m; ++i)
      w(static_cast<Eigen::Index>(i)) = 0.25 + double((i * 5) % 9);
    const Vec uw = unit_mean_weights(VecView::of(w));
    for (bool weighted : {false, true}) {
      const auto pi = static_cast<Eigen::Index>(p);
      Vec mean(pi), scale(pi), norms(pi);
      Mat xs(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(p));
      // Reference, column by column: gather the listed rows, run scaled_moments,
      // scale_from_moments and column_norm_from_moments on them, and standardise each value as
      // (value - mean) / scale.
      for (std::size_t j = 0; j < p; ++j) {
        Vec col(static_cast<Eigen::Index>(m));
        for (std::size_t i = 0; i < m; ++i)
          col(static_cast<Eigen::Index>(i)) =
              x(static_cast<Eigen::Index>(rows[i]), static_cast<Eigen::Index>(j));
        const ScaledMoments sm = scaled_moments(
            m, VecView::of(col), weighted ? std::optional(VecView::of(uw)) : std::nullopt);
        const MeanScale ms = scale_from_moments(sm, m);
        mean(static_cast<Eigen::Index>(j)) = ms.mean;
        scale(static_cast<Eigen::Index>(j)) = ms.scale;
        norms(static_cast<Eigen::Index>(j)) = column_norm_from_moments(sm, ms.scale);
        for (std::size_t i = 0; i < m; ++i)
          xs(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
              (col(static_cast<Eigen::Index>(i)) - ms.mean) / ms.scale;
      }
      // scaled_euclidean_norm combines the per-column norms into the overall norm that
      // column_moments must reproduce.
      const double norm = scaled_euclidean_norm(std::span<const double>(norms.data(), p));
      const std::optional<VecView> wv = weighted ? std::optional(VecView::of(w)) : std::nullopt;
      const std::optional<std::span<const double>> uws =
          weighted ? std::optional(std::span<const double>(uw.data(), m)) : std::nullopt;
      for (const MatView& v : views) {
        for (Par par : {Par::Sequential, Par::Parallel}) {
          const ColumnMoments cm = column_moments(v, std::span<const std::size_t>(rows), wv, par);
          EXPECT_TRUE(same_bits(cm.mean, mean)) << p << " " << weighted;
          EXPECT_TRUE(same_bits(cm.scale, scale)) << p << " " << weighted;
          EXPECT_TRUE(same_bits(cm.xs_norm, norm)) << p << " " << weighted;
        }
        const Standardized st =
            standardize_with_norm(v, std::span<const std::size_t>(rows), uws, std::nullopt);
        EXPECT_TRUE(same_bits(st.mean, mean)) << p << " " << weighted;
        EXPECT_TRUE(same_bits(st.xs, xs)) << p << " " << weighted;
      }
    }
  }
}

TEST(ColumnMoments, NaNColumnAndEmpty) {
  Mat x = random_matrix(20, 10, 9);
  x(5, 3) = std::nan("");
  // One NaN at (5, 3) reaches that column's mean and scale and the overall norm, yet columns 2 and
  // 4 stay free of NaN.
  const ColumnMoments cm = column_moments(MatView::of(x), std::nullopt, std::nullopt, Par::Parallel);
  EXPECT_TRUE(std::isnan(cm.mean(3)));
  EXPECT_TRUE(std::isnan(cm.scale(3)));
  EXPECT_TRUE(std::isnan(cm.xs_norm));
  EXPECT_FALSE(std::isnan(cm.mean(2)) || std::isnan(cm.scale(4)));
  // No columns gives an empty mean and an overall norm of exactly 0; 19 weights for 20 rows raise
  // Panic.
  const Mat none(20, 0);
  const ColumnMoments e = column_moments(MatView::of(none), std::nullopt, std::nullopt, Par::Parallel);
  EXPECT_EQ(e.mean.size(), 0);
  EXPECT_EQ(e.xs_norm, 0.0);
  const Vec short_w = Vec::Ones(19);
  EXPECT_THROW(column_moments(MatView::of(x), std::nullopt, VecView::of(short_w), Par::Sequential),
               Panic);
}

TEST(ColumnMoments, ChunkSizeRule) {
  // Each row fixes moments_chunk_size(n, p, row_major, parallel, workers) to want. Examples are
  // 256 for 1000 x 500 column-major in parallel on 4 workers and 8 at 300000 rows. A 100000 x 100
  // row-major view gives 100 sequential or 40 in parallel on 3 workers, and p = 0 gives 1.
  const struct {
    std::size_t n, p;
    bool row_major, parallel;
    std::size_t workers, want;
  } cases[] = {
      {1000, 500, false, true, 4, 256},        {1, 500, false, true, 4, 262144},
      {0, 500, false, false, 1, 262144},      {300000, 500, false, true, 4, 8},
      {100000, 100, true, false, 3, 100},      {100000, 100, true, true, 3, 40},
      {2000, 100, true, true, 3, 100},         {1024, 100, true, true, 3, 256},
      {100000, 0, true, false, 3, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(moments_chunk_size(c.n, c.p, c.row_major, c.parallel, c.workers), c.want)
        << c.n << " " << c.p;
}

// sum_squares_chunk(v, parts, a) sums the squares of part a when v's items are split into parts;
// the split follows from the sizes alone.
TEST(SumSquaresChunk, PartsAreFixedByTheSizes) {
  const Mat x = random_matrix(13, 6, 10);
  const RowMajorMatrix xr = x;
  const double direct = x.squaredNorm();
  // Column items, row items, and the transposed row-major buffer read as columns.
  const MatView views[] = {MatView::of(x), MatView::row_major(xr.data(), 13, 6),
                           transposed(MatView::row_major(xr.data(), 13, 6))};
  for (const MatView& v : views) {
    // Starting from -0.0, which leaves any addend unchanged, makes total exactly the left-to-right
    // sum of the eight parts. sum_squares_parts must match that sum bit for bit in every mode and
    // pool.
    double total = -0.0;
    for (std::size_t a = 0; a < 8; ++a) total = total + sum_squares_chunk(v, 8, a);
    EXPECT_NEAR(total, direct, 1e-12 * direct);
    for (int threads : {1, 2, 8}) {
      const double s = in_arena(threads, [&] { return sum_squares_parts(v, Par::Parallel); });
      EXPECT_TRUE(same_bits(s, total));
    }
    EXPECT_TRUE(same_bits(sum_squares_parts(v, Par::Sequential), total));
  }
  // Four lanes: items of 5 elements put the tail into lane 0.
  const Mat col = Vec{{1.0, 2.0, 3.0, 4.0, 5.0}};
  // With one part and four lanes, 1, 2, 3 and 4 go to lanes 0 to 3 and the tail 5 goes back to
  // lane 0, so lane sums 26, 4, 9 and 16 are added in lane order.
  EXPECT_EQ(sum_squares_chunk(MatView::of(col), 1, 0), ((1.0 + 25.0 + 4.0) + 9.0) + 16.0);
  // Fewer items than parts: empty parts give +0.
  EXPECT_TRUE(same_bits(sum_squares_chunk(MatView::of(x), 8, 0), 0.0));
  // A view with neither stride 1 is read through the strides.
  Mat wide = Mat::Zero(26, 6);
  // x is placed in the even rows of a 26 x 6 buffer and read with row stride 2 and column stride
  // 26.
  for (Eigen::Index j = 0; j < 6; ++j)
    for (Eigen::Index i = 0; i < 13; ++i) wide(2 * i, j) = x(i, j);
  const MatView strided{wide.data(), 13, 6, 2, 26};
  double s = 0.0;
  for (std::size_t a = 0; a < 8; ++a) s += sum_squares_chunk(strided, 8, a);
  EXPECT_NEAR(s, direct, 1e-12 * direct);
}

TEST(ToColMajor, CopiesOnlyWhenNeeded) {
  const Mat x = random_matrix(4, 3, 11);
  EXPECT_FALSE(to_col_major(MatView::of(x)).has_value());
  const RowMajorMatrix xr = x;
  const auto c = to_col_major(MatView::row_major(xr.data(), 4, 3));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, x);
  // The transposed view of x needs a copy, and that copy holds x'.
  const auto t = to_col_major(transposed(MatView::of(x)));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Mat(x.transpose()));
}

}  // namespace
}  // namespace vexlor::core
