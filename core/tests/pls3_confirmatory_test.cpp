// The two-block confirmatory test driver: the draw order of the master stream (replayed
// here step by step), the checks that only the core reaches, the routes' agreement, the
// same bits under every thread count and budget, and the permutation table.

#include "vexlor/core/pls3_confirmatory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "dual_route/pls3_dual.hpp"
#include "pls3_signal_test/pls3_split_stats.hpp"
#include "linalg/fixed_math.hpp"
#include "pls3_test_data.hpp"
#include "split_reference.hpp"
#include "test_util.hpp"
#include "vexlor/core/split_gate.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

using testing::Blocks;
using testing::error_text;
using testing::in_arena;
using testing::same_bits;
using testing::ScopedBudget;
using testing::two_blocks;

// Fixes the seed at 4242 so every run and every replay starts the master stream from the same
// point; only the method, n_perm and n_splits are set, and the keeps, max_iter, tol and force keep
// their defaults.
Pls3ConfirmatoryOpts opts_for(TestMethod method, std::uint64_t n_perm, std::uint64_t n_splits) {
  Pls3ConfirmatoryOpts o;
  o.seed = 4242;
  o.args.method = method;
  o.args.n_perm = n_perm;
  o.args.n_splits = n_splits;
  return o;
}

// The outcome's numbers as one vector, for bit comparisons.
Vec numbers(const ConfirmatoryTestOutcome& o) {
  // A missing rho_hat becomes the fixed value -7.0, so two outcomes that both lack it still
  // compare equal bit for bit, and one that has it against one that lacks it does not.
  Vec v(3);
  v << o.pvalue, o.statistic, o.rho_hat.value_or(-7.0);
  return v;
}

// The splits and, for split_exact, the permutation table that the driver should have drawn from
// its master stream for a given seed.
struct Replay {
  std::vector<RowSplit> splits;
  std::optional<PermutationTable> perms;
};

// The master stream's draws in the documented order: the split sub-seeds, then the
// permutation sub-seeds.
Replay replay_draws(const Blocks& b, const Pls3ConfirmatoryOpts& o, bool permutations) {
  // A fresh stream from the same seed: make_splits takes its draws first, and only then are the
  // n_perm sub-seeds drawn, so swapping these two steps would change both the splits and the
  // permutations. The result of make_splits is dereferenced unchecked, so the options must be
  // valid.
  ChaCha8Stream master = stream_from_u64(*o.seed);
  Replay r{*make_splits(b.n, 1, o.args.n_splits, master), std::nullopt};
  // Each table row is built from its own sub-seed and has length n; split_nb passes false, and the
  // stream then stops after the splits.
  if (permutations)
    r.perms.emplace(pls3_seed_generators(draw_sub_seeds(master, o.args.n_perm), b.n));
  return r;
}

TEST(Pls3Confirmatory, SplitExactReplaysItsDrawsOnEitherRoute) {
  struct Case {
    const char* name;
    std::uint64_t n, p, q, n_perm;
    bool dual;  // h p > (p + h) m with h = q (n_perm + 1)
  };
  // Worked rule, with m = 20 training rows at n = 40. Tall case: h = 3 * 20 = 60, h p = 360 and (6
  // + 60) * 20 = 1320, so direct. Wide case: h = 2 * 30 = 60, h p = 12000 and (200 + 60) * 20 =
  // 5200, so dual.
  for (const Case& c :
       {Case{"tall: direct", 40, 6, 3, 19, false}, Case{"wide: dual", 40, 200, 2, 29, true}}) {
    SCOPED_TRACE(c.name);
    const Blocks b = two_blocks(c.n, c.p, c.q, 17);
    const Pls3ConfirmatoryOpts o = opts_for(TestMethod::SplitExact, c.n_perm, 5);
    const auto out = run_pls3_confirmatory_test(b.xv(), b.yv(), 1, o);
    ASSERT_TRUE(out) << error_text(out.error());
    const Replay r = replay_draws(b, o, true);
    const Vec s =
        c.dual ? pls3_split_exact_dual(b.xv(), b.yv(), r.splits, *r.perms, std::nullopt, 100, 1e-8)
               : pls3_split_exact_direct(b.xv(), b.yv(), r.splits, *r.perms, {});
    // s holds one mean per permutation column; the outcome's statistic is fixed_tanh of entry 0,
    // and its p-value is permutation_pvalue over the whole vector. Both must match to the bit,
    // which only holds if the replay drew exactly what the driver drew.
    EXPECT_TRUE(same_bits(out->statistic, detail::fixed_tanh(s[0])));
    EXPECT_TRUE(
        same_bits(out->pvalue, permutation_pvalue({s.data(), static_cast<std::size_t>(s.size())})));
    EXPECT_EQ(out->test_method, "split_exact");
    EXPECT_EQ(out->n_perm, c.n_perm);
    EXPECT_EQ(out->n_splits, 5u);
    // split_exact reports none of rho_hat, stable_rank or ci; they belong to split_nb's gate and
    // t-test.
    EXPECT_FALSE(out->rho_hat || out->stable_rank || out->ci);
    EXPECT_EQ(out->k, 1u);
    EXPECT_EQ(out->seed, 4242u);
    // With no weights the effective sample size is n itself, stored as a double.
    EXPECT_EQ(out->n_eff, static_cast<double>(c.n));
    // The other route gives the same statistics up to rounding.
    const Vec other =
        c.dual ? pls3_split_exact_direct(b.xv(), b.yv(), r.splits, *r.perms, {})
               : pls3_split_exact_dual(b.xv(), b.yv(), r.splits, *r.perms, std::nullopt, 100, 1e-8);
    // The route the driver chose must match to the bit, while the other route is only held to
    // 1e-10, since the dual and direct evaluations round differently.
    for (Eigen::Index j = 0; j < s.size(); ++j) EXPECT_NEAR(other[j], s[j], 1e-10);
  }
}

// n = 60 splits into 30 training and 30 held-out rows, which is why both sizes below are 30. The
// n_perm of 1000 is passed but split_nb drops it from the outcome.
TEST(Pls3Confirmatory, SplitNbReplaysItsSplits) {
  const Blocks b = two_blocks(60, 8, 3, 23);
  const Pls3ConfirmatoryOpts o = opts_for(TestMethod::SplitNb, 1000, 12);
  const auto out = run_pls3_confirmatory_test(b.xv(), b.yv(), 1, o);
  ASSERT_TRUE(out) << error_text(out.error());
  const Replay r = replay_draws(b, o, false);
  const std::vector<double> corr = pls3_split_nb_fast(b.xv(), b.yv(), r.splits, {});
  // The corrected t-test takes the training size and the held-out size as separate arguments; here
  // they happen to be equal.
  const CorrectedTTest t = corrected_split_t_test(corr, 30, 30);
  EXPECT_TRUE(same_bits(out->pvalue, t.pvalue));
  EXPECT_TRUE(same_bits(out->statistic, t.rho));
  EXPECT_TRUE(same_bits(*out->rho_hat, *estimate_rho_hat(corr, 30)));
  EXPECT_EQ(out->test_method, "split_nb");
  EXPECT_FALSE(out->n_perm.has_value());
  EXPECT_EQ(out->n_splits, 12u);
  // The gate ran on X with n_eff = n and no weights.
  EXPECT_TRUE(same_bits(*out->stable_rank,
                        evaluate_split_nb_gate(b.xv(), std::nullopt, 60.0, false).stable_rank));
  // Keeps that restrict a side take the direct correlations instead.
  Pls3ConfirmatoryOpts sparse = o;
  // keep_y = 2 is below q = 3, so Y selection is active. The seed is unchanged, so the same
  // replayed splits feed pls3_split_nb_direct, here with keep_y 2, max_iter 100 and tol 1e-8.
  sparse.keep_y = 2;
  const auto out_sparse = run_pls3_confirmatory_test(b.xv(), b.yv(), 1, sparse);
  ASSERT_TRUE(out_sparse);
  const std::vector<double> direct =
      pls3_split_nb_direct(b.xv(), b.yv(), r.splits, {std::nullopt, 2, 100, 1e-8});
  EXPECT_TRUE(same_bits(out_sparse->pvalue, corrected_split_t_test(direct, 30, 30).pvalue));
}

TEST(Pls3Confirmatory, SplitNbAtOddRowsTakesTheTrainingAndHeldOutSizesApart) {
  // At odd n the held-out side has one row more than the training side: the t-test and
  // rho_hat must each take their own size, as the reference file gives them.
  const auto cases =
      testing::reference_cases("pls3_split_reference.txt", {"case", "route"}, "route");
  ASSERT_FALSE(cases.empty());
  for (const testing::ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.counts.at(0), p = c.counts.at(1), q = c.counts.at(2);
    const MatView x = MatView::row_major(c.fields.at("X").data(), n, p);
    const MatView y = MatView::row_major(c.fields.at("Y").data(), n, q);
    // The reference file gives the training and held-out sizes. ASSERT_NE makes sure the case
    // really has unequal sides, so passing the sizes in swapped order would change the result.
    const auto m = static_cast<std::uint64_t>(c.fields.at("sizes").at(0));
    const auto n_test = static_cast<std::uint64_t>(c.fields.at("sizes").at(1));
    ASSERT_NE(m, n_test);
    Pls3ConfirmatoryOpts o = opts_for(TestMethod::SplitNb, 1000, c.counts.at(3));
    // The reference's own seed and n_splits are used; force keeps split_nb even where its gate
    // would otherwise switch to split_exact.
    o.seed = c.counts.at(4);
    o.args.force = true;

    ChaCha8Stream master = stream_from_u64(*o.seed);
    const auto splits = make_splits(n, 1, o.args.n_splits, master);
    // Checking the first split's training size against m ties the file's sizes to the splits this
    // seed actually draws.
    ASSERT_EQ(splits->at(0).first.size(), m);
    const std::vector<double> corr = pls3_split_nb_direct(x, y, *splits, {});
    const CorrectedTTest t = corrected_split_t_test(corr, m, n_test);
    const std::optional<double> rho_hat = estimate_rho_hat(corr, n_test);
    ASSERT_TRUE(rho_hat.has_value());
    ASSERT_GT(*rho_hat, 0.0);  // inside (0, 1): unclamped, so the size shows
    ASSERT_LT(*rho_hat, 1.0);

    const auto out = run_pls3_confirmatory_test(x, y, 1, o);
    ASSERT_TRUE(out) << error_text(out.error());
    EXPECT_EQ(out->test_method, "split_nb");
    // The route's certified replicates agree with the direct correlations to rounding.
    EXPECT_NEAR(out->pvalue, t.pvalue, 1e-11);
    EXPECT_NEAR(out->statistic, t.rho, 1e-12);
    ASSERT_TRUE(out->rho_hat.has_value());
    EXPECT_NEAR(*out->rho_hat, *rho_hat, 1e-10);
  }
}

TEST(Pls3Confirmatory, GatesResolveTheMethod) {
  // n < 250: auto is not applicable, split_exact runs without a stable rank.
  const Blocks small = two_blocks(40, 6, 2, 5);
  // n = 40 is below 250, so Auto picks split_exact, and no gate runs, which leaves stable_rank
  // empty.
  auto out =
      run_pls3_confirmatory_test(small.xv(), small.yv(), 1, opts_for(TestMethod::Auto, 9, 3));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->test_method, "split_exact");
  EXPECT_FALSE(out->stable_rank.has_value());
  // n >= 250 with a well-spread X: split_nb with auto's n_splits and no n_perm.
  const Blocks big = two_blocks(260, 6, 2, 5);
  // At n = 260 the gate passes: n_splits stays at the requested 3 and n_perm is dropped.
  out = run_pls3_confirmatory_test(big.xv(), big.yv(), 1, opts_for(TestMethod::Auto, 9, 3));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->test_method, "split_nb");
  EXPECT_EQ(out->n_splits, 3u);
  EXPECT_FALSE(out->n_perm.has_value());
  EXPECT_GT(*out->stable_rank, 3.0);
  // split_nb whose gate fires (p < 5): split_exact with 1000 permutations, unless forced.
  const Blocks narrow = two_blocks(30, 4, 2, 5);
  // With p = 4 the split_nb gate fires: the run falls back to split_exact with 1000 permutations
  // in place of the 9 requested, keeps n_splits at 3, and still reports the stable rank that
  // triggered the fallback.
  out =
      run_pls3_confirmatory_test(narrow.xv(), narrow.yv(), 1, opts_for(TestMethod::SplitNb, 9, 3));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->test_method, "split_exact");
  EXPECT_EQ(out->n_perm, 1000u);
  EXPECT_EQ(out->n_splits, 3u);
  EXPECT_TRUE(out->stable_rank.has_value());
  // force overrides the gate, so the same narrow data stays on split_nb.
  Pls3ConfirmatoryOpts forced = opts_for(TestMethod::SplitNb, 9, 3);
  forced.args.force = true;
  out = run_pls3_confirmatory_test(narrow.xv(), narrow.yv(), 1, forced);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->test_method, "split_nb");
}

// The checks the registry function never reaches (keeps, max_iter and tol, the methods the
// binding refuses) and the order of all of them.
TEST(Pls3Confirmatory, ChecksInOrder) {
  const Blocks b = two_blocks(30, 5, 3, 1);
  // nan_y has NaN at y[7]; nan_x copies it and adds an infinity in X, so the X case has bad
  // entries in both blocks and still yields the single non-finite message.
  Blocks nan_y = b;
  nan_y.y[7] = std::nan("");
  Blocks nan_x = nan_y;
  nan_x.x[3] = INFINITY;
  const std::string method_refusal =
      "pls3_confirmatory_test supports test_method='split_exact', 'split_nb' or 'auto' (got "
      "'{}'): 'raw_perm' needs a CV statistic PLS3 does not have (there is no pls3_predict); "
      "'score' is not implemented (its symmetric analog, an RV-type test on "
      "\u2016X'Y\u2016_F\u00b2, "
      "tests a different estimand); 'e' needs a generative model that symmetric "
      "cross-decomposition does not supply";
  // The refusal text is the template with the method name put in place of the {} placeholder,
  // prefixed by the error code and the generic invalid-argument text.
  const auto refusal = [&](const char* name) {
    std::string s = method_refusal;
    return "invalid_argument: invalid argument: " + s.replace(s.find("{}"), 2, name);
  };
  struct Case {
    const char* name;
    MatView x, y;
    std::uint64_t k;
    Pls3ConfirmatoryOpts opts;
    std::string expected;
  };
  // with starts from opts_for(m, 5, 3) and applies one edit; same is the no-op edit. Most cases
  // use RawPerm, which would be refused later, so each expected message shows that its check runs
  // before the method refusal.
  const auto with = [](TestMethod m, auto edit) {
    Pls3ConfirmatoryOpts o = opts_for(m, 5, 3);
    edit(o);
    return o;
  };
  const auto same = [](Pls3ConfirmatoryOpts&) {};
  // Only 29 rows of Y against X's 30, so the shape check fires before the non-finite, k and method
  // checks (k is 0 here as well).
  const MatView short_y = MatView::col_major(b.y.data(), 29, 3);
  const Case cases[] = {
      {"rows of Y",
       b.xv(),
       short_y,
       0,
       with(TestMethod::RawPerm, same),
       "dimension_mismatch: dimension mismatch: X has shape (30, 5), y has length 29"},
      {"X not finite",
       nan_x.xv(),
       nan_x.yv(),
       0,
       with(TestMethod::RawPerm, same),
       "non_finite_input: non-finite values in input"},
      {"Y not finite",
       b.xv(),
       nan_y.yv(),
       0,
       with(TestMethod::RawPerm, same),
       "non_finite_input: non-finite values in input"},
      {"k = 0",
       b.xv(),
       b.yv(),
       0,
       with(TestMethod::RawPerm, [](auto& o) { o.keep_x = 0; }),
       "invalid_argument: invalid argument: k must be >= 1"},
      {"k = 2",
       b.xv(),
       b.yv(),
       2,
       with(TestMethod::RawPerm, same),
       "invalid_argument: invalid argument: pls3_confirmatory_test supports k = 1 only (got "
       "k=2): above LV1 neither the component ordering nor the individual directions need "
       "survive to the test half when singular values are close, and whether the statistic is "
       "per-component or subspace-level is undecided"},
      {"no Y column",
       b.xv(),
       MatView::col_major(b.y.data(), 30, 0),
       1,
       with(TestMethod::RawPerm, same),
       "k_exceeds_max: k=1 exceeds maximum 0"},
      {"keep_x = 0",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::RawPerm,
            [](auto& o) {
              // keep_y = 9 also exceeds q = 3, yet the keep_x message wins, so keep_x is checked
              // before keep_y.
              o.keep_x = 0;
              o.keep_y = 9;
            }),
       "invalid_argument: invalid argument: keep_x must be >= 1 (keep_x=0 would produce an "
       "empty component)"},
      {"keep_y > q",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::RawPerm, [](auto& o) { o.keep_y = 4; }),
       "invalid_argument: invalid argument: keep_y=4 exceeds n_targets=3"},
      {"max_iter = 0",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::RawPerm,
            [](auto& o) {
              // keep_x = 2 is below p = 5; this active selection is what makes max_iter = 0 an
              // error.
              o.keep_x = 2;
              o.max_iter = 0;
            }),
       "invalid_argument: invalid argument: max_iter must be >= 1 when keep_x or keep_y selects "
       "fewer than all columns (max_iter=0 would skip selection entirely)"},
      {"tol NaN",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::RawPerm,
            [](auto& o) {
              // keep_y = 1 is below q = 3, which activates selection and so the tol check.
              o.keep_y = 1;
              o.tol = std::nan("");
            }),
       "invalid_argument: invalid argument: tol must be finite and >= 0 when keep_x or keep_y "
       "selects fewer than all columns (got tol=NaN)"},
      {"raw_perm",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::RawPerm, [](auto& o) { o.args.n_splits = 0; }),
       refusal("raw_perm")},
      {"score", b.xv(), b.yv(), 1, with(TestMethod::Score, same), refusal("score")},
      {"e", b.xv(), b.yv(), 1, with(TestMethod::E, same), refusal("e")},
      {"n_splits",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::SplitExact,
            [](auto& o) {
              // n_perm = 0 would also fail, but the n_splits message comes first.
              o.args.n_splits = 1;
              o.args.n_perm = 0;
            }),
       "invalid_argument: invalid argument: n_splits must be \u2265 2, got 1"},
      {"n_perm",
       b.xv(),
       b.yv(),
       1,
       with(TestMethod::Auto, [](auto& o) { o.args.n_perm = 0; }),
       "invalid_argument: invalid argument: n_perm must be \u2265 1, got 0"},
      {"too small",
       MatView::row_major(b.x.data(), 5, 5),
       MatView{b.y.data(), 5, 3, 1, 30},
       1,
       with(TestMethod::SplitNb, [](auto& o) { o.args.n_perm = 0; }),
       "invalid_argument: invalid argument: n=5 too small for k=1 under split methods (need n "
       "\u2265 k+5)"},
  };
  // Every case must fail, and the whole error text, code included, must match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_pls3_confirmatory_test(c.x, c.y, c.k, c.opts);
    ASSERT_FALSE(out);
    EXPECT_EQ(error_text(out.error()), c.expected);
  }
}

// Each of the 12 seeds draws new splits and a new single permutation; 2 is the smallest n_splits
// the checks accept.
TEST(Pls3Confirmatory, OnePermutationGivesAHalfOrOne) {
  const Blocks b = two_blocks(30, 5, 2, 3, 0.0);
  std::vector<double> seen;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    Pls3ConfirmatoryOpts o = opts_for(TestMethod::SplitExact, 1, 2);
    o.seed = seed;
    const auto out = run_pls3_confirmatory_test(b.xv(), b.yv(), 1, o);
    ASSERT_TRUE(out);
    // With one permutation the test allows only two p-values, 0.5 and 1.0.
    EXPECT_TRUE(out->pvalue == 0.5 || out->pvalue == 1.0) << out->pvalue;
    seen.push_back(out->pvalue);
  }
  // Without signal both answers turn up.
  EXPECT_NE(std::count(seen.begin(), seen.end(), 0.5), 0);
  EXPECT_NE(std::count(seen.begin(), seen.end(), 1.0), 0);
}

// The sparse and dual paths are reached only from here: the same bits on 1 to 3 threads
// and under budgets that batch one split, or one column's work, at a time.
TEST(Pls3Confirmatory, SameBitsForEveryThreadCountAndBudget) {
  // p = 150 against n = 36 makes split_exact wide, so the first two cases take the dual route.
  const Blocks wide = two_blocks(36, 150, 3, 29);
  std::vector<Pls3ConfirmatoryOpts> cases;
  cases.push_back(opts_for(TestMethod::SplitExact, 15, 4));  // dual, dense
  cases.push_back(opts_for(TestMethod::SplitExact, 15, 4));
  cases.back().keep_y = 2;  // dual, Y-sparse
  cases.push_back(opts_for(TestMethod::SplitExact, 7, 3));
  cases.back().keep_x = 20;  // direct, X-sparse
  // split_nb accepts n_perm = 0, and force keeps it on split_nb even if its gate would fire.
  cases.push_back(opts_for(TestMethod::SplitNb, 0, 6));
  cases.back().args.force = true;  // fast, with its refill
  const auto run_all = [&] {
    std::vector<Vec> out;
    for (const auto& o : cases)
      out.push_back(numbers(*run_pls3_confirmatory_test(wide.xv(), wide.yv(), 1, o)));
    return out;
  };
  // The reference bits come from the default thread setting with no budget set.
  const std::vector<Vec> base = run_all();
  for (int threads : {1, 2, 3}) {
    for (const char* budget : {"0", "1K", static_cast<const char*>(nullptr)}) {
      // The budget ("0", "1K" or unset) is held only for this pass, so every pass runs under
      // exactly one budget.
      const ScopedBudget scoped(budget);
      // in_arena runs the whole batch on the given number of threads; every result must equal the
      // reference bit for bit.
      const std::vector<Vec> got = in_arena(threads, run_all);
      for (std::size_t i = 0; i < base.size(); ++i)
        EXPECT_TRUE(same_bits(got[i], base[i])) << "case " << i << ", " << threads << " threads";
    }
  }
}

TEST(PermutationTable, RowsComeFromTheirOwnSubSeeds) {
  // Seed 3 appears twice, so rows 0 and 2 must come out equal: a row depends only on its own
  // sub-seed, not on its position in the table.
  const std::vector<std::uint64_t> seeds = {3, 99, 3};
  const PermutationTable t = pls3_seed_generators(seeds, 9);
  EXPECT_TRUE(t.narrow());
  ASSERT_EQ(t.rows(), 3u);
  for (std::uint64_t j = 0; j < 3; ++j) {
    ChaCha8Stream stream = stream_from_u64(seeds[j]);
    const std::vector<std::uint64_t> expected = random_permutation(9, stream);
    // with_row and at must give the same values as random_permutation on a stream made from that
    // row's seed.
    t.with_row(j, [&](auto row) {
      ASSERT_EQ(row.size(), 9u);
      for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(row[i], expected[i]);
    });
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(t.at(j, i), expected[i]);
  }
}

TEST(PermutationTable, WidthSizesAndBrokenInvariants) {
  // 32-bit indices up to n = 2^32; the widths are chosen without allocating anything.
  EXPECT_TRUE(PermutationTable(0, std::uint64_t{1} << 32).narrow());
  EXPECT_FALSE(PermutationTable(0, (std::uint64_t{1} << 32) + 1).narrow());
  // A size that cannot be represented fails as an allocation, before any memory is asked for.
  EXPECT_THROW(PermutationTable(std::uint64_t{1} << 62, 30), std::bad_alloc);
  EXPECT_THROW(PermutationTable(UINT64_MAX, UINT64_MAX), std::bad_alloc);
  PermutationTable t(2, 3);
  // bad contains 3, which is outside 0..2 for n = 3, and short_order has only two entries; row 2
  // is out of range for a two-row table.
  const std::vector<std::uint64_t> bad = {0, 3, 1}, short_order = {0, 1};
  EXPECT_THROW(t.set_row(0, bad), Panic);
  EXPECT_THROW(t.set_row(0, short_order), Panic);
  EXPECT_THROW(t.set_row(2, std::vector<std::uint64_t>{0, 1, 2}), Panic);
  // A valid row is accepted and read back; column 3 and row 2 are both outside the 2 by 3 table.
  t.set_row(1, std::vector<std::uint64_t>{2, 0, 1});
  EXPECT_EQ(t.at(1, 0), 2u);
  EXPECT_THROW(t.at(1, 3), Panic);
  EXPECT_THROW(t.at(2, 0), Panic);
}

}  // namespace
}  // namespace vexlor::core
