// Holdout correlations of many splits from shared passes over X: agreement with the refit
// of each split, the same bits for every grouping and thread count, and what is refused.

#include "signal_test/split_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

using testing::same_bits;

enum class Shape { Plain, Offsets, FarResponse, HeavyTails, ConstantColumn, Wide };

struct Data {
  std::size_t n, p;
  std::vector<double> x;  // row-major
  Mat r;                  // n x 1, the response prescaled
  MatView xv() const { return MatView::row_major(x.data(), n, p); }
  VecView rv() const { return VecView::contiguous(r.data(), n); }
};

Data data(std::size_t n, std::size_t p, Shape shape, double signal, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  std::student_t_distribution<double> t(2.0);
  Data d{n, p, std::vector<double>(n * p), Mat(static_cast<Eigen::Index>(n), 1)};
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      double v = shape == Shape::HeavyTails ? t(gen) : z(gen);
      if (shape == Shape::Offsets) v = v * (0.1 + j) + 4e3 * (1.0 + j);
      if (shape == Shape::ConstantColumn && j == 1) v = 2.5;
      d.x[i * p + j] = v;
    }
    y[i] = signal * d.x[i * p] + z(gen) +
           (shape == Shape::Offsets ? 1e9 : shape == Shape::FarResponse ? 1e14 : 0.0);
  }
  const double scale = response_prescale(VecView::contiguous(y.data(), n));
  for (std::size_t i = 0; i < n; ++i) d.r(static_cast<Eigen::Index>(i), 0) = y[i] * scale;
  return d;
}

std::vector<RowSplit> splits_of(std::size_t n, std::size_t count, std::uint64_t seed) {
  ChaCha8Stream s = stream_from_u64(seed);
  return *make_splits(n, 1, count, s);
}

TEST(SplitK1Batched, CertifiedSplitsAgreeWithTheirRefit) {
  struct Case {
    std::size_t n, p;
    Shape shape;
    double signal;
    bool all_certified;  // an ordinary design: no split should need the refit
  };
  const Case cases[] = {
      {200, 10, Shape::Plain, 0.05, true},       {200, 10, Shape::Plain, 0.8, true},
      {300, 40, Shape::Offsets, 0.3, false},     {300, 40, Shape::HeavyTails, 0.1, false},
      {40, 5, Shape::FarResponse, 0.4, false},
      {120, 20, Shape::ConstantColumn, 0.3, true}, {60, 300, Shape::Wide, 0.3, true},
      {9, 3, Shape::Plain, 0.5, false},
  };
  for (const Case& c : cases) {
    const Data d = data(c.n, c.p, c.shape, c.signal, static_cast<unsigned>(c.n + c.p));
    const auto splits = splits_of(c.n, 12, 5);
    const auto table = split_k1_batched(d.xv(), d.rv(), splits);
    ASSERT_TRUE(table.has_value()) << c.n << "x" << c.p;
    std::size_t certified = 0;
    for (std::size_t s = 0; s < splits.size(); ++s) {
      const auto& slot = (*table)[s][0];
      if (!slot) continue;
      ++certified;
      const double refit = split_holdout_score(d.xv(), ResponseAccessor::column(d.r, 0), 1,
                                               splits[s], std::nullopt, std::nullopt);
      EXPECT_NEAR(*slot, refit, 1e-9) << c.n << "x" << c.p << " split " << s;
    }
    if (c.all_certified) {
      EXPECT_EQ(certified, splits.size()) << c.n << "x" << c.p;
    }
  }
}

TEST(SplitK1Batched, SameBitsForEveryLayoutGroupingAndThreadCount) {
  // Enough rows for the passes to run in several parts.
  const Data d = data(2100, 24, Shape::Plain, 0.2, 3);
  const auto splits = splits_of(d.n, 9, 2);
  const auto base = *split_k1_batched(d.xv(), d.rv(), splits);
  Mat col_major(static_cast<Eigen::Index>(d.n), static_cast<Eigen::Index>(d.p));
  for (std::size_t i = 0; i < d.n; ++i)
    for (std::size_t j = 0; j < d.p; ++j)
      col_major(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = d.x[i * d.p + j];
  const auto same = [&](const auto& t, const std::string& what) {
    for (std::size_t s = 0; s < splits.size(); ++s) {
      ASSERT_TRUE(base[s][0].has_value());
      ASSERT_TRUE(t[s][0].has_value()) << what;
      EXPECT_TRUE(same_bits(*t[s][0], *base[s][0])) << what << " split " << s;
    }
  };
  same(*split_k1_batched(MatView::of(col_major), d.rv(), splits), "column-major");
  for (const char* budget : {"0", "100K"}) {
    testing::ScopedBudget b(budget);
    for (int threads : {1, 3}) {
      same(*testing::in_arena(threads, [&] { return split_k1_batched(d.xv(), d.rv(), splits); }),
           std::string("budget ") + budget + " threads " + std::to_string(threads));
    }
  }
}

TEST(SplitK1Batched, ConstantResponsesScoreZeroAndUnservableDesignsAreRefused) {
  Data d = data(80, 6, Shape::Plain, 0.3, 9);
  const auto splits = splits_of(d.n, 4, 1);
  // A constant response scores 0 in every split, as its refit does.
  Data flat = d;
  flat.r.setConstant(0.75);
  const auto zeros = split_k1_batched(flat.xv(), flat.rv(), splits);
  ASSERT_TRUE(zeros.has_value());
  for (const auto& row : *zeros) EXPECT_EQ(row[0], 0.0);

  // A column constant over one split's training rows: that split waits for the refit.
  Data part = d;
  for (std::uint64_t i : splits[0].first) part.x[i * part.p + 2] = 1.0;
  const auto t = *split_k1_batched(part.xv(), part.rv(), splits);
  EXPECT_FALSE(t[0][0].has_value());

  // A column whose mean is 2^20 times its scale: the shared standardisation would cost the
  // column most of its digits, so the batched route declines.
  Data far = d;
  for (std::size_t i = 0; i < far.n; ++i) far.x[i * far.p + 3] += 0x1p20;
  EXPECT_FALSE(split_k1_batched(far.xv(), far.rv(), splits).has_value());
}

}  // namespace
}  // namespace vexlor::core
