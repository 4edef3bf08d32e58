// The dual evaluation of the two-block split_exact statistic against the direct one on
// fixed splits and permutations, dense and Y-sparse, and the cases it must defer or
// settle at 0.

#include "dual_route/pls3_dual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "pls3_signal_test/pls3_split_stats.hpp"
#include "pls3_test_data.hpp"
#include "test_util.hpp"
#include "vexlor/core/pls3_confirmatory.hpp"

namespace vexlor::core {
namespace {

using testing::Blocks;
using testing::fixed_splits;
using testing::two_blocks;

PermutationTable permutations(std::uint64_t n_perm, std::uint64_t n, std::uint64_t seed) {
  ChaCha8Stream stream = stream_from_u64(seed);
  return pls3_seed_generators(draw_sub_seeds(stream, n_perm), n);
}

std::vector<std::uint64_t> all_columns(const PermutationTable& perms) {
  std::vector<std::uint64_t> cols;
  for (std::uint64_t b = 0; b <= perms.rows(); ++b) cols.push_back(b);
  return cols;
}

struct Branch {
  const char* name;
  std::optional<std::uint64_t> keep_y;
  double tol;
};

// Every certified column equals the direct Fisher z to rounding, most columns certify, and
// the driver's means equal the direct driver's.
TEST(Pls3Dual, CertifiedColumnsEqualTheDirectEvaluation) {
  const Blocks b = two_blocks(40, 300, 4, 31, 2.0);
  const auto splits = fixed_splits(40, 20, 3, 6);
  const PermutationTable perms = permutations(24, 40, 12);
  const std::vector<std::uint64_t> cols = all_columns(perms);
  // Rounding-level agreement in the sparse branch needs the Y scores of the final iterate,
  // as the direct fit has them: the previous iterate is only within tol of it.
  for (const Branch& br : {Branch{"dense", std::nullopt, 1e-8},
                           Branch{"dense, keep_y = q", 4, 1e-8},
                           Branch{"sparse, keep_y = q - 1", 3, 1e-8},
                           Branch{"sparse, keep_y = q - 1, tol 1e-11", 3, 1e-11},
                           Branch{"sparse, keep_y = 1", 1, 1e-8}}) {
    SCOPED_TRACE(br.name);
    const Pls3DualInputs in{b.xv(), b.yv(), perms, br.keep_y, 500, br.tol};
    const Pls3SplitOpts direct_opts{std::nullopt, br.keep_y, 500, br.tol};
    std::size_t certified = 0;
    for (const RowSplit& split : splits) {
      const auto row = pls3_dual_split_row(in, split);
      const auto direct =
          pls3_split_columns_direct(b.xv(), b.yv(), split, perms, cols, direct_opts);
      ASSERT_EQ(row.size(), cols.size());
      for (std::size_t c = 0; c < cols.size(); ++c) {
        if (!row[c]) continue;
        ++certified;
        EXPECT_NEAR(*row[c], direct[c], 1e-13) << "column " << c;
      }
    }
    EXPECT_GE(certified, cols.size() * splits.size() * 3 / 4);
    const Vec dual = pls3_split_exact_dual(b.xv(), b.yv(), splits, perms, br.keep_y, 500, br.tol);
    const Vec direct = pls3_split_exact_direct(b.xv(), b.yv(), splits, perms, direct_opts);
    ASSERT_EQ(dual.size(), direct.size());
    for (Eigen::Index c = 0; c < dual.size(); ++c) EXPECT_NEAR(dual[c], direct[c], 1e-13);
  }
}

// A split whose held-out X block is not finite: its kernels are not finite, every column
// is deferred, and the direct refill gives 0 for all of them.
TEST(Pls3Dual, NonFiniteKernelsDeferTheWholeRow) {
  Blocks b = two_blocks(20, 6, 2, 8);
  const RowSplit split = fixed_splits(20, 10, 1, 4)[0];
  for (std::uint64_t r : split.first) b.x[r * 6 + 1] = 1e308;
  for (std::uint64_t r : split.rest) b.x[r * 6 + 1] = -1e308;
  const PermutationTable perms = permutations(3, 20, 1);
  const Pls3DualInputs in{b.xv(), b.yv(), perms, std::nullopt, 100, 1e-8};
  for (const auto& v : pls3_dual_split_row(in, split)) EXPECT_FALSE(v.has_value());
  const Vec means = pls3_split_exact_dual(
      b.xv(), b.yv(), std::vector<RowSplit>{split}, perms, std::nullopt, 100, 1e-8);
  EXPECT_EQ(means, Vec::Zero(4));
}

// Columns settled at 0 rather than deferred: a constant training response block (S = 0, so
// every bound holds with equality) and a held-out response block that standardises to a
// non-finite value.
TEST(Pls3Dual, DegenerateResponsesGiveZero) {
  const Blocks base = two_blocks(16, 5, 2, 2);
  const RowSplit split = fixed_splits(16, 8, 1, 3)[0];
  const PermutationTable none(0, 16);
  const Pls3SplitKernel ker = pls3_split_kernel(base.xv(), 2, split);

  Blocks constant = base;
  for (std::uint64_t r : split.first) constant.y[r] = constant.y[16 + r] = 4.0;
  const Pls3DualInputs in_c{constant.xv(), constant.yv(), none, std::nullopt, 100, 1e-8};
  EXPECT_EQ(pls3_dual_column(in_c, split, ker, 0), std::optional<double>(0.0));

  Blocks overflow = base;
  for (std::uint64_t r : split.first) overflow.y[r] = 1e308;
  for (std::uint64_t r : split.rest) overflow.y[r] = -1e308;
  const Pls3DualInputs in_o{overflow.xv(), overflow.yv(), none, std::nullopt, 100, 1e-8};
  EXPECT_EQ(pls3_dual_column(in_o, split, ker, 0), std::optional<double>(0.0));
}

// Two training responses orthogonal with equal spread and an identity kernel give
// S = 4 I: the dense branch takes an eigenvector, the sparse branch cannot decide its
// direction and defers.
TEST(Pls3Dual, TiedLeadingEigenvaluesDeferTheSparseBranch) {
  const double y[2][7] = {{1, -1, 1, -1, 0.5, 2, -1}, {1, 1, -1, -1, 3, -2, 0}};
  std::vector<double> yc(y[0], y[0] + 7);
  yc.insert(yc.end(), y[1], y[1] + 7);
  const std::vector<double> x(7 * 4, 1.0);  // not read: the kernel is given
  const RowSplit split{{0, 1, 2, 3}, {4, 5, 6}};
  Pls3SplitKernel ker;
  ker.kernel = Mat::Identity(4, 4);
  ker.cross_kernel = Mat::Ones(3, 4);
  ker.x_norm = 2.0;
  ker.err_s = (14.0 * 0x1p-52) * 4.0;
  const PermutationTable none(0, 7);
  const Pls3DualInputs sparse{
      MatView::row_major(x.data(), 7, 4), MatView::col_major(yc.data(), 7, 2), none, 1, 100, 1e-8};
  EXPECT_FALSE(pls3_dual_column(sparse, split, ker, 0).has_value());
  Pls3DualInputs dense = sparse;
  dense.keep_y = std::nullopt;
  EXPECT_TRUE(pls3_dual_column(dense, split, ker, 0).has_value());
}

TEST(Pls3Dual, SupportGapRatio) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Mat s(3, 3);
  s << 3, 0, 0, 0, 1, 0, 0, 0, 2;
  struct Case {
    std::vector<double> v;
    double expected;
  };
  const Case cases[] = {
      {{0, 0, 1}, 0.0},              // one index in the support
      {{1, 1, 0}, 3.0 / (3 - 1)},    // S on {0, 1}: eigenvalues 1 and 3
      {{nan, 0, 1}, 3.0 / (3 - 2)},  // a NaN entry counts as support
      {{1, 1, 1}, 3.0 / (3 - 2)},
  };
  for (const Case& c : cases) {
    const Vec v = Eigen::Map<const Vec>(c.v.data(), 3);
    EXPECT_EQ(support_gap_ratio(MatView::of(s), VecView::of(v)), c.expected);
  }
  const Mat negative = -s;
  const Vec all = Vec::Ones(3);
  EXPECT_EQ(support_gap_ratio(MatView::of(negative), VecView::of(all)), inf);
}

}  // namespace
}  // namespace vexlor::core
