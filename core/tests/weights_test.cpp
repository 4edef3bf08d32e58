/*
 * Tests the input and weight checks of vexlor::core: fit argument validation, the non-finite scan
 * over vector and matrix views of any layout, normalisation of weights to unit mean with Kish's
 * effective sample size, the n_eff test against k, row scaling, and weight summaries. Several
 * tests reach one result by two routes and require equal output: scaled against unscaled weights,
 * a chunked summary against prepare_weights, and the constant-weight shortcut against term-by-term
 * sums compared bit for bit.
 */
#include "vexlor/core/weights.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <span>
#include <limits>
#include <utility>
#include <vector>

#include "test_util.hpp"

namespace vexlor::core {
namespace {

// The view points into v's storage, so v must outlive every use of it.
VecView view(const std::vector<double>& v) { return VecView::contiguous(v.data(), v.size()); }

std::string message_of(const CoreError& e) { return e.message(); }

TEST(CheckFitArgs, OrderAndMessages) {
  const std::vector<double> y{1, 2, 3}, ybad{1, std::nan(""), 3};
  // With p = 5 features, keep left unset is accepted alongside k = 2.
  EXPECT_TRUE(check_fit_args(5, view(y), 2, std::nullopt));
  EXPECT_TRUE(check_fit_args(5, view(y), 5, 5));  // keep = p accepted
  // Each case breaks a rule that the checks reach first, which pins their order: a NaN in y is
  // reported though k = 0 and keep = 0 are also bad, k = 0 before keep = 9 > p, and k = 6 > p
  // before keep = 0.
  const struct {
    std::vector<double> y;
    std::uint64_t k;
    std::optional<std::uint64_t> keep;
    std::string want;
  } cases[] = {
      {ybad, 0, 0, "non-finite values in input"},
      {y, 0, 9, "invalid argument: k must be >= 1"},
      {y, 6, 0, "k=6 exceeds maximum 5"},
      {y, 2, 0, "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {y, 2, 6, "invalid argument: keep=6 exceeds n_features=5"},
  };
  for (const auto& c : cases) {
    const Status s = check_fit_args(5, view(c.y), c.k, c.keep);
    ASSERT_FALSE(s);
    EXPECT_EQ(message_of(s.error()), c.want);
  }
}

TEST(FindNonFinite, AnyLayout) {
  Mat x = Mat::Ones(3, 4);
  EXPECT_TRUE(find_non_finite(MatView::of(x)));
  x(2, 1) = -std::numeric_limits<double>::infinity();
  // A single -inf among twelve ones is enough to refuse, under the code non_finite_input.
  EXPECT_EQ(find_non_finite(MatView::of(x)).error().code(), "non_finite_input");
  // The row-major copy keeps the -inf at (2, 1), so the scan must find it through row-major
  // strides as well.
  const RowMajorMatrix xr = x;
  EXPECT_FALSE(find_non_finite(MatView::row_major(xr.data(), 3, 4)));
}

// The scan reads blocks of values and tests each block once: a bad value
// must be found wherever it sits (block body, tail of a run, last run) and in
// every layout, including runs with a gap between them.
TEST(FindNonFinite, EveryPositionAndLayout) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  const std::size_t n = 37, p = 1030;
  // The buffer holds 2*n*p values, room for views whose runs are spaced apart, and -1.5 is a
  // finite filler.
  std::vector<double> buf(2 * n * p, -1.5);
  for (const auto& [v, name] : testing::layouts_in(buf, n, p)) {
    EXPECT_TRUE(find_non_finite(v)) << name;
    for (const auto& [i, j] : {std::pair<std::size_t, std::size_t>{0, 0}, {n - 1, p - 1},
                               {5, 1027}, {36, 3}, {20, 600}}) {
      for (double b : bad) {
        // element_of maps (i, j) through the view's layout to the buffer slot it reads.
        double& e = testing::element_of(buf, v, i, j);
        e = b;
        EXPECT_FALSE(find_non_finite(v)) << name << " at " << i << ", " << j;
        // Restoring the filler keeps exactly one bad value in the view per check.
        e = -1.5;
      }
    }
  }
  std::vector<double> vec(1000, 2.0);
  vec[999] = bad[1];
  EXPECT_FALSE(find_non_finite(VecView::contiguous(vec.data(), 1000)));
  // A length of 999 stops just before the infinity at index 999.
  EXPECT_TRUE(find_non_finite(VecView::contiguous(vec.data(), 999)));
  // Stride -2 from index 999 visits 999, 997, ..., 1 over 500 entries, so the infinity is the
  // first value read.
  EXPECT_FALSE(find_non_finite(VecView{vec.data() + 999, 500, -2}));
}

// An empty view returns at once, however large its other extent.
TEST(FindNonFinite, EmptyViewsOfHugeExtent) {
  const double one = 1.0;
  // Only one double exists at &one, so a view with a zero extent must not read anything, whatever
  // its other extent or strides.
  const std::size_t huge = std::size_t{1} << 59;
  const MatView views[] = {
      MatView::col_major(&one, 0, huge),
      MatView::row_major(&one, huge, 0),
      MatView::col_major(&one, huge, 0),
      MatView::row_major(&one, 0, huge),
      {&one, 0, huge, 3, 5},
      {&one, huge, 0, 5, 3},
  };
  for (const MatView& v : views) EXPECT_TRUE(find_non_finite(v));
}

TEST(PrepareWeights, RulesAndErrors) {
  {
    auto r = prepare_weights(std::nullopt, 4);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->weights);
    // Absent weights leave n_eff equal to n.
    EXPECT_EQ(r->n_eff, 4.0);
  }
  {  // all equal: treated as absent
    const std::vector<double> w(5, 2.5);
    auto r = prepare_weights(view(w), 5);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->weights);
    EXPECT_EQ(r->n_eff, 5.0);
  }
  {  // Kish's n_eff = (sum w)^2 / sum w^2
    const std::vector<double> w{1, 1, 2};
    auto r = prepare_weights(view(w), 3);
    ASSERT_TRUE(r && r->weights);
    // Sum 4 over 3 rows gives mean 4/3, so weights scale to 0.75, 0.75, 1.5; n_eff = 4^2 / (1 + 1
    // + 4) = 16/6.
    EXPECT_EQ(*r->weights, (Vec{{0.75, 0.75, 1.5}}));
    EXPECT_EQ(r->n_eff, 16.0 / 6.0);
  }
  // A length mismatch is reported before any value, and among values the first bad entry in index
  // order decides: -1 before NaN gives negative, NaN before -1 gives non-finite.
  const struct {
    std::vector<double> w;
    std::size_t n;
    const char* code;
    const char* msg;
  } bad[] = {
      {{1, 2}, 3, "invalid_weights", "invalid weights: length_mismatch"},
      {{-1, std::nan("")}, 2, "invalid_weights", "invalid weights: negative"},
      {{std::nan(""), -1}, 2, "non_finite_input", "non-finite values in input"},
      {{0, 0, 0}, 3, "invalid_weights", "invalid weights: all_zero"},
  };
  for (const auto& c : bad) {
    auto r = prepare_weights(view(c.w), c.n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// Sums of huge or tiny weights overflow or underflow; both results are
// scale-free, so they must match those of the same weights rescaled.
TEST(PrepareWeights, ExtremeMagnitudesGiveTheScaleFreeResult) {
  const std::vector<double> base{1, 1, 2, 0, 0.5};
  auto ref = prepare_weights(view(base), 5);
  ASSERT_TRUE(ref && ref->weights);
  // At 2^1000 the squares overflow and at 2^-1060 they underflow, yet normalised weights, n_eff
  // and the k test must equal those of the unscaled base.
  for (int e : {1000, 600, -600, -1060}) {
    std::vector<double> w;
    for (double b : base) w.push_back(std::ldexp(b, e));
    auto r = prepare_weights(view(w), 5);
    ASSERT_TRUE(r) << e;
    ASSERT_TRUE(r->weights) << e;
    EXPECT_EQ(*r->weights, *ref->weights) << e;
    EXPECT_EQ(r->n_eff, ref->n_eff) << e;
    auto k = check_weights_for_k(view(w), 5, 2);
    EXPECT_TRUE(k) << e;
  }
  // Equal huge weights are still recognised as equal.
  const std::vector<double> big(4, 1e308);
  // Four weights of 1e308 overflow their sum, but are still taken as equal, giving no weights and
  // n_eff 4.
  auto r = prepare_weights(view(big), 4);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->weights);
  EXPECT_EQ(r->n_eff, 4.0);
  const Vec rs = fit_row_scale(view(big));
  // Equal weights scale every row by 1.
  EXPECT_EQ(rs, Vec(Vec::Ones(4)));
}

TEST(CheckWeightsForK, EffectiveSampleSize) {
  {
    const std::vector<double> w{1, 0, 0};
    // n_eff = 1^2 / 1 = 1, short of k + 1 = 2, so k = 1 is refused.
    auto r = check_weights_for_k(view(w), 3, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid weights: insufficient_effective_n");
  }
  {
    // Without weights n_eff is n, and n = 3 is short of k + 1 = 4.
    auto r = check_weights_for_k(std::nullopt, 3, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)");
  }
  EXPECT_TRUE(check_weights_for_k(std::nullopt, 4, 3));
  {  // n_eff = 16/6 = 2.67: k = 1 passes, k = 2 fails
    const std::vector<double> w{1, 1, 2};
    EXPECT_TRUE(check_weights_for_k(view(w), 3, 1));
    EXPECT_FALSE(check_weights_for_k(view(w), 3, 2));
  }
}

TEST(FitRowScale, SquareRootsOfUnitMeanWeights) {
  const std::vector<double> w{1, 1, 2};
  const Vec r = fit_row_scale(view(w));
  // Each entry is the square root of the unit-mean weight, 0.75, 0.75 and 1.5 from the sums above.
  EXPECT_EQ(r, (Vec{{std::sqrt(0.75), std::sqrt(0.75), std::sqrt(1.5)}}));
  const std::vector<double> zeros{0, 0}, empty;
  // Zero weights and no weights both give a zero sum, which fit_row_scale refuses by throwing
  // Panic.
  for (const auto& v : {zeros, empty}) {
    try {
      fit_row_scale(view(v));
      FAIL();
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "fit_row_scale: positive weight sum");
    }
  }
}

}  // namespace
}  // namespace vexlor::core

namespace vexlor::core {
namespace {

// The summariser asks for values by start index and output span; the lambda copies w[first ..
// first + out.size()) so any chunking it chooses reads the vector in order.
Result<WeightsSummary> summarize_vector(const std::vector<double>& w) {
  return summarize_weights(w.size(), [&](std::uint64_t first, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = w[first + i];
  });
}

// A broadcast weight vector is summarised without reading its n equal terms
// one by one: its sums, hence n_eff and the 1e-12 test, must be those of the
// term-by-term additions, ties to even and crossings of binades included.
TEST(SummarizeWeights, ConstantWeightsAsIfReadOneByOne) {
  const double values[] = {1.0, 3.0, 0.1, 1.0 + 0x1p-52, 1.0 + 0x3p-52, 3.0 + 0x1p-51, 1.0 + 0x1p-30, 7.0 / 3.0, 1e-300,
                           1e300, 0x1p-1074, 0x1.8p-1040, 5e-324 * 3, 123456.789};
  // Counts past 2^20 and 2^21 make runs of additions long enough for rounding of the running sum
  // to build up.
  const std::uint64_t counts[] = {1, 2, 3, 17, 1000, (1u << 20) + 7, (1u << 21) + 3};
  for (const double v : values) {
    for (const std::uint64_t n : counts) {
      SCOPED_TRACE(::testing::Message() << v << " x " << n);
      const auto fast = summarize_constant_weights(n, v);
      const auto slow = summarize_vector(std::vector<double>(n, v));
      ASSERT_TRUE(fast && slow);
      for (const auto& [a, b] : {std::pair{fast->sum, slow->sum}, std::pair{fast->sum_sq, slow->sum_sq},
                                 std::pair{fast->n_eff, slow->n_eff}}) {
        // Comparing bit patterns rather than values requires even the last rounding of every sum
        // to agree.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b));
      }
      EXPECT_EQ(fast->uniform, slow->uniform);
      // Every value listed is positive, so all n terms count as positive.
      EXPECT_EQ(fast->positive, n);
    }
  }
}

// The chunked summary must refuse in the same order and words as prepare_weights.
TEST(SummarizeWeights, RefusalsAndCountsAsPrepareWeights) {
  const double nan = std::nan("");
  const struct {
    std::vector<double> w;
    const char* want;  // the refusal, or none
  } cases[] = {
      {{1, nan, -1}, "non-finite values in input"},
      {{1, -1, nan}, "invalid weights: negative"},
      {{0, 0, 0}, "invalid weights: all_zero"},
      {{2, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    // For {2, 0, 0}, n_eff = 4 / 4 = 1 with one positive weight.
    const auto s = summarize_vector(c.w);
    const auto p = prepare_weights(view(c.w), c.w.size());
    if (c.want == nullptr) {
      ASSERT_TRUE(s && p);
      EXPECT_EQ(s->n_eff, p->n_eff);
      EXPECT_EQ(s->positive, 1u);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(p.error().message(), c.want);
  }
  for (const double w : {nan, -2.0, 0.0}) {
    // The constant shortcut gives the same refusal as five equal values read one by one.
    EXPECT_EQ(summarize_constant_weights(5, w).error().message(),
              summarize_vector(std::vector<double>(5, w)).error().message());
  }
  // n_eff against k: weighted and uniform weights in their own words, and
  // exactly 1 passes k = 0.
  const auto one = summarize_vector({2, 0, 0});
  // n_eff of exactly 1 fails k = 1 in the weights' wording but passes k = 0.
  EXPECT_EQ(check_effective_n(*one, 1).error().message(),
            "invalid weights: insufficient_effective_n");
  EXPECT_TRUE(check_effective_n(*one, 0));
  const auto flat = summarize_constant_weights(3, 2.0);
  // Equal weights are checked as unweighted, so the message reports n = 3 against k + 1 = 4.
  EXPECT_EQ(check_effective_n(*flat, 3).error().message(),
            "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)");
}

}  // namespace
}  // namespace vexlor::core
