/*
 * Checks the rotation stability run from several sides: results that match bit for bit under every
 * thread limit and memory budget, the same result rebuilt by hand from the replicate task and the
 * summary, the per-replicate byte estimate, the Procrustes step, failed replicates and the
 * skip-rate limit, and the order in which bad inputs are refused. Call gathers one set of data and
 * options and forwards them to run_rotation_stability. The summary tests skip the replicates and
 * feed hand-made deviations straight into summarize_rotation_stability, so each expected mean,
 * ratio and band can be worked out by hand.
 */
#include "vexlor/core/rotation_stability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fit_test_util.hpp"
#include "rotation_stability/replicate.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/runtime.hpp"

namespace vexlor::core {
namespace {

using detail::RotationDeviations;
using detail::RotationSummaryInputs;
using testing::random_matrix;
using testing::random_response;
using testing::same_bits;
using testing::ScopedEnv;

// NaN stands both for non-finite input and for a failed replicate's deviations.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Data {
  Mat x;
  Vec y;
};

// The response is generated from x with the next seed.
Data make_data(std::size_t n, std::size_t p, std::uint64_t seed) {
  Mat x = random_matrix(n, p, seed);
  Vec y = random_response(x, seed + 1);
  return {std::move(x), std::move(y)};
}

// Call keeps only a pointer to the data, so the Data must outlive it. The defaults are k = 3, seed
// 7 and 100 replicates.
struct Call {
  explicit Call(const Data* data) : d(data) {}

  const Data* d;
  std::uint64_t k = 3;
  std::optional<Mat> l;
  std::optional<Vec> w;
  RotationOpts rotation;
  RotationStabilityOpts opts{.seed = 7, .n_boot = 100};

  // L and the weights become views only when they are set. run changes no field, so a test can
  // change fields and call it again.
  Result<RotationStabilityOutput> run() const {
    std::optional<MatView> lv;
    if (l) lv = MatView::of(*l);
    std::optional<VecView> wv;
    if (w) wv = VecView::of(*w);
    return run_rotation_stability(MatView::of(d->x), VecView::of(d->y), k, lv, wv, rotation, opts);
  }
};

// Compares every field of the output, including each per-axis interval, with same_bits.
bool same_bits_output(const RotationStabilityOutput& a, const RotationStabilityOutput& b) {
  auto same_ci = [](const IntervalSummary& u, const IntervalSummary& v) {
    return same_bits(u.point, v.point) && same_bits(u.lower, v.lower) &&
           same_bits(u.upper, v.upper) && same_bits(u.sd, v.sd);
  };
  // Different per-axis sizes fail here first, so the loop below never indexes past the end of the
  // shorter list.
  if (a.variance_ratio_per_axis.size() != b.variance_ratio_per_axis.size()) return false;
  for (std::size_t j = 0; j < a.variance_ratio_per_axis.size(); ++j)
    if (!same_ci(a.variance_ratio_per_axis[j], b.variance_ratio_per_axis[j])) return false;
  return a.n_boot == b.n_boot && a.m == b.m && a.seed == b.seed &&
         same_ci(a.variance_ratio, b.variance_ratio) &&
         same_bits(a.variance_unrot, b.variance_unrot) &&
         same_bits(a.variance_rot, b.variance_rot) &&
         same_bits(a.variance_unrot_per_axis, b.variance_unrot_per_axis) &&
         same_bits(a.variance_rot_per_axis, b.variance_rot_per_axis) &&
         a.degenerate_baseline == b.degenerate_baseline && a.n_boot_finite == b.n_boot_finite &&
         same_bits(a.n_eff, b.n_eff);
}

TEST(RotationStability, SameBitsForEveryThreadLimitAndBudget) {
  const Data d = make_data(100, 6, 41);
  Call c{&d};
  // Built first and moved in: assigning the expression straight into the
  // empty optional draws a false may-be-uninitialised warning from g++ 12.
  Vec w = Vec::LinSpaced(100, 0.5, 2.0);
  c.w = std::move(w);
  std::optional<RotationStabilityOutput> reference;
  // Four thread settings times three budgets gives twelve runs, each compared with the first.
  for (const char* threads : {"1", "2", "3", static_cast<const char*>(nullptr)}) {
    for (const char* budget : {"0", "1K", static_cast<const char*>(nullptr)}) {
      ScopedEnv t(kNumThreadsVar, threads);
      ScopedEnv b(kMemoryBudgetVar, budget);
      // run_in_pool runs the call under the limits that the two environment variables have just
      // set.
      auto out = run_in_pool([&] { return c.run(); });
      ASSERT_TRUE(out.has_value()) << out.error().message();
      const std::string label = std::string("threads ") + (threads ? threads : "none") +
                                ", budget " + (budget ? budget : "default");
      // Only the first run is checked for m, the seed, and all 100 replicates being finite. The
      // weights range from 0.5 to 2.0, and n_eff must come out below the 100 rows.
      if (!reference) {
        reference = *out;
        EXPECT_EQ(out->m, 26u);  // ceil(100^0.7)
        EXPECT_EQ(out->seed, 7u);
        EXPECT_EQ(out->n_boot_finite, 100u);
        EXPECT_LT(out->n_eff, 100.0);
      } else {
        EXPECT_TRUE(same_bits_output(*out, *reference)) << label;
      }
    }
  }
}

TEST(RotationStability, ReplicatesTakeTheSubSeedsAndTheBootstrapTheNextDraw) {
  // Rebuilds the call from its pieces: the master stream's first n_boot draws
  // seed the replicates in order, the next one seeds the bootstrap.
  const Data d = make_data(50, 5, 43);
  Call c{&d};
  c.k = 2;
  const auto out = c.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();

  // Full-data fit with k = 2 and no weights, the same fit the call makes before its replicates.
  auto full = pls1_fit_model(MatView::of(d.x),
                             VecView::of(d.y),
                             2,
                             std::nullopt,
                             FitOpts{std::nullopt, false, true, false});
  ASSERT_TRUE(full.has_value());
  // The varimax rotation of the full-data W is the baseline that each replicate is compared
  // against.
  auto baseline = varimax_rotate(MatView::of(full->W), c.rotation, std::nullopt);
  ASSERT_TRUE(baseline.has_value());
  const detail::RotationReplicateInputs in{.x = MatView::of(d.x),
                                           .y = VecView::of(d.y),
                                           .k = 2,
                                           .m = out->m,
                                           .w_full = MatView::of(full->W),
                                           .w_rot_full = MatView::of(baseline->W_rot),
                                           .rotation = c.rotation};
  ChaCha8Stream master = stream_from_u64(7);
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(master, 100);
  std::vector<RotationDeviations> reps;
  // The replicates run in a plain loop in index order. The summary of their results must match the
  // engine's output bit for bit.
  for (std::uint64_t i = 0; i < 100; ++i)
    reps.push_back(detail::rotation_stability_replicate_task(in, i, seeds));
  // These inputs mirror the call: 50 unweighted rows give n_eff 50, and the other settings are the
  // options used by Call.
  const auto summary = detail::summarize_rotation_stability(reps,
                                                            {.k = 2,
                                                             .n_boot = 100,
                                                             .m = out->m,
                                                             .m_rate = 0.7,
                                                             .level = 0.95,
                                                             .seed = 7,
                                                             .bootstrap_seed = master.next_u64(),
                                                             .n_eff = 50.0,
                                                             .max_skip_rate = 0.01});
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(same_bits_output(*summary, *out));
  // Each replicate's deviations are squared distances of unit-norm columns.
  for (const RotationDeviations& r : reps) {
    for (Eigen::Index j = 0; j < 2; ++j) {
      EXPECT_GE(r.dev_unrot[j], 0.0);
      EXPECT_LE(r.dev_unrot[j], 2.0 + 1e-12);  // matched signs: at most |a - b|^2 = 2
      EXPECT_GE(r.dev_rot[j], 0.0);
    }
  }
}

TEST(RotationStability, ReplicateBytesCountTheSubsampleAndTheRefit) {
  // The last case checks that an impossible size saturates at UINT64_MAX instead of wrapping
  // around.
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    std::uint64_t m, p, k;
    bool weighted;
    std::uint64_t bytes;
  };
  // round_up8(m) p 8 (16 with weights: the weighted copy) + 40 round_up8(p) k + 32 round_up8(p)
  for (const Case& c : std::vector<Case>{{26, 6, 3, false, 32 * 6 * 8 + 40 * 8 * 3 + 32 * 8},
                                         {26, 6, 3, true, 32 * 6 * 16 + 40 * 8 * 3 + 32 * 8},
                                         {9, 10, 2, false, 16 * 10 * 8 + 40 * 16 * 2 + 32 * 16},
                                         {9, 10, 2, true, 16 * 10 * 16 + 40 * 16 * 2 + 32 * 16},
                                         {kMax, 3, 2, false, kMax}}) {
    // Example for the first case: m = 26 rounds up to 32 and p = 6 to 8, so 32 * 6 * 8 = 1536,
    // plus 40 * 8 * 3 = 960, plus 32 * 8 = 256, giving 2752.
    EXPECT_EQ(detail::replicate_bytes_for(c.m, c.p, c.k, c.weighted), c.bytes)
        << "m=" << c.m << " p=" << c.p << " k=" << c.k << " weighted=" << c.weighted;
  }
}

TEST(RotationStability, ProcrustesRecoversAnOrthogonalTurn) {
  const Mat a = random_matrix(9, 3, 5);
  const double t = 0.4;
  Mat q0(3, 3);
  // q0 turns the first two axes by 0.4 rad and flips the third. It is orthogonal with determinant
  // -1, so the expected result is not a proper rotation.
  q0 << std::cos(t), -std::sin(t), 0,  //
      std::sin(t), std::cos(t), 0,     //
      0, 0, -1;
  const Mat b = a * q0;
  const Mat q = detail::procrustes_rotation(MatView::of(a), MatView::of(b));
  // q must match q0 entry by entry to within 1e-12.
  EXPECT_LT((q - q0).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(RotationStability, FailedReplicatesCountAsNotFinite) {
  // Only four rows carry weight: most subsamples hold too few of them to refit
  // two components, so most replicates fail.
  const Data d = make_data(40, 5, 47);
  Call c{&d};
  c.k = 2;
  Vec w = Vec::Zero(40);
  // Four rows with weight 1 and all others 0 give n_eff = 4.
  for (int i : {0, 9, 21, 33}) w[i] = 1.0;
  c.w = std::move(w);
  // A limit of 1.0 lets the run finish despite the failed replicates, so their count can be
  // checked.
  c.opts.max_skip_rate = 1.0;
  const auto out = c.run();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_GT(out->n_boot_finite, 0u);
  EXPECT_LT(out->n_boot_finite, 100u);
  EXPECT_EQ(out->n_eff, 4.0);
  // Back at 0.01, the same failures exceed the limit and the whole run is refused.
  c.opts.max_skip_rate = 0.01;
  const auto refused = c.run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "resampling_degenerate");
}

TEST(RotationStability, RefusalsInOrder) {
  const Data d = make_data(20, 6, 51);
  // Each copy of d carries exactly one fault, so a case picks the fault it needs.
  Data nan_x = d;
  nan_x.x(4, 2) = kNaN;
  Data nan_y = d;
  nan_y.y[7] = kNaN;
  const Data short_y{d.x, d.y.head(19)};
  const Data wide = make_data(20, 9, 52);
  // 3^0.7 is about 2.16, which rounds up to m = 3, equal to n.
  const Data three = make_data(3, 4, 53);
  // 10^0.7 is about 5.01, which rounds up to m = 6, below k + 2 = 7 when k = 5.
  const Data ten = make_data(10, 6, 54);
  // Every column a multiple of one: a single component exhausts X.
  Data rank_one = d;
  // Column j is (j + 1) times column 0, so X has rank one.
  for (Eigen::Index j = 1; j < 6; ++j) rank_one.x.col(j) = double(j + 1) * d.x.col(0);

  // Each case also breaks what is checked after its own check, so that the
  // order shows.
  struct Case {
    const Data* d;
    std::uint64_t k = 3;
    double m_rate = 0.7;
    double level = 0.95;
    std::uint64_t n_boot = 100;
    std::optional<Mat> l{};
    std::optional<Vec> w{};
    std::string code{}, message{};
  };
  // Every weight is -1.
  const Vec negative = Vec::Constant(20, -1.0);
  // The refusal order these cases show: y length, k >= 1, k <= p, the k = 1 rotation check, k > 7,
  // L's column count, m_rate (0.95 is refused, so the upper bound is strict), level, n_boot,
  // non-finite X then y, negative weights, truncation of the full-data fit, non-finite L, m equal
  // to n, and m below k + 2. Each case leaves later checks broken, so an earlier check must be the
  // one that fires.
  const std::vector<Case> cases = {
      {.d = &short_y,
       .k = 0,
       .code = "dimension_mismatch",
       .message = "dimension mismatch: X has shape (20, 6), y has length 19"},
      {.d = &d,
       .k = 0,
       .m_rate = 2.0,
       .code = "invalid_argument",
       .message = "invalid argument: k must be >= 1"},
      {.d = &d, .k = 7, .m_rate = 2.0, .code = "k_exceeds_max", .message = "k=7 exceeds maximum 6"},
      {.d = &nan_x,
       .k = 1,
       .m_rate = 2.0,
       .l = Mat::Zero(6, 2),
       .code = "invalid_argument",
       .message = "invalid argument: k=1: rotation indeterminacy diagnostic is meaningless on a "
                  "1-D subspace"},
      {.d = &wide,
       .k = 8,
       .n_boot = 1,
       .l = Mat::Zero(9, 2),
       .code = "invalid_argument",
       .message = "invalid argument: k>7 (8): signed-permutation enumeration is not tractable for "
                  "k > 7 (2^k * k! candidates per replicate). Use k <= 7, or reduce the subspace "
                  "dimension before calling this function."},
      {.d = &nan_x,
       .m_rate = 2.0,
       .l = Mat::Zero(6, 2),
       .code = "shape_mismatch",
       .message = "shape mismatch: L.ncols=2 but k=3"},
      {.d = &nan_x,
       .m_rate = 0.95,
       .level = 2.0,
       .code = "invalid_argument",
       .message = "invalid argument: m_rate must satisfy 0.5 < m_rate < 0.95, got 0.95"},
      {.d = &nan_x,
       .level = kNaN,
       .n_boot = 3,
       .code = "invalid_argument",
       .message = "invalid argument: level must satisfy 0.5 \u2264 level \u2264 0.99, got NaN"},
      {.d = &nan_x,
       .n_boot = 99,
       .code = "invalid_argument",
       .message = "invalid argument: n_boot must be \u2265 100, got 99"},
      {.d = &nan_x,
       .w = negative,
       .code = "non_finite_input",
       .message = "non-finite values in input"},
      {.d = &nan_y,
       .w = negative,
       .code = "non_finite_input",
       .message = "non-finite values in input"},
      {.d = &d, .w = negative, .code = "invalid_weights", .message = "invalid weights: negative"},
      {.d = &rank_one,
       .l = Mat::Constant(4, 3, kNaN),
       .code = "invalid_input",
       .message =
           "invalid input: pls1_rotation_stability: the full-data PLS1 fit truncated to "
           "k_used=1 < requested k=3: NIPALS short-circuited on the 2 component (norm < "
           "1e-14, or at the rounding floor relative to \u2016X\u2016_F\u00b7\u2016y\u2016), "
           "so X or y has fewer than k informative directions. Lower k to at most k_used (a "
           "rotation needs at least 2 components)."},
      {.d = &three,
       .k = 2,
       .l = Mat::Constant(4, 2, kNaN),
       .code = "invalid_input",
       .message = "invalid input: L contains non-finite values"},
      {.d = &three,
       .k = 2,
       .code = "invalid_argument",
       .message = "invalid argument: resolved m = 3 (from n=3, m_rate=0.7) equals n; need m < n"},
      {.d = &ten,
       .k = 5,
       .code = "invalid_argument",
       .message = "invalid argument: resolved m = 6 (from n=10, m_rate=0.7) is too small for k=5; "
                  "need m \u2265 k+2"},
  };
  // Each case starts from a fresh Call and overrides k, L, weights, m_rate, level and n_boot. The
  // seed stays at 7.
  for (const Case& c : cases) {
    Call call{c.d};
    call.k = c.k;
    call.l = c.l;
    call.w = c.w;
    call.opts.m_rate = c.m_rate;
    call.opts.level = c.level;
    call.opts.n_boot = c.n_boot;
    const auto out = call.run();
    ASSERT_FALSE(out.has_value()) << c.message;
    EXPECT_EQ(out.error().code(), c.code) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

// ---- summary ------------------------------------------------------------------------

RotationDeviations deviations(std::vector<double> unrot, std::vector<double> rot) {
  // The Maps view the argument vectors only for the length of this call.
  return {Eigen::Map<Vec>(unrot.data(), Eigen::Index(unrot.size())),
          Eigen::Map<Vec>(rot.data(), Eigen::Index(rot.size()))};
}

// k = 2, level 0.9 and seed 3 throughout. Only n_boot and the skip limit vary from test to test.
RotationSummaryInputs summary_inputs(std::uint64_t n_boot, double max_skip_rate = 0.01) {
  return {.k = 2,
          .n_boot = n_boot,
          .m = 10,
          .m_rate = 0.7,
          .level = 0.9,
          .seed = 3,
          .bootstrap_seed = 11,
          .n_eff = 20.0,
          .max_skip_rate = max_skip_rate};
}

TEST(RotationStabilitySummary, MeansTotalsAndPointRatios) {
  const std::vector<RotationDeviations> reps = {
      deviations({1.0, 4.0}, {2.0, 1.0}),
      deviations({kNaN, 1.0}, {1.0, 1.0}),  // not finite: left out
      deviations({3.0, 2.0}, {2.0, 5.0}),
  };
  // Replicates 0 and 2 are finite. Their unrotated axis means are (1 + 3) / 2 = 2 and (4 + 2) / 2
  // = 3, and their rotated means are (2 + 2) / 2 = 2 and (1 + 5) / 2 = 3. Both totals are 5, so
  // every ratio is 1. A limit of 0.5 admits the one failure in three.
  const auto out = detail::summarize_rotation_stability(reps, summary_inputs(3, 0.5));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->n_boot_finite, 2u);
  EXPECT_EQ(out->variance_unrot_per_axis, Eigen::Vector2d(2.0, 3.0));
  EXPECT_EQ(out->variance_rot_per_axis, Eigen::Vector2d(2.0, 3.0));
  EXPECT_EQ(out->variance_unrot, 5.0);
  EXPECT_EQ(out->variance_rot, 5.0);
  EXPECT_EQ(out->variance_ratio.point, 1.0);
  EXPECT_EQ(out->variance_ratio_per_axis[0].point, 1.0);
  EXPECT_EQ(out->n_boot, 3u);
  EXPECT_EQ(out->seed, 3u);
  EXPECT_EQ(out->level, 0.9);
  EXPECT_LE(out->variance_ratio.lower, out->variance_ratio.upper);
  // The two finite replicates differ, so the resampled ratios spread and sd is positive.
  EXPECT_GT(out->variance_ratio.sd, 0.0);
}

TEST(RotationStabilitySummary, IdenticalReplicatesGiveABandOfOnePoint) {
  // Every resample of identical replicates gives the same ratios. Per axis these are 0.25 / 0.5 =
  // 0.5 and 0.5 / 0.25 = 2, and the total ratio is 0.75 / 0.75 = 1.
  const std::vector<RotationDeviations> reps(50, deviations({0.5, 0.25}, {0.25, 0.5}));
  const auto out = detail::summarize_rotation_stability(reps, summary_inputs(50));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->degenerate_baseline);
  for (const IntervalSummary& ci :
       {out->variance_ratio, out->variance_ratio_per_axis[0], out->variance_ratio_per_axis[1]}) {
    EXPECT_EQ(ci.lower, ci.point);
    EXPECT_EQ(ci.upper, ci.point);
    EXPECT_EQ(ci.sd, 0.0);
  }
  EXPECT_EQ(out->variance_ratio_per_axis[0].point, 0.5);
  EXPECT_EQ(out->variance_ratio_per_axis[1].point, 2.0);
}

TEST(RotationStabilitySummary, ExactMatchesGiveADegenerateBaseline) {
  // With all unrotated deviations at zero there is no baseline to divide by, so every ratio and
  // band is NaN.
  const std::vector<RotationDeviations> reps(20, deviations({0.0, 0.0}, {0.0, 0.0}));
  const auto out = detail::summarize_rotation_stability(reps, summary_inputs(20));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->variance_unrot, 0.0);
  EXPECT_TRUE(out->degenerate_baseline);
  for (const IntervalSummary& ci :
       {out->variance_ratio, out->variance_ratio_per_axis[0], out->variance_ratio_per_axis[1]}) {
    EXPECT_TRUE(std::isnan(ci.point));
    EXPECT_TRUE(std::isnan(ci.lower));
    EXPECT_TRUE(std::isnan(ci.upper));
    EXPECT_TRUE(std::isnan(ci.sd));
  }
}

TEST(RotationStabilitySummary, AxisWithoutUnrotatedDeviationGetsNoBand) {
  std::vector<RotationDeviations> reps;
  for (int i = 0; i < 30; ++i)
    reps.push_back(deviations({0.1 * (i % 7 + 1), 0.0}, {0.05 * (i % 5 + 1), 0.2}));
  const auto out = detail::summarize_rotation_stability(reps, summary_inputs(30));
  ASSERT_TRUE(out.has_value());
  const IntervalSummary& zero_axis = out->variance_ratio_per_axis[1];
  EXPECT_TRUE(std::isnan(zero_axis.point) && std::isnan(zero_axis.lower) &&
              std::isnan(zero_axis.upper) && std::isnan(zero_axis.sd));
  const IntervalSummary& axis = out->variance_ratio_per_axis[0];
  EXPECT_TRUE(std::isfinite(axis.lower) && std::isfinite(axis.upper) && axis.sd > 0.0);
  EXPECT_LE(axis.lower, axis.upper);
  EXPECT_FALSE(out->degenerate_baseline);
}

TEST(RotationStabilitySummary, SkipRateLimit) {
  auto with_failures = [](std::size_t total, std::size_t failed) {
    std::vector<RotationDeviations> reps(total, deviations({0.5, 0.25}, {0.25, 0.5}));
    for (std::size_t i = 0; i < failed; ++i)
      reps[i * 7 % total] = deviations({kNaN, kNaN}, {kNaN, kNaN});
    return reps;
  };
  struct Case {
    std::size_t total, failed;
    double max_skip_rate;
    const char* message;  // nullptr: passes
  };
  // 10/1000 = 0.010 equals the limit and passes, while 11/1000 = 0.011 is refused, so only a rate
  // strictly above the limit trips. An empty message checks the error kind and counts but not the
  // text.
  const Case cases[] = {
      {1000, 10, 0.01, nullptr},
      {1000,
       11,
       0.01,
       "Resampling degenerate: 11/1000 draws (skip_rate=0.011) failed per-subsample validation, "
       "exceeding "
       "`max_skip_rate` (threshold=0.010). The resampling loop cannot produce an unbiased CI under "
       "these "
       "conditions \u2014 surviving draws over-represent rows with high positive weight. Likely "
       "causes: "
       "requested `k` is too large for the effective sample size, the weight vector is "
       "concentrated on too "
       "few rows, or `m_rate` is too low. Remediation: lower `k`, soften the weight distribution, "
       "raise "
       "`m_rate`, or raise `max_skip_rate` to accept the truncation knowingly."},
      {100, 100, 1.0, ""},      // none finite fails whatever the limit
      {100, 99, 2.0, nullptr},  // not range-checked: above 1 never trips
      {100, 0, -0.1, ""},       // below 0 always trips
      {100, 5, kNaN, nullptr},  // a NaN limit never trips
  };
  for (const Case& c : cases) {
    const auto out = detail::summarize_rotation_stability(with_failures(c.total, c.failed),
                                                          summary_inputs(c.total, c.max_skip_rate));
    const std::string label = std::to_string(c.failed) + "/" + std::to_string(c.total);
    if (c.message == nullptr) {
      ASSERT_TRUE(out.has_value()) << label;
      EXPECT_EQ(out->n_boot_finite, c.total - c.failed) << label;
      continue;
    }
    ASSERT_FALSE(out.has_value()) << label;
    // get_if returns null unless the error is ResamplingDegenerate. Its counts must equal the
    // failed and total draws.
    const auto* e = out.error().get_if<CoreError::ResamplingDegenerate>();
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->skipped, c.failed);
    EXPECT_EQ(e->total, c.total);
    if (*c.message) {
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vexlor::core
