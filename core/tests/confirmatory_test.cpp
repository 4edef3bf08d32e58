// The confirmatory test driver and its split routes: the draw order of the master stream
// (replayed here step by step with the explicit per-fold fit), the fast paths against the
// explicit route, the gates' rerouting, the checks only the core reaches, and the routes
// that are not built yet.

#include "vexlor/core/confirmatory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "confirmatory_design.hpp"
#include "linalg/fixed_math.hpp"
#include "split_reference.hpp"
#include "test_util.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/fold.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

using testing::Design;
using testing::design;
using testing::error_text;
using testing::same_bits;
using testing::unit_weights;

ConfirmatoryTestOpts opts_for(TestMethod method, std::uint64_t seed) {
  ConfirmatoryTestOpts o;
  o.seed = seed;
  o.args.method = method;
  o.args.n_perm = 19;
  o.args.n_splits = 6;
  return o;
}

// split_nb replayed: sub-seeds of the splits from the master stream, then one explicit
// fit per split.
RouteResult replay_split_nb(const Design& d,
                            std::uint64_t k,
                            std::uint64_t n_splits,
                            bool weighted,
                            ChaCha8Stream& master) {
  const std::optional<Vec> w = unit_weights(d, weighted);
  const auto splits = make_splits(d.n, k, n_splits, master);
  std::vector<double> corr;
  for (const RowSplit& s : *splits)
    corr.push_back(
        split_holdout_score(d.xv(), ResponseAccessor::of(d.yv()), k, s, view_of(w), std::nullopt));
  const std::uint64_t m = split_train_size(d.n, k);
  const CorrectedTTest t = corrected_split_t_test(corr, m, d.n - m);
  return RouteResult{estimate_rho_hat(corr, d.n - m), t.pvalue, t.rho};
}

// The no-refit route replayed: every split, then every permutation, straight from the
// master stream; one explicit fit per split and column.
RouteResult replay_split_perm_nr(const Design& d,
                                 std::uint64_t n_perm,
                                 std::uint64_t n_splits,
                                 bool weighted,
                                 ChaCha8Stream& master) {
  const std::optional<Vec> w = unit_weights(d, weighted);
  const std::uint64_t m = std::min(d.n / 2, d.n - 3);
  std::vector<RowSplit> splits;
  for (std::uint64_t s = 0; s < n_splits; ++s) splits.push_back(random_split(d.n, m, master));
  std::vector<Vec> columns{Vec(as_map(d.yv()))};
  for (std::uint64_t b = 0; b < n_perm; ++b) {
    const auto perm = random_permutation(d.n, master);
    Vec c(static_cast<Eigen::Index>(d.n));
    for (std::size_t i = 0; i < d.n; ++i) c[static_cast<Eigen::Index>(i)] = d.y[perm[i]];
    columns.push_back(std::move(c));
  }
  std::vector<Vec> z;
  for (const RowSplit& s : splits) {
    const FoldData fold = prepare_fold(d.xv(), s, view_of(w));
    Vec row(static_cast<Eigen::Index>(columns.size()));
    for (std::size_t b = 0; b < columns.size(); ++b)
      row[static_cast<Eigen::Index>(b)] =
          fisher_z(fold_holdout_corr(fold, s, ResponseAccessor::of(columns[b]), 1, std::nullopt));
    z.push_back(std::move(row));
  }
  const Vec means = mean_of_vectors(n_perm + 1, z);
  return RouteResult{std::nullopt,
                     permutation_pvalue(std::span<const double>(means.data(), n_perm + 1)),
                     detail::fixed_tanh(means[0])};
}

// The subsample intervals (100 replicates) replayed: the full fit, its leverages, and a
// stream from the master stream's next draw.
SubsampleCiOutput replay_intervals(
    const Design& d, std::uint64_t k, bool weighted, double m_rate, ChaCha8Stream& master) {
  const std::optional<Vec> w = unit_weights(d, weighted);
  ChaCha8Stream stream = stream_from_u64(master.next_u64());
  const auto model =
      pls1_fit_model(d.xv(), d.yv(), k, view_of(w), FitOpts{std::nullopt, false, true, false});
  const Vec lev = leverages(MatView::of(model->W));
  SubsampleCiOpts opts;
  opts.n_boot = 100;
  opts.m_rate = m_rate;
  auto ci = subsample_ci(
      d.xv(), d.yv(), k, VecView::of(model->beta), VecView::of(lev), opts, view_of(w), stream);
  if (!ci) ADD_FAILURE() << error_text(ci.error());
  return ci ? std::move(*ci) : SubsampleCiOutput{};
}

TEST(ConfirmatoryTest, SplitNbDrawsSplitSubSeedsThenTheIntervalSeed) {
  for (bool weighted : {false, true}) {
    for (std::uint64_t k : {1u, 2u}) {
      const Design d = design(60, 6, 3);
      ConfirmatoryTestOpts o = opts_for(TestMethod::SplitNb, 77);
      o.args.force = true;
      o.ci = true;
      o.n_boot = 100;
      o.m_rate = 0.8;
      const auto out = run_pls1_confirmatory_test({d.xv(), d.yv(), k, d.wv(weighted)}, o, false);
      ASSERT_TRUE(out.has_value()) << error_text(out.error());
      EXPECT_EQ(out->test_method, "split_nb");
      EXPECT_EQ(out->n_splits, 6u);
      EXPECT_FALSE(out->n_perm.has_value());
      EXPECT_EQ(out->seed, 77u);

      ChaCha8Stream master = stream_from_u64(77);
      const RouteResult ref = replay_split_nb(d, k, 6, weighted, master);
      // k = 1 runs the certified block products, k = 2 the same explicit fits as the replay.
      const double tol = k == 1 ? 1e-12 : 0.0;
      EXPECT_NEAR(out->pvalue, ref.pvalue, tol * 10) << "k " << k << " weighted " << weighted;
      EXPECT_NEAR(out->statistic, ref.statistic, tol);
      ASSERT_TRUE(out->rho_hat.has_value());
      EXPECT_NEAR(*out->rho_hat, *ref.rho_hat, tol * 100);

      // The intervals' stream starts from the master stream's next draw after the route.
      const SubsampleCiOutput ci = replay_intervals(d, k, weighted, 0.8, master);
      ASSERT_TRUE(out->ci.has_value());
      EXPECT_TRUE(same_bits(out->ci->beta_ci_lower, ci.beta_ci_lower));
      EXPECT_TRUE(same_bits(out->ci->leverage_se, ci.leverage_se));
      EXPECT_TRUE(same_bits(out->ci->holdout_corr.sd, ci.holdout_corr.sd));
      EXPECT_EQ(out->ci->n_boot, 100u);
    }
  }
}

TEST(ConfirmatoryTest, SplitExactWithoutRefitsDrawsSplitsThenPermutations) {
  for (bool weighted : {false, true}) {
    const Design d = design(50, 5, 8, 0.15);
    const auto out = run_pls1_confirmatory_test(
        {d.xv(), d.yv(), 1, d.wv(weighted)}, opts_for(TestMethod::SplitExact, 5), false);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    EXPECT_EQ(out->test_method, "split_exact");
    EXPECT_EQ(out->n_perm, 19u);
    EXPECT_EQ(out->n_splits, 6u);
    EXPECT_FALSE(out->rho_hat.has_value());
    EXPECT_FALSE(out->stable_rank.has_value());
    ChaCha8Stream master = stream_from_u64(5);
    const RouteResult ref = replay_split_perm_nr(d, 19, 6, weighted, master);
    EXPECT_EQ(out->pvalue, ref.pvalue) << weighted;
    EXPECT_NEAR(out->statistic, ref.statistic, 1e-12) << weighted;
  }
}

TEST(ConfirmatoryTest, PendingColumnsFilledByTheExplicitFitGiveItsResult) {
  // A response far from zero leaves every certified product of a per-split route pending
  // (split_nb takes that route with weights; unweighted, its passes shared by all splits
  // settle such a response): both routes then consist of explicit fits alone and agree
  // with the replay bit for bit.
  const Design d = design(40, 5, 12, 0.4, 1e14);
  ConfirmatoryTestOpts nb = opts_for(TestMethod::SplitNb, 9);
  nb.args.force = true;
  const auto out_nb = run_pls1_confirmatory_test({d.xv(), d.yv(), 1, d.wv(true)}, nb, false);
  ASSERT_TRUE(out_nb.has_value());
  ChaCha8Stream m1 = stream_from_u64(9);
  const RouteResult ref_nb = replay_split_nb(d, 1, 6, true, m1);
  EXPECT_TRUE(same_bits(out_nb->pvalue, ref_nb.pvalue));
  EXPECT_TRUE(same_bits(out_nb->statistic, ref_nb.statistic));

  const auto out_nr = run_pls1_confirmatory_test(
      {d.xv(), d.yv(), 1, std::nullopt}, opts_for(TestMethod::SplitExact, 9), false);
  ASSERT_TRUE(out_nr.has_value());
  ChaCha8Stream m2 = stream_from_u64(9);
  const RouteResult ref_nr = replay_split_perm_nr(d, 19, 6, false, m2);
  EXPECT_TRUE(same_bits(out_nr->pvalue, ref_nr.pvalue));
  EXPECT_TRUE(same_bits(out_nr->statistic, ref_nr.statistic));
}

TEST(ConfirmatoryTest, IntervalSeedStraddlingARefill) {
  // Find a seed whose no-refit draws end on the last word of a block, so that the
  // interval seed takes one word from the next refill.
  const Design d = design(30, 5, 4);
  std::optional<std::uint64_t> seed;
  for (std::uint64_t s = 0; s < 2000 && !seed; ++s) {
    ChaCha8Stream m = stream_from_u64(s);
    for (int i = 0; i < 2; ++i) random_split(30, 15, m);
    for (int b = 0; b < 10; ++b) random_permutation(30, m);
    if (m.index() == ChaCha8Stream::kBufferWords - 1) seed = s;
  }
  ASSERT_TRUE(seed.has_value());
  ConfirmatoryTestOpts o = opts_for(TestMethod::SplitExact, *seed);
  o.args.n_perm = 10;
  o.args.n_splits = 2;
  o.ci = true;
  o.n_boot = 100;
  o.m_rate = 0.9;
  const auto out = run_pls1_confirmatory_test({d.xv(), d.yv(), 1, std::nullopt}, o, false);
  ASSERT_TRUE(out.has_value()) << error_text(out.error());

  ChaCha8Stream m = stream_from_u64(*seed);
  replay_split_perm_nr(d, 10, 2, false, m);
  ASSERT_EQ(m.index(), ChaCha8Stream::kBufferWords - 1);
  const SubsampleCiOutput ci = replay_intervals(d, 1, false, 0.9, m);
  EXPECT_TRUE(same_bits(out->ci->beta_se, ci.beta_se));
  EXPECT_TRUE(same_bits(out->ci->holdout_corr.point, ci.holdout_corr.point));
}

TEST(ConfirmatoryTest, GatesResolveTheMethod) {
  // Copies of two columns: the split_nb gate fires.
  Design low = design(300, 6, 2);
  for (std::size_t i = 0; i < 300; ++i)
    for (std::size_t j = 2; j < 6; ++j) low.x[i * 6 + j] = low.x[i * 6 + j % 2];
  const Design good = design(300, 6, 2);

  ConfirmatoryTestOpts nb = opts_for(TestMethod::SplitNb, 1);
  nb.args.n_perm = 7;  // not read by split_nb: a reroute runs 1000 permutations
  const auto rerouted =
      run_pls1_confirmatory_test({low.xv(), low.yv(), 1, std::nullopt}, nb, false);
  ASSERT_TRUE(rerouted.has_value());
  EXPECT_EQ(rerouted->test_method, "split_exact");
  EXPECT_EQ(rerouted->n_perm, 1000u);
  EXPECT_EQ(rerouted->n_splits, 6u);
  ASSERT_TRUE(rerouted->stable_rank.has_value());
  EXPECT_LT(*rerouted->stable_rank, 3.0);

  nb.args.force = true;
  const auto forced = run_pls1_confirmatory_test({low.xv(), low.yv(), 1, std::nullopt}, nb, false);
  EXPECT_EQ(forced->test_method, "split_nb");
  EXPECT_TRUE(forced->stable_rank.has_value());

  const ConfirmatoryTestOpts au = opts_for(TestMethod::Auto, 1);
  const auto auto_good =
      run_pls1_confirmatory_test({good.xv(), good.yv(), 1, std::nullopt}, au, false);
  EXPECT_EQ(auto_good->test_method, "split_nb");
  EXPECT_EQ(auto_good->n_splits, 6u);
  EXPECT_FALSE(auto_good->n_perm.has_value());
  EXPECT_TRUE(auto_good->stable_rank.has_value());
  const auto auto_low =
      run_pls1_confirmatory_test({low.xv(), low.yv(), 1, std::nullopt}, au, false);
  EXPECT_EQ(auto_low->test_method, "split_exact");
  EXPECT_EQ(auto_low->n_perm, 19u);
  EXPECT_TRUE(auto_low->stable_rank.has_value());
  // n_eff below 250: no gate runs.
  const Design small = design(100, 6, 2);
  const auto auto_small =
      run_pls1_confirmatory_test({small.xv(), small.yv(), 1, std::nullopt}, au, false);
  EXPECT_EQ(auto_small->test_method, "split_exact");
  EXPECT_FALSE(auto_small->stable_rank.has_value());

  // A resolved method runs as given, without a gate.
  const auto resolved = run_pls1_confirmatory_test(
      {low.xv(), low.yv(), 1, std::nullopt}, opts_for(TestMethod::SplitNb, 1), true);
  EXPECT_EQ(resolved->test_method, "split_nb");
  EXPECT_FALSE(resolved->stable_rank.has_value());
}

TEST(ConfirmatoryTest, ChecksOnlyTheCoreReachesAndUnbuiltRoutes) {
  const Design d = design(40, 5, 6);
  const ConfirmatoryData data{d.xv(), d.yv(), 1, std::nullopt};
  struct Case {
    std::function<void(ConfirmatoryTestOpts&)> change;
    bool resolved;
    std::string text;
  };
  const std::vector<Case> cases{
      {[](auto& o) { o.keep = 0; },
       false,
       "invalid_argument: invalid argument: keep must be >= 1 (keep=0 would produce an empty "
       "component)"},
      {[](auto& o) { o.keep = 6; },
       false,
       "invalid_argument: invalid argument: keep=6 exceeds n_features=5"},
      // The keep refusal comes before the subsample options are looked at.
      {[](auto& o) {
         o.keep = 2;
         o.ci = true;
         o.n_boot = 5;
       },
       false,
       "invalid_argument: invalid argument: keep does not combine with ci: per-coordinate "
       "subsample CIs under selection are post-selection inference, which vexlor does not "
       "implement"},
      {[](auto& o) { o.args.method = TestMethod::Auto; },
       true,
       "internal: internal error: test_method='auto' reached dispatch unresolved"},
  };
  for (const Case& c : cases) {
    ConfirmatoryTestOpts o = opts_for(TestMethod::SplitExact, 4);
    c.change(o);
    const auto out = run_pls1_confirmatory_test(data, o, c.resolved);
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(error_text(out.error()), c.text);
  }
}

TEST(SplitPermNr, RefusalsGuardTheInterface) {
  const Design d = design(5, 3, 1);
  ChaCha8Stream m = stream_from_u64(1);
  struct Case {
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {2,
            std::nullopt,
            "run_split_perm_nr requires k = 1 (got k=2); use run_split_perm (split_exact's "
            "refit route) for k > 1"},
           {1,
            2,
            "run_split_perm_nr does not support sparse keep; use run_split_perm (split_exact's "
            "refit route) instead"},
           {1, std::nullopt, "n=5 too small for k=1 under split methods (need n \u2265 k+5)"},
       }) {
    const auto r = run_split_perm_nr(d.xv(), d.yv(), c.k, 3, 2, std::nullopt, c.keep, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), "invalid_argument: invalid argument: " + c.text);
  }
  EXPECT_EQ(m.next_u64(), stream_from_u64(1).next_u64());  // nothing drawn
}

TEST(SplitRoutes, SmallestSplitsAndConstantResponses) {
  // n = k + 5: three held-out rows, so no rho_hat.
  const Design d = design(6, 3, 2);
  ChaCha8Stream m = stream_from_u64(8);
  const auto nb = run_split_nb_test(d.xv(), d.yv(), 1, 4, std::nullopt, std::nullopt, m);
  ASSERT_TRUE(nb.has_value());
  EXPECT_FALSE(nb->rho_hat.has_value());
  EXPECT_TRUE(std::isfinite(nb->pvalue));

  // A constant response: every split scores 0, so t = 0 and p = 1/2.
  Design flat = design(30, 4, 2);
  std::fill(flat.y.begin(), flat.y.end(), 4.0);
  const auto c = run_split_nb_test(flat.xv(), flat.yv(), 1, 5, std::nullopt, std::nullopt, m);
  EXPECT_EQ(c->pvalue, 0.5);
  EXPECT_EQ(c->statistic, 0.0);
  const auto cp = run_split_perm_nr(flat.xv(), flat.yv(), 1, 9, 3, std::nullopt, std::nullopt, m);
  EXPECT_EQ(cp->pvalue, 1.0);  // every permuted mean ties the observed 0
  EXPECT_EQ(cp->statistic, 0.0);

  // With a keep the general path runs and rho_hat is absent.
  const Design g = design(40, 5, 3);
  const auto kept = run_split_nb_test(g.xv(), g.yv(), 1, 5, std::nullopt, 2, m);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->rho_hat.has_value());
}

TEST(SplitRoutes, OddRowsTakeTheTrainingAndHeldOutSizesApart) {
  // At odd n the held-out side has one row more than the training side: the t-test and
  // rho_hat must each take their own size, as the reference file gives them.
  const auto cases = testing::split_reference_cases("route");
  ASSERT_FALSE(cases.empty());
  for (const testing::ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.counts.at(0), p = c.counts.at(1), k = c.counts.at(2);
    const std::uint64_t n_splits = c.counts.at(3), seed = c.counts.at(4);
    const MatView x = MatView::row_major(c.fields.at("X").data(), n, p);
    const VecView y = VecView::contiguous(c.fields.at("y").data(), n);
    const auto m = static_cast<std::uint64_t>(c.fields.at("sizes").at(0));
    const auto n_test = static_cast<std::uint64_t>(c.fields.at("sizes").at(1));
    ASSERT_NE(m, n_test);

    ChaCha8Stream master = stream_from_u64(seed);
    const auto splits = make_splits(n, k, n_splits, master);
    std::vector<double> corr;
    for (const RowSplit& s : *splits) {
      ASSERT_EQ(s.first.size(), m);
      corr.push_back(
          split_holdout_score(x, ResponseAccessor::of(y), k, s, std::nullopt, std::nullopt));
    }
    const CorrectedTTest t = corrected_split_t_test(corr, m, n_test);
    const std::optional<double> rho_hat = estimate_rho_hat(corr, n_test);
    ASSERT_TRUE(rho_hat.has_value());
    ASSERT_GT(*rho_hat, 0.0);  // inside (0, 1): unclamped, so the size shows
    ASSERT_LT(*rho_hat, 1.0);

    ChaCha8Stream route = stream_from_u64(seed);
    const auto out = run_split_nb_test(x, y, k, n_splits, std::nullopt, std::nullopt, route);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    // k = 1 runs the certified block products, k = 2 the same explicit fits as here.
    EXPECT_NEAR(out->pvalue, t.pvalue, 1e-11);
    EXPECT_NEAR(out->statistic, t.rho, 1e-12);
    ASSERT_TRUE(out->rho_hat.has_value());
    EXPECT_NEAR(*out->rho_hat, *rho_hat, 1e-10);
  }
}

TEST(SplitRoutes, SameBitsForEveryPoolAndBudget) {
  const Design d = design(80, 12, 14);
  auto run = [&](TestMethod method, bool weighted) {
    ConfirmatoryTestOpts o = opts_for(method, 21);
    o.args.force = true;
    return *run_pls1_confirmatory_test({d.xv(), d.yv(), 1, d.wv(weighted)}, o, false);
  };
  for (TestMethod method : {TestMethod::SplitNb, TestMethod::SplitExact}) {
    for (bool weighted : {false, true}) {
      const ConfirmatoryTestOutcome base = run(method, weighted);
      // 24K runs split_exact's 20 columns in chunks of 8, 8 and 4 on one thread.
      for (const char* budget : std::vector<const char*>{"0", "1K", "24K", nullptr}) {
        testing::ScopedBudget b(budget);
        for (int threads : {1, 2, 3}) {
          const auto again = testing::in_arena(threads, [&] { return run(method, weighted); });
          EXPECT_TRUE(same_bits(again.pvalue, base.pvalue));
          EXPECT_TRUE(same_bits(again.statistic, base.statistic));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexlor::core
