// The raw_perm route: the choice of path, every path against the scikit-learn / NumPy
// reference on given folds and columns, the paths against each other, the pooling rules,
// and the route's draws.

#include "vexlor/core/raw_perm.hpp"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fit_test_util.hpp"
#include "split_reference.hpp"
#include "test_util.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::random_matrix;
using testing::random_response;
using testing::same_bits;
using Mode = RawPermMode;

constexpr Mode kAllModes[] = {Mode::Dual, Mode::Explicit, Mode::MultiK, Mode::Gram};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* name_of(Mode m) {
  switch (m) {
    case Mode::Dual:
      return "dual";
    case Mode::Explicit:
      return "explicit";
    case Mode::MultiK:
      return "multi-k";
    case Mode::Gram:
      return "Gram";
  }
  return "?";
}

// The paths that can evaluate a problem: the dual path fits one dense, unweighted
// component, the multi-k fit dense, unweighted components.
std::vector<Mode> modes_for(std::uint64_t k, bool keep, bool weighted) {
  std::vector<Mode> out{Mode::Explicit, Mode::Gram};
  if (!keep && !weighted) out.push_back(Mode::MultiK);
  if (k == 1 && !keep && !weighted) out.push_back(Mode::Dual);
  return out;
}

TEST(ChooseRawPermMode, FollowsTheCostRules) {
  const std::optional<std::uint64_t> none;
  struct Case {
    std::uint64_t n, p, n_folds, n_perm, k;
    std::optional<std::uint64_t> keep;
    bool weighted;
    Mode want;
  } cases[] = {
      // n_tr_max = 80, C = 1000: 1000 x 1000 > 2000 x 80.
      {100, 1000, 5, 999, 1, none, false, Mode::Dual},
      // Weights rule out both kernel paths; 2 x 1000 x 80 is not above (1300 + 26.4) x 1000.
      {100, 1000, 5, 999, 1, none, true, Mode::Explicit},
      {100, 1000, 5, 999, 1, 3, false, Mode::Explicit},
      // h = 2000: 2000 x 500 > 2500 x 80.
      {100, 500, 5, 999, 2, none, false, Mode::MultiK},
      {100, 500, 5, 999, 2, none, true, Mode::Explicit},
      // Too few training rows for two components in some fold.
      {5, 500, 2, 999, 2, none, false, Mode::Explicit},
      // n_tr_max = 4000 is still a kernel size, 4005 is not (and p > 4000 refits explicitly).
      {5000, 10000, 5, 9999, 1, none, false, Mode::Dual},
      {5006, 10000, 5, 9999, 1, none, false, Mode::Explicit},
      // The Gram form pays from (2k + 1) C n_tr p = 1e8 on: 1.12e8 here, 5.6e7 with half the
      // columns.
      {1000, 100, 5, 199, 3, none, false, Mode::Gram},
      {1000, 100, 5, 99, 3, none, false, Mode::Explicit},
      {1000, 100, 5, 299, 2, none, true, Mode::Gram},
      {1000, 100, 5, 299, 2, 50, false, Mode::Gram},
      // Explicit beyond the Gram form's limits.
      {1000, 100, 5, 199, 4, none, false, Mode::Explicit},
      {20000, 5, 5, 9999, 3, none, false, Mode::Explicit},
      {1000, 4001, 5, 9999, 2, none, true, Mode::Explicit},
      {1000, 100, 5, 299, 2, 0, false, Mode::Explicit},
      {1000, 100, 5, 299, 2, 101, false, Mode::Explicit},
      {1000, 100, 5, 299, 101, none, false, Mode::Explicit},
      // Few columns: the Gram matrix costs more than it saves.
      {1000, 100, 5, 1, 2, none, true, Mode::Explicit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_raw_perm_mode(c.n, c.p, c.n_folds, c.n_perm, c.k, c.keep, c.weighted), c.want)
        << "n=" << c.n << " p=" << c.p << " n_perm=" << c.n_perm << " k=" << c.k
        << " weighted=" << c.weighted;
  }
  // A count of permutations at the top of the range saturates instead of wrapping.
  EXPECT_EQ(choose_raw_perm_mode(100, 1000, 5, UINT64_MAX, 1, none, false), Mode::Dual);
}

// A case of raw_perm_reference.txt with its folds, columns and weights ready to use.
struct RefCase {
  testing::ReferenceCase c;
  std::uint64_t n, p, k, v, cols;
  std::optional<std::uint64_t> keep;
  std::vector<double> x;  // row-major
  FoldRows folds;
  Mat columns;
  std::optional<Vec> w;  // unit mean

  explicit RefCase(testing::ReferenceCase rc) : c(std::move(rc)) {
    n = c.counts[0], p = c.counts[1], k = c.counts[2], v = c.counts[4], cols = c.counts[5];
    if (c.counts[3] != 0) keep = c.counts[3];
    x = c.fields.at("X");
    std::size_t at = 0;
    for (double size : c.fields.at("fold_sizes")) {
      std::vector<std::uint64_t> fold;
      for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i)
        fold.push_back(static_cast<std::uint64_t>(c.fields.at("fold_rows")[at++]));
      folds.push_back(std::move(fold));
    }
    const auto& col = c.fields.at("columns");
    columns = Eigen::Map<const Mat>(
        col.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(cols));
    if (c.counts[6] != 0) {
      const Vec raw = Eigen::Map<const Vec>(c.fields.at("w").data(), static_cast<Eigen::Index>(n));
      w = prepare_weights(VecView::of(raw), n)->weights;
    }
  }
  MatView x_view() const { return MatView::row_major(x.data(), n, p); }
  std::vector<FoldSlotRow> table(Mode mode) const {
    return raw_perm_fold_table(mode,
                               x_view(),
                               ResponseColumns::of_table(MatView::of(columns)),
                               folds,
                               k,
                               keep,
                               view_of(w));
  }
};

std::vector<RefCase> reference_cases() {
  std::vector<RefCase> out;
  for (auto& c : testing::reference_cases("raw_perm_reference.txt", {"case"}, "case"))
    out.emplace_back(std::move(c));
  return out;
}

bool near(double got, double want, double rel) {
  return got == want || std::fabs(got - want) <= rel * std::max(1.0, std::fabs(want));
}

TEST(RawPermFoldTable, EveryPathMatchesTheReferenceSumsStatisticsAndPValues) {
  const auto cases = reference_cases();
  ASSERT_EQ(cases.size(), 8u);
  for (const RefCase& rc : cases) {
    const auto& sums = rc.c.fields.at("sums");
    const auto& stat = rc.c.fields.at("stat");
    const std::vector<FoldSlotRow> explicit_rows = rc.table(Mode::Explicit);
    for (Mode mode : modes_for(rc.k, rc.keep.has_value(), rc.w.has_value())) {
      SCOPED_TRACE(rc.c.name + " on the " + name_of(mode) + " path");
      const std::vector<FoldSlotRow> rows = rc.table(mode);
      ASSERT_EQ(rows.size(), rc.v);
      std::size_t differ = 0;
      for (std::size_t f = 0; f < rc.v; ++f) {
        ASSERT_EQ(rows[f].size(), rc.cols);
        for (std::size_t b = 0; b < rc.cols; ++b) {
          ASSERT_TRUE(rows[f][b].is_value()) << "fold " << f << " column " << b;
          const FoldSums got = rows[f][b].value();
          const std::size_t at = 2 * (f * rc.cols + b);
          EXPECT_TRUE(near(got.sse, sums[at], 1e-9)) << got.sse << " vs " << sums[at];
          EXPECT_TRUE(near(got.sst, sums[at + 1], 1e-9)) << got.sst << " vs " << sums[at + 1];
          const FoldSums ex = explicit_rows[f][b].value();
          if (!same_bits(got.sse, ex.sse) || !same_bits(got.sst, ex.sst)) ++differ;
        }
      }
      // A fast path answers pairs itself (with other rounding than the explicit refit)
      // rather than deferring all of them.
      if (mode != Mode::Explicit) {
        EXPECT_GT(differ, 0u);
      }
      const auto pooled = pool_raw_perm_table(rows, rc.cols - 1);
      ASSERT_TRUE(pooled);
      EXPECT_TRUE(near(pooled->statistic, stat[0], 1e-9)) << pooled->statistic << " vs " << stat[0];
      EXPECT_EQ(pooled->pvalue, rc.c.fields.at("pvalue")[0]);
      EXPECT_FALSE(pooled->rho_hat);
    }
  }
}

// A problem on explicit columns, for the pooling rules and the failure paths.
struct Problem {
  Mat x;
  Mat columns;
  FoldRows folds;
  std::uint64_t k = 1;

  Problem(std::size_t n, std::size_t p, std::size_t n_cols, std::uint64_t seed)
      : x(random_matrix(n, p, seed)) {
    const Vec y = random_response(x, seed + 1);
    ChaCha8Stream stream = stream_from_u64(seed);
    std::vector<std::uint64_t> order = random_permutation(n, stream);
    folds = split_into_folds(order, 4);
    const std::vector<std::uint64_t> seeds = draw_sub_seeds(stream, n_cols - 1);
    columns = perm_response_table(ResponseColumns::permuted(VecView::of(y), seeds));
  }
  std::vector<FoldSlotRow> table(Mode mode) const {
    return raw_perm_fold_table(mode,
                               MatView::of(x),
                               ResponseColumns::of_table(MatView::of(columns)),
                               folds,
                               k,
                               std::nullopt,
                               std::nullopt);
  }
  Result<RouteResult> pooled(Mode mode) const {
    return pool_raw_perm_table(table(mode), static_cast<std::uint64_t>(columns.cols()) - 1);
  }
};

TEST(RawPermPooling, FailedPermutationsCountAsExceedancesUpToHalf) {
  // n_perm = 1 with its one column failing: 2 x 1 > 1.
  Problem one(30, 6, 2, 3);
  one.columns(0, 1) = kNaN;
  // n_perm = 4 with two failing: 4 >= 4 passes, and both count as at least the observed.
  Problem four(30, 6, 5, 4);
  four.columns(2, 1) = kNaN;
  four.columns(7, 3) = kNaN;
  for (Mode mode : kAllModes) {
    SCOPED_TRACE(name_of(mode));
    const auto r1 = one.pooled(mode);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().code(), "perm_null_degenerate");
    EXPECT_EQ(r1.error().message(),
              "permutation null degenerate: 1/1 null fits failed (NaN). The p-value would be "
              "dominated by the conservative NaN-as-exceedance rule rather than the data. Likely "
              "causes: `k` too large for `n`, or a pathological weight vector. Lower `k` or check "
              "the inputs.");
    const auto r4 = four.pooled(mode);
    ASSERT_TRUE(r4);
    EXPECT_GE(r4->pvalue, 3.0 / 5.0);
    EXPECT_TRUE(std::isfinite(r4->statistic));
  }
}

TEST(RawPermPooling, NoHeldOutSpreadGivesZeroNotNaN) {
  // A column without held-out spread in any fold has R² 0 whatever its errors, also when
  // a spread is NaN.
  const FoldSlotRow row{
      FoldSlot::value({1.0, 2.0}), FoldSlot::value({3.0, 0.0}), FoldSlot::value({3.0, kNaN})};
  const std::vector<FoldSlotRow> rows{row, row};
  const auto r = pool_raw_perm_table(rows, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statistic, 0.5);
  EXPECT_EQ(r->pvalue, 1.0 / 3.0);

  // A constant column: every path answers sse = sst = 0 in every fold.
  Problem p(24, 5, 3, 5);
  p.columns.col(2).setConstant(3.5);
  for (Mode mode : kAllModes) {
    SCOPED_TRACE(name_of(mode));
    const auto table = p.table(mode);
    for (const auto& fold : table) EXPECT_EQ(fold[2].value(), (FoldSums{0.0, 0.0}));
    ASSERT_TRUE(pool_raw_perm_table(table, 2));
  }
}

TEST(RawPermPooling, ANonFiniteObservedStatisticGivesPOne) {
  FoldSlotRow row(4, FoldSlot::value({1.0, 2.0}));
  row[0] = FoldSlot::value({kNaN, 2.0});
  const std::vector<FoldSlotRow> rows{row, row};
  const auto r = pool_raw_perm_table(rows, 3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->statistic));
  EXPECT_EQ(r->pvalue, 1.0);
}

TEST(RawPermPooling, ReturnsTheFirstFoldOrObservedColumnError) {
  const FoldSlotRow good(3, FoldSlot::value({1.0, 2.0}));
  FoldSlotRow observed_fails = good;
  observed_fails[0] = FoldSlot::error(CoreError::KExceedsMax{3, 2});
  const FoldSlotRow fold_fails{FoldSlot::error(CoreError::NonFiniteInput{})};
  const std::vector<FoldSlotRow> rows{good, observed_fails, fold_fails};
  const auto r = pool_raw_perm_table(rows, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "k_exceeds_max");
  const std::vector<FoldSlotRow> fold_first{good, fold_fails, observed_fails};
  EXPECT_EQ(pool_raw_perm_table(fold_first, 2).error().code(), "non_finite_input");
}

TEST(RawPermFoldTable, AColumnHasItsBitsWhateverColumnsShareItsChunk) {
  // Columns 0 to 4 of a table of 21 (two chunks, the second short) and of the table cut to
  // those five (one short chunk): every path gives them the same bits.
  Problem wide(40, 60, 21, 12);
  Problem cut = wide;
  cut.columns = wide.columns.leftCols(5);
  for (Mode mode : kAllModes) {
    SCOPED_TRACE(name_of(mode));
    const auto all = wide.table(mode), few = cut.table(mode);
    for (std::size_t f = 0; f < all.size(); ++f)
      for (std::size_t b = 0; b < 5; ++b) {
        const FoldSums x = all[f][b].value(), y = few[f][b].value();
        EXPECT_TRUE(same_bits(x.sse, y.sse) && same_bits(x.sst, y.sst)) << f << ", " << b;
      }
  }
}

TEST(RawPermFoldTable, PathsAgreeOnColumnsOfExtremeScaleAndOffset) {
  // Products of the raw values of such a column overflow, underflow or cancel; those of
  // the standardised blocks, on which every path is built, do not.
  const std::vector<std::pair<const char*, std::function<void(Mat&)>>> columns{
      {"huge", [](Mat& x) { x.col(0) *= 1e200; }},
      {"tiny", [](Mat& x) { x.col(1) *= 1e-200; }},
      {"offset", [](Mat& x) { x.col(2).array() += 1e6; }},
      {"huge offset", [](Mat& x) { x.col(3).array() = x.col(3).array() * 1e150 - 3e160; }},
      // Held out, the row predicts an infinite error on every path.
      {"one huge row",
       [](Mat& x) {
         x.col(4) *= 1e-10;
         x(5, 4) = 1e160;
       }},
  };
  for (const auto& [name, change] : columns) {
    Problem p(40, 6, 6, 13);
    change(p.x);
    const auto want = p.table(Mode::Explicit);
    for (Mode mode : kAllModes) {
      SCOPED_TRACE(std::string(name) + " column, " + name_of(mode) + " path");
      const auto got = p.table(mode);
      for (std::size_t f = 0; f < got.size(); ++f)
        for (std::size_t b = 0; b < got[f].size(); ++b) {
          const FoldSums g = got[f][b].value(), w = want[f][b].value();
          EXPECT_TRUE(near(g.sse, w.sse, 1e-9) && near(g.sst, w.sst, 1e-9)) << f << ", " << b;
        }
    }
  }
}

TEST(RawPermFoldTable, AnObservedColumnThatCannotBeFittedFailsTheRoute) {
  Problem p(30, 6, 3, 6);
  p.columns(4, 0) = kNaN;
  for (Mode mode : kAllModes) {
    const auto r = p.pooled(mode);
    ASSERT_FALSE(r) << name_of(mode);
    EXPECT_EQ(r.error().code(), "non_finite_input") << name_of(mode);
  }
}

TEST(RawPermFoldTable, AFoldWhoseStandardisedRowsOverflowFailsAsAWhole) {
  // Column 0 spreads over about 1e-299 on every training part but one row holds 1e10:
  // held out, that row standardises to infinity.
  Problem p(28, 4, 3, 7);
  for (Eigen::Index i = 0; i < p.x.rows(); ++i) p.x(i, 0) = 1e-300 * double(i + 1);
  const std::uint64_t row = p.folds[2].front();
  p.x(static_cast<Eigen::Index>(row), 0) = 1e10;
  for (Mode mode : kAllModes) {
    SCOPED_TRACE(name_of(mode));
    const auto rows = p.table(mode);
    for (std::size_t f = 0; f < rows.size(); ++f) {
      if (f == 2) {
        ASSERT_EQ(rows[f].size(), 1u);
        EXPECT_EQ(rows[f][0].error().code(), "non_finite_input");
      } else {
        EXPECT_EQ(rows[f].size(), 3u);
      }
    }
    EXPECT_EQ(pool_raw_perm_table(rows, 2).error().code(), "non_finite_input");
  }
}

TEST(DualPermFoldSums, AConstantTrainingResponsePredictsZeros) {
  // Column 1 is 0 on every row but the held-out rows of fold 0: there, the training
  // response standardises to zeros (mean 0, fallback scale 1) and sse is the sum of the
  // squared held-out values.
  Problem p(26, 40, 2, 8);
  p.columns.col(1).setZero();
  double want = 0.0;
  for (std::size_t i = 0; i < p.folds[0].size(); ++i) {
    const double v = double(i) + 0.5;
    p.columns(static_cast<Eigen::Index>(p.folds[0][i]), 1) = v;
    want += v * v;
  }
  const auto rows = p.table(Mode::Dual);
  EXPECT_DOUBLE_EQ(rows[0][1].value().sse, want);
  EXPECT_EQ(rows[0][1].value(), p.table(Mode::Explicit)[0][1].value());
}

TEST(DualPermFoldSums, AColumnTheKernelsCannotResolveIsRefittedExplicitly) {
  // On the training rows of fold 0, column 1 is the residual of a random vector regressed
  // on X and a constant: X' ys vanishes up to rounding, the kernel quadratic forms sink
  // below their bounds, and the second pass refits the column (no component, zero
  // predictions) exactly as the explicit path does.
  Problem p(30, 3, 2, 10);
  const std::vector<std::uint64_t> train = fold_training_rows(p.folds, 0);
  Mat a(static_cast<Eigen::Index>(train.size()), 4);
  const Vec noise = random_response(random_matrix(train.size(), 3, 11), 12);
  for (std::size_t i = 0; i < train.size(); ++i) {
    a(static_cast<Eigen::Index>(i), 0) = 1.0;
    a.row(static_cast<Eigen::Index>(i)).tail(3) = p.x.row(static_cast<Eigen::Index>(train[i]));
  }
  const Vec resid = noise - a * a.colPivHouseholderQr().solve(noise);
  for (std::size_t i = 0; i < train.size(); ++i)
    p.columns(static_cast<Eigen::Index>(train[i]), 1) = resid[static_cast<Eigen::Index>(i)];
  const FoldResponses r = raw_perm_fold_responses(
      VecView::of(Vec(p.columns.col(1))), RowSplit{train, p.folds[0]}, std::nullopt);
  const FoldSums dual = p.table(Mode::Dual)[0][1].value();
  EXPECT_EQ(dual, p.table(Mode::Explicit)[0][1].value());
  EXPECT_DOUBLE_EQ(dual.sse, r.y_test.squaredNorm());
}

TEST(MultiKFoldErrors, MatchesTheExplicitFitOrDefers) {
  const Mat x = random_matrix(20, 30, 9);
  const Vec y = random_response(x, 10);
  RowSplit split;
  for (std::uint64_t i = 0; i < 20; ++i) (i % 4 == 1 ? split.rest : split.first).push_back(i);
  const Standardized xs =
      standardize_rows_weighted(MatView::of(x), split.first, std::nullopt, std::nullopt);
  const Mat xt = standardize_rows(
      MatView::of(x), split.rest, VecView::of(xs.mean), VecView::of(xs.scale), std::nullopt);
  const MultiKFoldState state =
      multi_k_fold_state(MatView::of(xs.xs), MatView::of(xt), Par::Sequential);
  for (std::uint64_t k : {1, 2, 3}) {
    const auto sums = multi_k_fold_errors(split, state, VecView::of(y), k);
    ASSERT_TRUE(sums) << "k = " << k;
    const FoldResponses r = raw_perm_fold_responses(VecView::of(y), split, std::nullopt);
    const Vec coef = pls1_nipals_x(MatView::of(xs.xs),
                                   VecView::of(r.ys),
                                   k,
                                   std::nullopt,
                                   true,
                                   stable_norm(MatView::of(xs.xs)))
                         .coef;
    const Vec pred = xt * coef;
    const FoldSums want = held_out_sums(VecView::of(pred), VecView::of(r.y_test));
    EXPECT_TRUE(near(sums->sse, want.sse, 1e-10) && near(sums->sst, want.sst, 1e-10))
        << "k = " << k;
  }
  // A constant response predicts zeros; k >= n_tr cannot be fitted in dual form.
  const Vec flat = Vec::Constant(20, 2.0);
  EXPECT_EQ(*multi_k_fold_errors(split, state, VecView::of(flat), 2), (FoldSums{0.0, 0.0}));
  EXPECT_FALSE(multi_k_fold_errors(split, state, VecView::of(y), split.first.size()));
}

TEST(HeldOutSums, SumInIndexOrderAndAreZeroForNoRow) {
  const Vec pred = (Vec(3) << 1.0, 2.0, 4.0).finished();
  const Vec yt = (Vec(3) << 0.0, 2.0, 7.0).finished();
  EXPECT_EQ(held_out_sums(VecView::of(pred), VecView::of(yt)), (FoldSums{10.0, 26.0}));
  const Vec none(0);
  EXPECT_EQ(held_out_sums(VecView::of(none), VecView::of(none)), (FoldSums{0.0, 0.0}));
}

TEST(ResponseColumns, PermutedColumnsAndTheirTable) {
  const Vec y = (Vec(6) << 1, 2, 3, 4, 5, 6).finished();
  const std::vector<std::uint64_t> seeds{11, 12, 13};
  const ResponseColumns cols = ResponseColumns::permuted(VecView::of(y), seeds);
  EXPECT_EQ(cols.count(), 4u);
  const Mat table = perm_response_table(cols);
  for (std::uint64_t b = 0; b < 4; ++b) {
    const Vec want = permuted_response_column(VecView::of(y), seeds, b);
    EXPECT_TRUE(same_bits(cols.column(b), want));
    EXPECT_TRUE(same_bits(table.col(static_cast<Eigen::Index>(b)), want));
  }
  EXPECT_THROW(cols.column(4), Panic);
  // A table no memory can hold fails as an allocation before anything is drawn.
  EXPECT_THROW(allocate_table(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::bad_alloc);
  EXPECT_THROW(allocate_table(0, std::uint64_t{1} << 60), std::bad_alloc);
  EXPECT_EQ(allocate_table(0, 5).size(), 0);
}

TEST(RawPermFoldBytes, TheGramPathCountsTheFoldsPiecesWhileItKeepsThem) {
  // Beyond the explicit path's bytes, the Gram path holds its fold's p x p Gram matrix and,
  // while it keeps them, the folds' n_folds p x p pieces for the whole route.
  struct Case {
    std::uint64_t n, p;
    bool weighted;
    std::uint64_t extra;
  } cases[] = {
      {200, 40, false, 8 * 40 * 40 + 8 * 5 * 40 * 40},
      {2000, 1400, false, 8 * 1400 * 1400 + 8 * 5 * 1400 * 1400},
      {200, 40, true, 8 * 40 * 40},  // weighted folds form their Gram matrices from the rows
      {200, 2000, false, 8 * 2000 * 2000},  // pieces larger than X and 2^24 values
  };
  for (const Case& c : cases) {
    FoldRows folds(5);
    for (std::uint64_t i = 0; i < c.n; ++i) folds[i % 5].push_back(i);
    // The fold's own part, without its columns in flight.
    auto bytes = [&](Mode mode) {
      return raw_perm_fold_bytes(mode, c.n, c.p, folds, 100, 2, c.weighted) -
             raw_perm_columns_bytes(mode, c.n, c.p, 100, 2, available_threads());
    };
    EXPECT_EQ(bytes(Mode::Gram) - bytes(Mode::Explicit), c.extra) << c.n << " x " << c.p;
  }
}

TEST(RawPermFoldBytes, ColumnsInFlightCountTheirVectorsOfRows) {
  // A column's refit holds vectors of the fold's rows, whatever p: on 1,000,000 x 1 the
  // pool's columns in flight hold far more than the fold's blocks.
  const std::uint64_t n = 1'000'000, rn = n;
  EXPECT_EQ(raw_perm_columns_bytes(Mode::Explicit, n, 1, 1000, 1, 8),
            8 * (refit_bytes(1, 1, n) + 8 * rn));
  EXPECT_EQ(raw_perm_columns_bytes(Mode::Explicit, n, 1, 3, 1, 8),
            3 * (refit_bytes(1, 1, n) + 8 * rn));
  // Chunks of 16 columns: as many in flight as the pool runs, at most the chunks there are.
  const std::uint64_t chunk = 16 * 8 * 8 * rn + refit_bytes(1, 1, n) + 8 * rn;
  EXPECT_EQ(raw_perm_columns_bytes(Mode::MultiK, n, 1, 1000, 1, 8), 8 * chunk);
  EXPECT_EQ(raw_perm_columns_bytes(Mode::MultiK, n, 1, 17, 1, 8), 2 * chunk);
  EXPECT_EQ(raw_perm_columns_bytes(Mode::Explicit, n, 1, UINT64_MAX, UINT64_MAX, 8), UINT64_MAX);
}

TEST(RunRawPermTest, DrawsTheShuffleThenTheSubSeedsAndPoolsTheChosenPath) {
  // One case per path, each run through the route and rebuilt by hand from the same draws.
  struct Case {
    std::size_t n, p;
    std::uint64_t k, n_perm, n_folds;
    bool weighted;
    Mode mode;
  } cases[] = {
      {40, 120, 1, 59, 5, false, Mode::Dual},
      {40, 100, 2, 59, 4, false, Mode::MultiK},
      {30, 5, 2, 9, 3, true, Mode::Explicit},
      {1000, 100, 3, 199, 5, false, Mode::Gram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.mode));
    const Mat x = random_matrix(c.n, c.p, c.n + c.p);
    const Vec y = random_response(x, 3);
    std::optional<Vec> w;
    if (c.weighted)
      w = prepare_weights(
              VecView::of(Vec(Vec::LinSpaced(static_cast<Eigen::Index>(c.n), 0.5, 2.0))), c.n)
              ->weights;
    const std::optional<VecView> wv = view_of(w);
    ASSERT_EQ(choose_raw_perm_mode(c.n, c.p, c.n_folds, c.n_perm, c.k, std::nullopt, c.weighted),
              c.mode);

    ChaCha8Stream master = stream_from_u64(77);
    const auto got = run_raw_perm_test(
        MatView::of(x), VecView::of(y), c.k, c.n_perm, c.n_folds, wv, std::nullopt, master);
    ASSERT_TRUE(got);

    ChaCha8Stream replay = stream_from_u64(77);
    const std::vector<std::uint64_t> order = random_permutation(c.n, replay);
    const FoldRows folds = split_into_folds(order, c.n_folds);
    const std::vector<std::uint64_t> seeds = draw_sub_seeds(replay, c.n_perm);
    const auto rows = raw_perm_fold_table(c.mode,
                                          MatView::of(x),
                                          ResponseColumns::permuted(VecView::of(y), seeds),
                                          folds,
                                          c.k,
                                          std::nullopt,
                                          wv);
    const auto want = pool_raw_perm_table(rows, c.n_perm);
    EXPECT_TRUE(same_bits(got->statistic, want->statistic));
    EXPECT_TRUE(same_bits(got->pvalue, want->pvalue));
    // Nothing else was drawn.
    EXPECT_EQ(master.next_u64(), replay.next_u64());
  }
}

}  // namespace
}  // namespace vexlor::core
