// The permutation null of the PLS1 coefficients: the route rule, the routes'
// agreement, determinism, the per-row seeding, the checks and the summary.

#include "vexlor/core/perm_null.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "perm_null/perm_summary.hpp"
#include "test_util.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::in_arena;
using testing::random_matrix;
using testing::random_response;
using testing::same_bits;
using Route = PermNullRoute;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// choose_perm_null_route maps n, p, n_perm, k and the weighted flag to Dual, Gram or Explicit.
// Each neighbouring pair of cases differs in one input so that the pair straddles a boundary of
// the rule.
TEST(PermNullRoute, RuleAtItsBoundaries) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t n, p, n_perm, k;
    bool weighted;
    Route expected;
  };
  // At n = 50, p = 100, k = 1, 100 permutations give 100 x 100 = 200 x 50 and stay Explicit, while
  // 101 give 10100 > 10050 and choose Dual. n = 4000 is dual and 4001 is not. k = 3 or k = n is
  // never dual, but k = n - 1 is. Counts of 2^63 and of the largest uint64 still choose Dual.
  // Weighting turns the first case to Explicit. Gram needs p <= 4000 and k <= 3, and at k = 3 it
  // also needs n <= 3000 p, so 9000 passes and 9001 fails.
  const Case cases[] = {
      {"small n, wide p", 100, 1000, 1000, 1, false, Route::Dual},
      {"the same weighted", 100, 1000, 1000, 1, true, Route::Explicit},
      {"h p = (p + h) n is not enough", 50, 100, 100, 1, false, Route::Explicit},
      {"h p just above (p + h) n", 50, 100, 101, 1, false, Route::Dual},
      {"n = 4000", 4000, 100000, 100000, 2, false, Route::Dual},
      {"n = 4001", 4001, 100000, 100000, 2, false, Route::Explicit},
      {"k = 3 is never dual", 3000, 100000, 100000, 3, false, Route::Explicit},
      {"k = n is never dual", 2, 1000, 1000, 2, false, Route::Explicit},
      {"k = n - 1", 3, 1000, 1000, 2, false, Route::Dual},
      {"h saturates before the conversion", 10, 100, std::uint64_t{1} << 63, 2, false, Route::Dual},
      {"h saturates at the largest count", 10, 100, kMax, 2, false, Route::Dual},
      {"k = 0", 10, 100, 1000, 0, false, Route::Explicit},
      {"k > p", 100000, 3, 1000, 4, true, Route::Explicit},
      {"p = 4000", 20000, 4000, 1000, 1, true, Route::Gram},
      {"p = 4001", 20000, 4001, 1000, 1, true, Route::Explicit},
      {"k = 4", 20000, 100, 1000, 4, true, Route::Explicit},
      {"k = 3 and n = 3000 p", 9000, 3, 1000, 3, false, Route::Gram},
      {"k = 3 and n > 3000 p", 9001, 3, 1000, 3, false, Route::Explicit},
      {"work just above 1e8", 1000, 34, 1000, 1, false, Route::Gram},
      {"work just below 1e8", 1000, 33, 1000, 1, false, Route::Explicit},
      {"work exactly 1e8", 1000, 20, 1000, 2, false, Route::Gram},
      {"work 9.5e7", 1000, 19, 1000, 2, false, Route::Explicit},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_perm_null_route(c.n, c.p, c.n_perm, c.k, c.weighted), c.expected) << c.what;
}

// The working data of the core: standardised X (row-scaled when weighted) and y.
struct Working {
  Mat x;
  Vec y;
  // Present only for weighted data. In that case x has already been multiplied row-wise by it,
  // while y has not.
  std::optional<Vec> row_scale;
};
Working working_of(std::size_t n, std::size_t p, std::uint64_t seed, bool weighted) {
  const Mat raw = random_matrix(n, p, seed, 1.0);
  Working w;
  std::optional<Vec> wt;
  if (weighted) {
    testing::TestRng rng(seed + 1);
    wt = Vec(static_cast<Eigen::Index>(n));
    // Raw weights are 0.3 plus 1.5 times a draw from the test generator. They are then replaced by
    // the weights prepare_weights returns for them.
    for (Eigen::Index i = 0; i < wt->size(); ++i) (*wt)[i] = 0.3 + 1.5 * rng.uniform();
    *wt = *prepare_weights(VecView::of(*wt), n)->weights;
  }
  std::optional<VecView> wv;
  if (wt) wv = VecView::of(*wt);
  // X and y are standardised with the same weights. The row scale from fit_row_scale is applied to
  // X only afterwards.
  w.x = standardize_weighted(MatView::of(raw), wv).xs;
  w.y = standardize1_weighted(VecView::of(random_response(raw, seed + 2)), wv).ys;
  if (wt) {
    w.row_scale = fit_row_scale(VecView::of(*wt));
    w.x = w.row_scale->asDiagonal() * w.x;
  }
  return w;
}

PermNullOutcome statistics(Route route, const Working& w, std::uint64_t k, std::uint64_t n_perm,
                           std::uint64_t seed) {
  // The same seed starts the stream and is also passed on. X arrives already standardised and,
  // when weighted, row-scaled.
  ChaCha8Stream stream = stream_from_u64(seed);
  std::optional<VecView> rs;
  if (w.row_scale) rs = VecView::of(*w.row_scale);
  return perm_null_statistics(route, MatView::of(w.x), VecView::of(w.y), k, rs,
                              Vec::Zero(w.x.cols()), 1.0, n_perm, true, seed, stream);
}

TEST(PermNullRoutes, AgreeToRoundingWhereEachApplies) {
  struct Case {
    const char* what;
    Route fast;
    bool weighted;
  };
  for (const Case c : {Case{"dual", Route::Dual, false}, Case{"Gram", Route::Gram, false},
                       Case{"Gram, weighted", Route::Gram, true}}) {
    for (std::uint64_t k : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", k = " << k);
      const Working w = working_of(40, 60, 3, c.weighted);
      const PermNullOutcome ref = statistics(Route::Explicit, w, k, 100, 77);
      const PermNullOutcome fast = statistics(c.fast, w, k, 100, 77);
      // Tables are p x n_perm: column r holds the coefficients fitted to permutation r.
      const Mat& a = *ref.perm_table;
      const Mat& b = *fast.perm_table;
      ASSERT_EQ(a.cols(), 100);
      bool any_differs = false;
      for (Eigen::Index r = 0; r < a.cols(); ++r) {
        // The bound is 1e-9 of that column's largest magnitude, so each permutation is judged on
        // its own scale.
        const double scale = a.col(r).cwiseAbs().maxCoeff();
        EXPECT_LE((a.col(r) - b.col(r)).cwiseAbs().maxCoeff(), 1e-9 * scale) << "row " << r;
        any_differs = any_differs || !same_bits(Vec(a.col(r)), Vec(b.col(r)));
      }
      // The fast route settled rows itself rather than handing every one back.
      EXPECT_TRUE(any_differs);
    }
  }
}

// Two balanced +-1 columns of equal norm and an integer y: a permuted y with equal
// (or opposite) products with the two columns is fitted in full by one component, so
// some fits of a group end early while the others take a second product with G. Each
// fit's second product must be its own: the Gram route's table is the explicit one.
TEST(PermNullRoutes, GramRouteAgreesWhenSomeFitsOfAGroupEndEarly) {
  const std::size_t n = 40;
  const std::uint64_t k = 2, n_perm = 64, seed = 11;
  testing::TestRng rng(3);
  Mat raw(static_cast<Eigen::Index>(n), 2);
  Vec y(static_cast<Eigen::Index>(n));
  for (Eigen::Index j = 0; j < 2; ++j) {
    // Each column starts as alternating +1 and -1, twenty of each. A top-down swap with an index
    // drawn below i + 1 shuffles it without changing that balance.
    for (Eigen::Index i = 0; i < raw.rows(); ++i) raw(i, j) = i % 2 == 0 ? 1.0 : -1.0;
    for (Eigen::Index i = raw.rows() - 1; i > 0; --i)
      std::swap(raw(i, j), raw(static_cast<Eigen::Index>(rng.next() % std::uint64_t(i + 1)), j));
  }
  // y takes only the integer values 0, 1 and 2.
  for (Eigen::Index i = 0; i < y.size(); ++i) y[i] = static_cast<double>(rng.next() % 3);
  Working w;
  w.x = standardize_weighted(MatView::of(raw), std::nullopt).xs;
  w.y = standardize1_weighted(VecView::of(y), std::nullopt).ys;

  // The explicit fits of the permutations: some, not all, end after one component.
  ChaCha8Stream master = stream_from_u64(seed);
  // One sub-seed per permutation is drawn from the master stream. Permutation b comes from a
  // stream seeded with seeds[b].
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(master, n_perm);
  std::uint64_t short_fits = 0;
  for (std::uint64_t b = 0; b < n_perm; ++b) {
    ChaCha8Stream own = stream_from_u64(seeds[b]);
    const std::vector<std::uint64_t> perm = random_permutation(n, own);
    Vec y_perm(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i)
      y_perm[static_cast<Eigen::Index>(i)] = w.y[static_cast<Eigen::Index>(perm[i])];
    const NipalsFit fit = pls1_nipals_x(MatView::of(w.x), VecView::of(y_perm), k, std::nullopt,
                                        true, stable_norm(MatView::of(w.x)));
    if (fit.k_used < k) ++short_fits;
  }
  // Together these asserts require a mix of short and full fits, so the Gram route meets groups
  // where only some fits end after one component.
  ASSERT_GT(short_fits, 0u);
  ASSERT_LT(short_fits, n_perm);

  const PermNullOutcome ref = statistics(Route::Explicit, w, k, n_perm, seed);
  const PermNullOutcome gram = statistics(Route::Gram, w, k, n_perm, seed);
  const Mat& a = *ref.perm_table;
  const Mat& b = *gram.perm_table;
  for (Eigen::Index r = 0; r < a.cols(); ++r)
    EXPECT_LE((a.col(r) - b.col(r)).cwiseAbs().maxCoeff(), 1e-9 * a.col(r).cwiseAbs().maxCoeff())
        << "row " << r;
}

TEST(PermNullRoutes, RowBIsTheExplicitFitOfPermutationBFromSubSeedB) {
  const Working w = working_of(30, 7, 5, false);
  const PermNullOutcome out = statistics(Route::Explicit, w, 2, 120, 2024);
  ChaCha8Stream master = stream_from_u64(2024);
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(master, 120);
  // Checks the first, a middle and the last permutation. Each must match, bit for bit, a direct
  // fit of y permuted by the permutation drawn from that permutation's own sub-seed.
  for (std::uint64_t b : {0, 57, 119}) {
    ChaCha8Stream own = stream_from_u64(seeds[b]);
    const std::vector<std::uint64_t> perm = random_permutation(30, own);
    Vec y_perm(30);
    for (std::size_t i = 0; i < 30; ++i) y_perm[static_cast<Eigen::Index>(i)] = w.y[static_cast<Eigen::Index>(perm[i])];
    const Vec coef = pls1_nipals_x(MatView::of(w.x), VecView::of(y_perm), 2, std::nullopt, true,
                                   stable_norm(MatView::of(w.x)))
                         .coef;
    EXPECT_TRUE(same_bits(Vec(out.perm_table->col(static_cast<Eigen::Index>(b))), coef)) << "row " << b;
  }
  // More permutations only append rows, on every route, whatever rows are
  // fitted together.
  for (Route route : {Route::Explicit, Route::Dual, Route::Gram}) {
    // Runs with 100 and 107 permutations from the same seed must share their first 100 columns
    // exactly, on each route.
    const PermNullOutcome fewer = statistics(route, w, 2, 100, 2024);
    const PermNullOutcome more = statistics(route, w, 2, 107, 2024);
    EXPECT_TRUE(same_bits(*fewer.perm_table, more.perm_table->leftCols(100)))
        << "route " << static_cast<int>(route);
  }
}

struct Data {
  Mat x;
  Vec y;
};
Data data_of(std::size_t n, std::size_t p, std::uint64_t seed) {
  Data d{random_matrix(n, p, seed, 2.0), {}};
  d.y = random_response(d.x, seed + 1);
  return d;
}

// Compares the statistics and the table by bits, and the seed and n_eff exactly. A table must be
// present in both outcomes or in neither.
void expect_same(const PermNullOutcome& a, const PermNullOutcome& b) {
  EXPECT_TRUE(same_bits(a.beta_ref, b.beta_ref));
  EXPECT_TRUE(same_bits(a.beta_perm_mean, b.beta_perm_mean));
  EXPECT_TRUE(same_bits(a.beta_perm_sd, b.beta_perm_sd));
  EXPECT_TRUE(same_bits(a.beta_perm_z, b.beta_perm_z));
  ASSERT_EQ(a.perm_table.has_value(), b.perm_table.has_value());
  if (a.perm_table) {
    EXPECT_TRUE(same_bits(*a.perm_table, *b.perm_table));
  }
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.n_eff, b.n_eff);
}

TEST(PermNull, SameBitsForEveryThreadCountOnEachRoute) {
  struct Case {
    std::size_t n, p;
    std::uint64_t n_perm;
    Route route;
  };
  for (const Case c : {Case{30, 200, 100, Route::Dual}, Case{400, 100, 1000, Route::Gram},
                       Case{60, 8, 100, Route::Explicit}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " x " << c.p);
    // The sizes put each case on a different route, which is confirmed for k = 1 without weights
    // before any run.
    ASSERT_EQ(choose_perm_null_route(c.n, c.p, c.n_perm, 1, false), c.route);
    // The data seed is n, so each case gets its own data.
    const Data d = data_of(c.n, c.p, c.n);
    const PermNullOpts opts{.n_perm = c.n_perm, .return_perm_matrix = true};
    const auto run = [&] {
      return *run_pls1_perm_null(MatView::of(d.x), VecView::of(d.y), 1, std::nullopt, opts, 99);
    };
    const PermNullOutcome all = run();
    for (int threads : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      expect_same(in_arena(threads, run), all);
    }
  }
}

TEST(PermNull, LayoutsAndPreStandardisedInputsGiveTheSameBits) {
  const Data d = data_of(50, 9, 8);
  const Vec w = Vec::LinSpaced(50, 0.5, 2.0);
  for (bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weighted" : "unweighted");
    std::optional<VecView> wv;
    if (weighted) wv = VecView::of(w);
    const PermNullOpts opts{.n_perm = 100, .return_perm_matrix = true};
    // The reference run on column-major data. Each layout and the pre-standardised input must
    // reproduce it bit for bit.
    const PermNullOutcome raw = *run_pls1_perm_null(MatView::of(d.x), VecView::of(d.y), 2, wv, opts, 5);

    std::vector<double> buf(2 * 50 * 9);
    for (const auto& [view, name] : testing::layouts_in(buf, 50, 9)) {
      SCOPED_TRACE(name);
      // Writes d.x into the buffer through each layout's own indexing, so every view reads the
      // same matrix.
      for (std::size_t i = 0; i < 50; ++i)
        for (std::size_t j = 0; j < 9; ++j)
          testing::element_of(buf, view, i, j) = d.x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      expect_same(*run_pls1_perm_null(view, VecView::of(d.y), 2, wv, opts, 5), raw);
    }

    // Standardised beforehand with the same weights and passed as given.
    const auto prepared = prepare_weights(wv, 50);
    std::optional<VecView> pw;
    // pw stays empty when prepare_weights returns no weights, and X and y are then standardised
    // without weights.
    if (prepared->weights) pw = VecView::of(*prepared->weights);
    const Mat xs = standardize_weighted(MatView::of(d.x), pw).xs;
    const Vec ys = standardize1_weighted(VecView::of(d.y), pw).ys;
    const testing::RowMajorMat xs_rows = xs;
    PermNullOpts pre = opts;
    // The row-major standardised X with pre_standardized set, still given the same wv, must match
    // the raw run.
    pre.pre_standardized = true;
    expect_same(*run_pls1_perm_null(testing::row_major_view(xs_rows), VecView::of(ys), 2, wv, pre, 5), raw);
  }
}

TEST(PermNull, ChecksInOrder) {
  const Data d = data_of(20, 4, 1);
  Vec w = Vec::Ones(20);
  w[0] = 3.0;
  struct Case {
    const char* what;
    // spoil edits copies of X, y, the weights, k, n_perm and the use-weights flag before the run.
    // The defaults are k = 1, n_perm = 100 and no weights, and w[0] = 3 keeps the weights unequal.
    std::function<void(Mat&, Vec&, Vec&, std::uint64_t&, std::uint64_t&, bool&)> spoil;
    std::string message;  // empty: accepted
    std::string_view code;
  };
  const std::string nonfinite = "non-finite values in input";
  const Case cases[] = {
      {"n_perm 100 is enough", [](Mat&, Vec&, Vec&, auto&, auto&, bool&) {}, "", ""},
      {"k = p is allowed", [](Mat&, Vec&, Vec&, auto& k, auto&, bool&) { k = 4; }, "", ""},
      {"n_perm 99 before everything else",
       [](Mat&, Vec& y, Vec&, auto& k, auto& n_perm, bool&) {
         // Three faults at once: n_perm 99, k = 0 and a y of length 5. The n_perm message is the
         // one reported, so that check runs before the others.
         n_perm = 99;
         k = 0;
         y.conservativeResize(5);
       },
       "invalid argument: n_perm must be \u2265 100, got 99", "invalid_argument"},
      {"k = 0 before the lengths",
       [](Mat&, Vec& y, Vec&, auto& k, auto&, bool&) {
         // k = 0 with a short y: the k message is reported, not the length one.
         k = 0;
         y.conservativeResize(5);
       },
       "invalid argument: k must be >= 1", "invalid_argument"},
      {"y length", [](Mat&, Vec& y, Vec&, auto&, auto&, bool&) { y.conservativeResize(19); },
       "dimension mismatch: X has shape (20, 4), y has length 19", "dimension_mismatch"},
      {"k = p + 1 before non-finite X",
       [](Mat& x, Vec&, Vec&, auto& k, auto&, bool&) {
         // k = 5 with p = 4 and a NaN in X reports the k limit, not the NaN. k = p = 4 is accepted
         // earlier in the table.
         k = 5;
         x(2, 2) = kNaN;
       },
       "k=5 exceeds maximum 4", "k_exceeds_max"},
      {"NaN in X", [](Mat& x, Vec&, Vec&, auto&, auto&, bool&) { x(2, 2) = kNaN; }, nonfinite,
       "non_finite_input"},
      {"NaN in y with a clean X", [](Mat&, Vec& y, Vec&, auto&, auto&, bool&) { y[3] = kNaN; },
       nonfinite, "non_finite_input"},
      {"NaN weight", [](Mat&, Vec&, Vec& w, auto&, auto&, bool& use) { use = true, w[4] = kNaN; },
       nonfinite, "non_finite_input"},
      {"negative weight", [](Mat&, Vec&, Vec& w, auto&, auto&, bool& use) { use = true, w[4] = -1.0; },
       "invalid weights: negative", "invalid_weights"},
      {"effective n below k + 1",
       [](Mat&, Vec&, Vec& w, auto& k, auto&, bool& use) {
         // Only rows 0 and 1 keep weight 1, so with k = 2 the effective n is below k + 1.
         use = true;
         k = 2;
         w.setZero();
         w[0] = 1.0;
         w[1] = 1.0;
       },
       "invalid weights: insufficient_effective_n", "invalid_weights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mat x = d.x;
    Vec y = d.y, wc = w;
    std::uint64_t k = 1, n_perm = 100;
    bool use_weights = false;
    c.spoil(x, y, wc, k, n_perm, use_weights);
    std::optional<VecView> wv;
    if (use_weights) wv = VecView::of(wc);
    const auto out = run_pls1_perm_null(MatView::of(x), VecView::of(y), k, wv,
                                        PermNullOpts{.n_perm = n_perm}, 1);
    if (c.message.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      // Accepted runs echo n_perm and k. No table comes back when the options set only n_perm.
      EXPECT_EQ(out->n_perm, n_perm);
      EXPECT_EQ(out->k, k);
      EXPECT_FALSE(out->perm_table.has_value());
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code(), c.code);
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
}

TEST(PermNull, TheTableDoesNotChangeTheStatistics) {
  const Data d = data_of(40, 6, 2);
  // The weights fall evenly from 2.0 to 0.5, so n_eff must come out below n = 40.
  const Vec w = Vec::LinSpaced(40, 2.0, 0.5);
  const PermNullOpts with{.n_perm = 150, .return_perm_matrix = true};
  const PermNullOpts without{.n_perm = 150, .return_perm_matrix = false};
  const auto a = *run_pls1_perm_null(MatView::of(d.x), VecView::of(d.y), 2, VecView::of(w), with, 3);
  auto b = *run_pls1_perm_null(MatView::of(d.x), VecView::of(d.y), 2, VecView::of(w), without, 3);
  EXPECT_FALSE(b.perm_table.has_value());
  // After the table is copied across, expect_same effectively compares only the statistics, the
  // seed and n_eff.
  b.perm_table = a.perm_table;
  expect_same(a, b);
  EXPECT_EQ(a.perm_table->rows(), 6);
  EXPECT_EQ(a.perm_table->cols(), 150);
  EXPECT_LT(a.n_eff, 40.0);
  EXPECT_EQ(a.seed, 3u);
}

TEST(PermNull, ATableBeyondTheAddressSpacePanicsBeforeAnyWork) {
  const Working w = working_of(10, 8, 1, false);
  ChaCha8Stream stream = stream_from_u64(1);
  // 2^62 permutations of an 8-column problem would need 8 x 2^62 = 2^65 table entries.
  EXPECT_THROW(perm_null_statistics(Route::Explicit, MatView::of(w.x), VecView::of(w.y), 1,
                                    std::nullopt, Vec::Zero(8), 10.0, std::uint64_t{1} << 62,
                                    false, 1, stream),
               Panic);
  EXPECT_EQ(stream.counter(), 0u);  // no sub-seed was drawn
}

TEST(PermNullSummary, FiniteEntriesOnlyInPermutationOrder) {
  // Four coefficients over five permutations (columns).
  Mat table(4, 5);
  // Row 0 holds 1 to 5: mean 3, and squared deviations 4 + 1 + 0 + 1 + 4 = 10 over n - 1 = 4 give
  // sd sqrt(2.5). Row 1 has no finite value, row 2 has one, and row 3 has four finite values, one
  // of them 2^-40 above the rest.
  table << 1.0, 2.0, 3.0, 4.0, 5.0,  //
      kNaN, kNaN, kInf, -kInf, kNaN,  //
      kNaN, 2.5, kNaN, kNaN, kNaN,  //
      1.0, 1.0 + 0x1p-40, 1.0, kNaN, 1.0;
  const Vec beta_ref = Vec::Constant(4, 3.0);
  // With beta_ref 3, the expected z of row 0 is 3 / sqrt(2.5), about 1.90. Rows with fewer than
  // two finite values get sd 0 and a NaN z.
  const detail::PermSummary s = detail::summarise_perm_table(table, beta_ref);
  EXPECT_EQ(s.mean[0], 3.0);
  EXPECT_EQ(s.sd[0], std::sqrt(2.5));
  EXPECT_EQ(s.z[0], 3.0 / std::sqrt(2.5));
  EXPECT_EQ(s.mean[1], 0.0);  // nothing finite
  EXPECT_EQ(s.sd[1], 0.0);
  EXPECT_TRUE(std::isnan(s.z[1]));
  EXPECT_EQ(s.mean[2], 2.5);  // one finite value
  EXPECT_EQ(s.sd[2], 0.0);
  EXPECT_TRUE(std::isnan(s.z[2]));
  EXPECT_GT(s.sd[3], 0.0);  // spread below 2^-26: no z
  EXPECT_LE(s.sd[3], 0x1p-26);
  EXPECT_TRUE(std::isnan(s.z[3]));
}

}  // namespace
}  // namespace vexlor::core
