/*
 * Tests the core linear algebra routines by rebuilding their expected results with plain loops
 * that sum in a fixed order, then requiring the same bits whatever the matrix layout, Par mode or
 * thread count set through in_arena. Most tests also check the Panic raised on mismatched shapes
 * and the result on empty inputs. Helpers from test_util supply seeded matrices, views of one
 * buffer in several layouts, and bitwise comparison. The eigenvalue test compares against Eigen's
 * solver, known spectra and a recorded digest of one matrix's eigenvalues.
 */
#include "vexlor/core/linalg.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::normal_matrix;

TEST(SplitIntoFolds, SizesDifferByAtMostOneLargerFirst) {
  const struct {
    std::size_t len, folds;
    std::vector<std::size_t> sizes;
  } cases[] = {{10, 3, {4, 3, 3}}, {2, 3, {1, 1, 0}}, {0, 2, {0, 0}}, {5, 1, {5}}};
  for (const auto& c : cases) {
    std::vector<std::size_t> rows(c.len);
    // Rows are labelled in descending order (100 + len - 1 down to 100), so the joined folds
    // matching rows shows that the split keeps the given order rather than sorting it.
    std::iota(rows.rbegin(), rows.rend(), std::size_t{100});
    const auto folds = split_into_folds(rows, c.folds);
    ASSERT_EQ(folds.size(), c.folds);
    std::vector<std::size_t> joined;
    for (std::size_t i = 0; i < folds.size(); ++i) {
      EXPECT_EQ(folds[i].size(), c.sizes[i]);
      joined.insert(joined.end(), folds[i].begin(), folds[i].end());
    }
    EXPECT_EQ(joined, rows);
  }
  // Zero folds throws Panic even when there are no rows to split.
  EXPECT_THROW(split_into_folds({}, 0), Panic);
}

TEST(XtTimesRowmajor, AppliesOnlyToWideRowMajor) {
  // At 2047 columns the call gives an empty optional, while the empty view below with 2048 columns
  // gives a result, so the width cutoff lies between the two; a column-major view gives none even
  // at 5000 columns.
  const Mat narrow = Mat::Ones(3, 2047);
  const RowMajorMatrix nr = narrow;
  const Vec v = Vec::Ones(3);
  EXPECT_FALSE(xt_times_rowmajor(MatView::row_major(nr.data(), 3, 2047), VecView::of(v), true));
  const Mat cm = Mat::Ones(3, 5000);
  EXPECT_FALSE(xt_times_rowmajor(MatView::of(cm), VecView::of(v), true));
  const RowMajorMatrix empty(0, 2048);
  // Zero rows with an empty vector still gives a zero vector with one entry per column.
  const auto z = xt_times_rowmajor(MatView::row_major(empty.data(), 0, 2048), VecView{}, true);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, Vec(Vec::Zero(2048)));
  const RowMajorMatrix x3(3, 2048);
  // A vector shorter than the row count throws, while a longer one is accepted in the next test.
  const Vec short_v = Vec::Ones(2);
  EXPECT_THROW(xt_times_rowmajor(MatView::row_major(x3.data(), 3, 2048), VecView::of(short_v), false),
               Panic);
}

// Serial: one running sum per column in row order. Parallel: 8 row parts
// summed separately, added in part order. Both fixed whatever the pool.
TEST(XtTimesRowmajor, FixedSummationOrders) {
  const Eigen::Index n = 29, p = 10000;
  const RowMajorMatrix x = normal_matrix(n, p, 5);
  const Vec v = normal_matrix(n + 3, 1, 6);  // longer than n: only n entries used
  Vec serial = Vec::Zero(p), parallel = Vec::Zero(p);
  for (Eigen::Index j = 0; j < p; ++j) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) s = s + x(i, j) * v(i);
    serial(j) = s;
    double out = 0.0;
    for (Eigen::Index part = 0; part < 8; ++part) {
      double ps = 0.0;
      // Part bounds use integer division: with n = 29 they are rows [0,3), [3,7), [7,10), [10,14),
      // [14,18), [18,21), [21,25), [25,29), so the parts hold 3 or 4 rows each.
      for (Eigen::Index i = part * n / 8; i < (part + 1) * n / 8; ++i) ps = ps + x(i, j) * v(i);
      // The first part's sum starts the total, and each later part is added in order: ((p0 + p1) +
      // p2) and so on.
      out = part == 0 ? ps : out + ps;
    }
    parallel(j) = out;
  }
  const MatView xv = MatView::row_major(x.data(), n, p);
  // Exact equality, not a tolerance: the serial path must give the row-order running sum bit for
  // bit, and the parallel one the 8-part sum on every thread count.
  EXPECT_EQ(*xt_times_rowmajor(xv, VecView::of(v), false), serial);
  for (int threads : {1, 2, 8})
    EXPECT_EQ(in_arena(threads, [&] { return *xt_times_rowmajor(xv, VecView::of(v), true); }),
              parallel);
}

// Every entry of C = A B is the running sum over the inner index in order,
// whatever the layouts, the threads and the blocks (the inner size crosses
// the kernels' runs, the row counts their tiles and parts).
TEST(Products, EveryEntryIsTheRunningSumOverTheInnerIndex) {
  using Sizes = std::tuple<std::size_t, std::size_t, std::size_t>;
  // The shapes include a single column and a single row, and inner sizes of 300, 40, 17 and 9.
  for (const auto& [rows, inner, cols] :
       {Sizes{50, 300, 25}, Sizes{7, 40, 3}, Sizes{49, 17, 1}, Sizes{1, 9, 33}}) {
    std::vector<double> abuf(2 * rows * inner + 2 * inner), bbuf(2 * inner * cols + 2 * cols);
    std::mt19937_64 gen(rows + inner + cols);
    std::normal_distribution<double> g;
    // About half of A's entries are scaled by 1e8, so each sum mixes magnitudes and any change in
    // summation order shows up in the low bits.
    for (double& x : abuf) x = g(gen) * (g(gen) > 0 ? 1e8 : 1.0);
    for (double& x : bbuf) x = g(gen);
    const auto alayouts = testing::layouts_in(abuf, rows, inner);
    const auto blayouts = testing::layouts_in(bbuf, inner, cols);
    for (const auto& al : alayouts)
      for (const auto& bl : {blayouts[0], blayouts[1], blayouts[4]}) {
        Mat want(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t c = 0; c < cols; ++c) {
            double s = 0.0;
            for (std::size_t k = 0; k < inner; ++k) s = s + al.v(r, k) * bl.v(k, c);
            want(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = s;
          }
        EXPECT_TRUE(testing::same_bits(matmul(al.v, bl.v, Par::Sequential), want))
            << al.name << " times " << bl.name << ", " << rows << "x" << inner << "x" << cols;
        for (int threads : {1, 3, 8})
          EXPECT_TRUE(testing::same_bits(
              in_arena(threads, [&] { return matmul_row_parts(al.v, bl.v, Par::Parallel); }), want))
              << al.name << " times " << bl.name << " on " << threads << " threads";
      }
  }
  const Mat a = normal_matrix(40, 30, 1);
  const Vec v = normal_matrix(30, 1, 3);
  const RowMajorMatrix ar = a;
  for (const MatView& av : {MatView::of(a), MatView::row_major(ar.data(), 40, 30)}) {
    const Vec mv = matvec(av, VecView::of(v), Par::Parallel);
    // matvec is checked against Eigen only to a relative 1e-12, then for identical bits on a
    // 3-thread arena.
    EXPECT_LT((mv - a * v).norm(), 1e-12 * (a * v).norm());
    EXPECT_EQ(in_arena(3, [&] { return matvec(av, VecView::of(v), Par::Parallel); }), mv);
  }
  // A 40x30 matrix times itself has mismatched inner sizes and throws; so does a length-3 vector
  // against 30 columns.
  EXPECT_THROW(matmul(MatView::of(a), MatView::of(a), Par::Sequential), Panic);
  EXPECT_THROW(matvec(MatView::of(a), VecView::of(Vec(Vec::Ones(3))), Par::Sequential), Panic);
  // The cutoff lies between (100, 100, 99) and (100, 100, 100); a first size of UINT64_MAX still
  // gives Parallel, and a true last argument gives Sequential even for large sizes.
  EXPECT_EQ(fit_par(100, 100, 99, false), Par::Sequential);
  EXPECT_EQ(fit_par(100, 100, 100, false), Par::Parallel);
  EXPECT_EQ(fit_par(UINT64_MAX, 2, 2, false), Par::Parallel);
  EXPECT_EQ(fit_par(1000, 1000, 1000, true), Par::Sequential);
}

// Every layout reads the same sums: row-major views one 8-lane sum per row,
// all others the column order (strided ones through a copy for the norm).
TEST(Products, VectorProductsAndNormsDependOnTheLayoutClassOnly) {
  const std::size_t n = 37, p = 21;
  std::vector<double> buf(2 * n * p + 2 * p);
  std::mt19937_64 gen(5);
  std::normal_distribution<double> g;
  // Entries near ±1e12 with noise of about 1e3 cancel heavily in the sums, so a different
  // summation order changes the result's bits.
  for (double& x : buf) x = g(gen) * 1e3 + (g(gen) > 0 ? 1e12 : -1e12);
  const Vec v = normal_matrix(static_cast<Eigen::Index>(p), 1, 6);
  const auto layouts = testing::layouts_in(buf, n, p);
  // Fill every layout with the values of the first, so they show one matrix.
  std::vector<double> values(n * p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) values[i * p + j] = layouts[0].v(i, j);
  std::vector<std::vector<double>> bufs;
  std::vector<MatView> views;
  for (const auto& l : layouts) {
    bufs.push_back(std::vector<double>(buf.size()));
    MatView view = l.v;
    // Each copy keeps the view's offset from the start of buf, so its strides and layout carry
    // over unchanged to the fresh buffer.
    view.data = bufs.back().data() + (l.v.data - buf.data());
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) testing::element_of(bufs.back(), view, i, j) = values[i * p + j];
    views.push_back(view);
  }
  const Mat dense = as_col_major_map(views[0]);
  const Vec want = dense * v;
  for (const MatView& view : views) {
    // Row-major views are compared with views[1] and all others with views[0], which is also the
    // view read as column-major for the dense reference.
    const MatView& ref = view.is_row_major() ? views[1] : views[0];
    const Vec got = matvec(view, VecView::of(v), Par::Parallel);
    // The parallel product of any view must equal, bit for bit, the sequential product of its
    // class's reference view.
    EXPECT_TRUE(testing::same_bits(got, matvec(ref, VecView::of(v), Par::Sequential)));
    EXPECT_LT((got - want).norm(), 1e-12 * (dense.cwiseAbs() * v.cwiseAbs()).norm());
    EXPECT_TRUE(testing::same_bits(stable_norm(view), stable_norm(ref)));
    EXPECT_NEAR(stable_norm(view), dense.norm(), 1e-14 * dense.norm());
  }
}

TEST(StableNorm, NeitherOverflowsNorUnderflowsAndKeepsNanAndInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> x;
    double want;
  } cases[] = {
      {{}, 0.0},
      {{0.0, -0.0}, 0.0},
      {{3e300, -4e300}, 5e300},
      {{3e-310, 4e-310}, 5e-310},
      {{1e300, 1e-300, 1.0}, 1e300},
      {{1.0, inf, 2.0}, inf},
      {{1.0, std::nan(""), inf}, std::nan("")},
  };
  for (const auto& c : cases) {
    const double got = stable_norm(VecView::contiguous(c.x.data(), c.x.size()));
    if (std::isnan(c.want) || std::isinf(c.want)) {
      EXPECT_TRUE(testing::same_bits_or_nan(got, c.want));
    } else {
      // For the zero cases the tolerance is zero, so the result must be exactly zero, the -0.0
      // input included.
      EXPECT_NEAR(got, c.want, 1e-15 * c.want) << c.x.size();
    }
  }
  const std::vector<double> x{1.0, -2.0, 3.0, 0.5};
  EXPECT_EQ(squared_norm({x.data(), 2, 2}), 10.0);  // a strided view: 1 and 3
}

// G = A A' holds the running sums over A's columns in order, so it is exactly
// symmetric; the columns cross the packed blocks.
TEST(GramOfRows, RunningSumsExactlySymmetricWhateverTheThreads) {
  // want fills (i,j) and (j,i) with the same loop order over k, so it is exactly symmetric, and
  // every view, Par mode and thread count must reproduce its bits.
  for (Eigen::Index m : {1, 3, 8, 37, 61}) {
    const Eigen::Index len = 300;
    const Mat a = normal_matrix(m, len, 5);
    const RowMajorMatrix ar = a;
    Mat want(m, m);
    for (Eigen::Index i = 0; i < m; ++i)
      for (Eigen::Index j = 0; j < m; ++j) {
        double s = 0.0;
        for (Eigen::Index k = 0; k < len; ++k) s = s + a(i, k) * a(j, k);
        want(i, j) = s;
      }
    for (const MatView& av : {MatView::of(a), MatView::row_major(ar.data(), m, len)})
      for (Par par : {Par::Sequential, Par::Parallel})
        for (int threads : {1, 4})
          EXPECT_TRUE(testing::same_bits(in_arena(threads, [&] { return gram_of_rows(av, par); }),
                                         want))
              << m;
  }
  // No rows gives a 0x0 Gram matrix; rows with no columns give empty sums, so a 2x2 of zeros.
  EXPECT_EQ(gram_of_rows(MatView::of(Mat(0, 3)), Par::Parallel).size(), 0);
  EXPECT_EQ(gram_of_rows(MatView::of(Mat(2, 0)), Par::Parallel), Mat(Mat::Zero(2, 2)));
}

TEST(TraceAndIdentity, Basics) {
  const Mat g{{1, 9}, {9, 2.5}};
  // trace(k, g) adds the first k diagonal entries and ignores the 9s off the diagonal: 1 + 2.5 =
  // 3.5 for k = 2; a k of 0 or past the order throws.
  EXPECT_EQ(trace(2, MatView::of(g)), 3.5);
  EXPECT_EQ(trace(1, MatView::of(g)), 1.0);
  EXPECT_THROW(trace(0, MatView::of(g)), Panic);
  EXPECT_THROW(trace(3, MatView::of(g)), Panic);
  EXPECT_EQ(identity_matrix(3), Mat(Mat::Identity(3, 3)));
}

TEST(Leverages, SumToTheRank) {
  const Mat a = normal_matrix(20, 4, 8);
  const Vec h = leverages(MatView::of(a));
  // For a full-rank 20x4 matrix the hat matrix A (A'A)^-1 A' has trace 4, and its diagonal is what
  // leverages must match.
  EXPECT_NEAR(h.sum(), 4.0, 1e-12);
  const Mat hat = a * (a.transpose() * a).inverse() * a.transpose();
  EXPECT_LT((h - hat.diagonal()).cwiseAbs().maxCoeff(), 1e-13);
  const Mat none(5, 0);
  // With no columns, each row's leverage is zero.
  EXPECT_EQ(leverages(MatView::of(none)), Vec(Vec::Zero(5)));
}

TEST(LuSolveInPlace, SolvesAndReportsNothingWhenSingular) {
  const Mat g = normal_matrix(5, 5, 9);
  const Mat b = normal_matrix(5, 3, 10);
  Mat x = b;
  lu_solve_in_place(MatView::of(g), x);
  EXPECT_LT((g * x - b).norm(), 1e-12 * b.norm());
  Mat s = g;
  // Zeroing a column makes s singular; the solve does not throw but leaves non-finite values in y.
  s.col(2).setZero();
  Mat y = b;
  lu_solve_in_place(MatView::of(s), y);
  EXPECT_FALSE(y.allFinite());
  Mat wrong(4, 1);
  // A right side of 4 rows against a 5x5 matrix throws, as does the non-square 5x3 matrix b.
  EXPECT_THROW(lu_solve_in_place(MatView::of(g), wrong), Panic);
  EXPECT_THROW(lu_solve_in_place(MatView::of(b), x), Panic);
}

// Q diag(values) Q' for a random orthogonal Q, exactly symmetric.
Mat with_spectrum(const Vec& values, unsigned seed) {
  const Eigen::Index n = values.size();
  const Mat q = Eigen::HouseholderQR<Mat>(normal_matrix(n, n, seed)).householderQ();
  Mat g = q * values.asDiagonal() * q.transpose();
  // Adding the transpose and halving makes (i,j) and (j,i) equal sums, so the result is exactly
  // symmetric.
  return (g + g.transpose()) / 2.0;
}

TEST(SymmetricEigenvaluesParallel, MatchesEigenAndKeepsItsBitsAcrossThreadCounts) {
  auto random_symmetric = [](Eigen::Index n, unsigned seed) {
    const Mat b = normal_matrix(n, n, seed);
    return Mat((b + b.transpose()) / 2.0);
  };
  Vec clustered(120), scaled(120);
  for (Eigen::Index i = 0; i < 120; ++i) {
    // clustered is two groups of 60, near 1 and near 6, each of four values 1e-9 apart; scaled
    // alternates sign with magnitudes from 1e-12 up to 1e12.
    clustered[i] = 1.0 + 1e-9 * double(i % 4) + (i < 60 ? 0.0 : 5.0);
    scaled[i] = (i % 2 == 0 ? 1.0 : -1.0) * std::pow(10.0, -12.0 + 24.0 * double(i) / 119.0);
  }
  const struct {
    const char* name;
    Mat g;
  } cases[] = {{"random 5", random_symmetric(5, 1)},
               {"random 64", random_symmetric(64, 2)},
               {"random 300", random_symmetric(300, 3)},
               {"clustered", with_spectrum(clustered, 4)},
               {"widely scaled", with_spectrum(scaled, 5)},
               {"entries near overflow", Mat(random_symmetric(30, 8) * 1e300)},
               {"order 1", Mat::Constant(1, 1, -2.5)},
               {"order 2", random_symmetric(2, 6)},
               {"diagonal", Mat(Vec::LinSpaced(40, 3.0, -1.0).asDiagonal())}};
  for (const auto& c : cases) {
    // Eigen returns the eigenvalues in ascending order, so the result is compared entry by entry,
    // to 1e-12 of the largest magnitude.
    const Vec want = Eigen::SelfAdjointEigenSolver<Mat>(c.g, Eigen::EigenvaluesOnly).eigenvalues();
    const std::optional<Vec> got = in_arena(1, [&] { return symmetric_eigenvalues_parallel(Mat(c.g)); });
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), want.size()) << c.name;
    const double tol = 1e-12 * want.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], tol) << c.name << " " << i;
    // Only the lower triangle is read.
    Mat lower = c.g;
    // Filling the strict upper triangle with 7 would change the results if it were read; on 2 and
    // 8 threads they must equal the 1-thread bits.
    lower.triangularView<Eigen::StrictlyUpper>().setConstant(7.0);
    for (int threads : {2, 8})
      EXPECT_TRUE(testing::same_bits(
          *in_arena(threads, [&] { return symmetric_eigenvalues_parallel(Mat(lower)); }), *got))
          << c.name << " on " << threads << " threads";
  }
  // The same bits on every platform: a matrix made by exact arithmetic alone,
  // its eigenvalues' digest recorded on x86-64 (the cross runs compare with it).
  Mat plain(300, 300);
  for (Eigen::Index j = 0; j < 300; ++j)
    for (Eigen::Index i = 0; i < 300; ++i)
      plain(i, j) = double((i * 7 + j * 7 + (i * j) % 23) % 31) / 16.0 - 1.0 + (i == j ? 3.0 : 0.0);
  const std::optional<Vec> plain_values = symmetric_eigenvalues_parallel(Mat(plain));
  ASSERT_TRUE(plain_values);
  std::uint64_t digest = 14695981039346656037ull;
  for (Eigen::Index i = 0; i < plain_values->size(); ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &(*plain_values)[i], sizeof bits);
    // Each eigenvalue's bytes, low byte first, are xored in and multiplied through, so a change to
    // any bit of any eigenvalue changes the digest.
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((bits >> (8 * b)) & 0xff)) * 1099511628211ull;
  }
  EXPECT_EQ(digest, 0x99b6ca77e5122b24ull) << std::hex << digest;
  // Large orders against known spectra, on the pool: the second difference
  // matrix (already tridiagonal; eigenvalues 2 - 2 cos(k pi / (n + 1))), and
  // eigenvalues of multiplicity 500 and 300 beside a spread of 200.
  const Eigen::Index big = 1000;
  Mat second = Mat::Zero(big, big);
  Vec known(big), blocks(big);
  for (Eigen::Index i = 0; i < big; ++i) {
    second(i, i) = 2.0;
    if (i + 1 < big) second(i + 1, i) = second(i, i + 1) = -1.0;
    known[i] = 2.0 - 2.0 * std::cos(std::acos(-1.0) * double(i + 1) / double(big + 1));
    // blocks holds 300 values of -1, 500 of 1, then 200 rising from 1.02 to 5, already in
    // ascending order.
    blocks[i] = i < 300 ? -1.0 : i < 800 ? 1.0 : 1.0 + double(i - 799) / 50.0;
  }
  std::sort(known.begin(), known.end());
  const std::optional<Vec> second_values = symmetric_eigenvalues_parallel(Mat(second));
  ASSERT_TRUE(second_values);
  // The bound is 8e-16 times 4, the upper limit of the second difference matrix's eigenvalues.
  EXPECT_LT((*second_values - known).cwiseAbs().maxCoeff(), 8e-16 * 4.0);
  const std::optional<Vec> block_values = symmetric_eigenvalues_parallel(with_spectrum(blocks, 9));
  ASSERT_TRUE(block_values);
  EXPECT_LT((*block_values - blocks).cwiseAbs().maxCoeff(), 1e-12 * 5.0);
  Mat bad = random_symmetric(10, 7);
  // One NaN in the lower triangle makes the result empty rather than throwing, while a non-square
  // matrix throws Panic.
  bad(6, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(symmetric_eigenvalues_parallel(std::move(bad)));
  EXPECT_THROW(symmetric_eigenvalues_parallel(Mat(2, 3)), Panic);
}

}  // namespace
}  // namespace vexlor::core
