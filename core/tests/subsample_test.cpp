// Subsamples, row-subset refits and subsample confidence intervals: option and rate checks
// with their exact texts, refits against scikit-learn, the summary against NumPy/SciPy
// numbers, and the same bits for every thread count and memory budget.

#include "vexlor/core/subsample.hpp"

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "subsample/summary.hpp"
#include "test_util.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"

namespace vexlor::core {
namespace {

// NaN and infinity serve here both as invalid option values and as expected results.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::error_text;
using testing::same_bits;
using testing::ScopedBudget;

// ---------------------------------------------------------------------------------------
// Options, m and the normal quantile
// ---------------------------------------------------------------------------------------

TEST(CheckCiOptions, RangesInOrderWithExactMessages) {
  // Each case edits a default SubsampleCiOpts and names the message expected after the fixed error
  // prefix.
  struct Case {
    std::function<void(SubsampleCiOpts&)> change;
    std::string expected;  // empty: accepted
  };
  // The cases show the bounds: m_rate must lie strictly between 0.5 and 0.95, level may lie
  // anywhere from 0.5 to 0.99 including both ends, n_boot must be at least 100, and both rates
  // must lie in [0, 1] including both ends. NaN fails every range test.
  const std::vector<Case> cases{
      {[](auto&) {}, ""},
      {[](auto& o) { o.m_rate = 0.5; }, "m_rate must satisfy 0.5 < m_rate < 0.95, got 0.5"},
      {[](auto& o) { o.m_rate = 0.95; }, "m_rate must satisfy 0.5 < m_rate < 0.95, got 0.95"},
      {[](auto& o) { o.m_rate = kNaN; }, "m_rate must satisfy 0.5 < m_rate < 0.95, got NaN"},
      {[](auto& o) { o.level = 0.5; }, ""},
      {[](auto& o) { o.level = 0.99; }, ""},
      {[](auto& o) { o.level = 0.995; },
       "level must satisfy 0.5 \u2264 level \u2264 0.99, got 0.995"},
      {[](auto& o) { o.n_boot = 99; }, "n_boot must be \u2265 100, got 99"},
      {[](auto& o) { o.n_boot = 100; }, ""},
      {[](auto& o) {
         o.max_failure_rate = 0.0;
         o.max_skip_rate = 1.0;
       },
       ""},
      {[](auto& o) {
         o.max_failure_rate = 1.0;
         o.max_skip_rate = 0.0;
       },
       ""},
      {[](auto& o) { o.max_failure_rate = -0.1; },
       "max_failure_rate must be in [0.0, 1.0], got -0.1"},
      {[](auto& o) { o.max_skip_rate = kNaN; }, "max_skip_rate must be in [0.0, 1.0], got NaN"},
      {[](auto& o) { o.max_skip_rate = 1.5; }, "max_skip_rate must be in [0.0, 1.0], got 1.5"},
      // The first failing check decides.
      {[](auto& o) {
         // Three fields are invalid here, yet only the level message comes back, so level is
         // checked before n_boot and max_skip_rate.
         o.n_boot = 5;
         o.level = 2.0;
         o.max_skip_rate = 3.0;
       },
       "level must satisfy 0.5 \u2264 level \u2264 0.99, got 2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh default per case keeps one case's edits out of the next.
    SubsampleCiOpts opts;
    cases[i].change(opts);
    const Status got = check_ci_options(opts);
    if (cases[i].expected.empty()) {
      EXPECT_TRUE(got.has_value()) << "case " << i << ": " << error_text(got.error());
    } else {
      ASSERT_FALSE(got.has_value()) << "case " << i;
      // The code name and a generic "invalid argument: " precede the specific text.
      EXPECT_EQ(error_text(got.error()), "invalid_argument: invalid argument: " + cases[i].expected)
          << "case " << i;
    }
  }
}

TEST(ResolveSubsampleM, SizeAndBothChecks) {
  // m is n^m_rate rounded up: 100^0.7 = 25.12 gives 26, and 10^0.7 = 5.01 gives 6.
  EXPECT_EQ(resolve_subsample_m(100, 2, 0.7).value(), 26u);  // 100^0.7 = 25.12
  EXPECT_EQ(resolve_subsample_m(10, 4, 0.7).value(), 6u);
  struct Case {
    std::uint64_t n, k;
    double rate;
    const char* message;
  };
  // With n = 0, m = 0 fails both checks and the holdout message wins, so m < n is checked before m
  // ≥ k + 2. With n = 3, 3^0.9 = 2.69 rounds up to m = 3 = n; it passes the k test (3 ≥ 1 + 2) but
  // leaves no holdout.
  for (const Case& c : {
           Case{3, 1, 0.9, "resolved m = 3 (from n=3, m_rate=0.9) leaves no holdout; need m < n"},
           Case{10,
                5,
                0.7,
                "resolved m = 6 (from n=10, m_rate=0.7) is too small for k=5; need m \u2265 k+2"},
           Case{0, 1, 0.7, "resolved m = 0 (from n=0, m_rate=0.7) leaves no holdout; need m < n"},
           Case{1000,
                UINT64_MAX,
                0.7,
                "resolved m = 126 (from n=1000, m_rate=0.7) is too small for "
                "k=18446744073709551615; need m "
                "\u2265 k+2"},
       }) {
    const auto got = resolve_subsample_m(c.n, c.k, c.rate);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(error_text(got.error()),
              std::string("invalid_argument: invalid argument: ") + c.message);
  }
}

// With n = 10000, p = 1000 and k = 2, the estimate is 160,000,000 + 160,000 + refit_bytes.
// refit_bytes is 112,000 + 640,000 = 752,000, giving 160,912,000 bytes per replicate.
TEST(SubsampleReplicateBytes, EstimateAndBatch) {
  EXPECT_EQ(subsample_replicate_bytes(10000, 1000, 2),
            16u * 10000 * 1000 + 16u * 10000 + refit_bytes(1000, 2, 10000));
  EXPECT_EQ(refit_bytes(1000, 2, 10000), 112000u + 8u * 8 * 10000);
  // A null budget is the unset case, labelled "default" further down.
  ScopedBudget unset(nullptr);
  // With no budget set, 13 replicates of this size are admitted per batch out of 1000.
  EXPECT_EQ(batch_size_for_budget(1000, subsample_replicate_bytes(10000, 1000, 2)), 13u);
  // An n that would overflow the product saturates at UINT64_MAX instead of wrapping.
  EXPECT_EQ(subsample_replicate_bytes(UINT64_MAX, 3, 1), UINT64_MAX);
}

// ---------------------------------------------------------------------------------------
// Refits on row subsets
// ---------------------------------------------------------------------------------------

struct RefitCase {
  // A reference case read from the data file. fields holds the named vectors y, W, coef, x_mean,
  // x_sd and y_sd, and rows lists the subset indices, which may repeat.
  std::string name;
  std::uint64_t n = 0, p = 0, k = 0;
  std::vector<double> x;  // row-major
  std::map<std::string, std::vector<double>> fields;
  std::vector<std::uint64_t> rows;
};

// Reads the reference file line by line. "case" starts a new case and every later line fills the
// last one, so a case line must come first. "rows" lines give indices, "X" gives the row-major
// matrix, and any other key becomes a named field.
std::vector<RefitCase> refit_cases() {
  std::ifstream in(std::string(VEXLOR_TEST_DATA_DIR) + "/refit_reference.txt");
  EXPECT_TRUE(in.good());
  std::vector<RefitCase> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (key == "case") {
      RefitCase c;
      std::uint64_t m;
      // m is read only to consume its token; it is never stored.
      s >> c.name >> c.n >> c.p >> c.k >> m;
      out.push_back(std::move(c));
    } else if (key == "rows") {
      for (std::uint64_t r; s >> r;) out.back().rows.push_back(r);
    } else {
      std::vector<double> values;
      // Values go through std::stod, which also accepts tokens such as nan and inf that operator>>
      // into a double rejects.
      for (std::string v; s >> v;) values.push_back(std::stod(v));
      if (key == "X") {
        out.back().x = std::move(values);
      } else {
        out.back().fields[key] = std::move(values);
      }
    }
  }
  // The file is expected to hold exactly two cases.
  EXPECT_EQ(out.size(), 2u);
  return out;
}

TEST(RefitOnRows, MatchesScikitLearnOnTheSameRows) {
  for (const RefitCase& c : refit_cases()) {
    const auto& ref = c.fields;
    const std::vector<double>& y = ref.at("y");
    const MatView xr = MatView::row_major(c.x.data(), c.n, c.p);
    const VecView yv = VecView::contiguous(y.data(), y.size());
    // The false flag is the pre-standardised switch that the PreStandardized test sets to true;
    // nullopt means no weights.
    const auto fit = refit_on_rows(xr, yv, c.rows, c.k, false, std::nullopt);
    ASSERT_TRUE(fit.has_value()) << c.name << ": " << error_text(fit.error());
    ASSERT_EQ(fit->W.rows(), static_cast<Eigen::Index>(c.p));
    ASSERT_EQ(fit->W.cols(), static_cast<Eigen::Index>(c.k));
    // Each column is compared after flipping it to agree in sign with the reference, using the
    // sign of their dot product.
    for (Eigen::Index a = 0; a < fit->W.cols(); ++a) {
      // Weight vectors are defined up to sign.
      double dot = 0.0;
      for (Eigen::Index j = 0; j < fit->W.rows(); ++j)
        dot += fit->W(j, a) * ref.at("W")[a * c.p + j];
      const double sign = dot < 0.0 ? -1.0 : 1.0;
      for (Eigen::Index j = 0; j < fit->W.rows(); ++j) {
        EXPECT_NEAR(sign * fit->W(j, a), ref.at("W")[a * c.p + j], 1e-10)
            << c.name << " W(" << j << "," << a << ")";
      }
    }
    for (std::size_t j = 0; j < c.p; ++j) {
      const auto je = static_cast<Eigen::Index>(j);
      // beta * y_scale / x_scale puts the coefficient on the data's own scale, where the reference
      // coef is given. The 1e-13 absolute term keeps near-zero coefficients testable.
      const double coef = fit->beta[je] * fit->y_scale / fit->x_scale[je];
      EXPECT_NEAR(coef, ref.at("coef")[j], 1e-10 * std::fabs(ref.at("coef")[j]) + 1e-13)
          << c.name << " coef " << j;
      // The tolerance carries a 1 so that means near zero are held to an absolute bound.
      EXPECT_NEAR(
          fit->x_mean[je], ref.at("x_mean")[j], 1e-12 * (1.0 + std::fabs(ref.at("x_mean")[j])));
      EXPECT_NEAR(fit->x_scale[je], ref.at("x_sd")[j], 1e-12 * ref.at("x_sd")[j]);
    }
    EXPECT_NEAR(fit->y_scale, ref.at("y_sd")[0], 1e-12 * ref.at("y_sd")[0]);

    // The same data as a column-major copy, and the W-only form, give the same bits.
    const Mat xc = as_row_major_map(xr);
    const auto col = refit_on_rows(MatView::of(xc), yv, c.rows, c.k, false, std::nullopt);
    ASSERT_TRUE(col.has_value());
    EXPECT_EQ(col->W, fit->W);
    EXPECT_EQ(col->beta, fit->beta);
    // refit_w_on_rows returns W alone, which must match the full refit bit for bit.
    const auto w_only = refit_w_on_rows(xr, yv, c.rows, c.k, false, std::nullopt);
    ASSERT_TRUE(w_only.has_value());
    EXPECT_EQ(*w_only, fit->W);
  }
}

// A small well-conditioned data set drawn from a seeded stream.
struct Data {
  std::uint64_t n, p;
  Mat x;
  Vec y;
};

// Draws uniforms in [-0.5, 0.5) as a 32-bit draw / 2^32 - 0.5. Column j gets centre j and spread 1
// + j, and y mixes the columns with weights +1 and -0.5 in turn, plus 0.3-scaled noise. Each row
// draws its noise before its features, so changing that order changes every data set built from a
// seed.
Data make_data(std::uint64_t n, std::uint64_t p, std::uint64_t seed) {
  ChaCha8Stream stream = stream_from_u64(seed);
  auto uniform = [&] { return static_cast<double>(stream.next_u32()) / 4294967296.0 - 0.5; };
  Data d{n, p, Mat(n, p), Vec(n)};
  for (std::uint64_t i = 0; i < n; ++i) {
    double yi = 0.3 * uniform();
    for (std::uint64_t j = 0; j < p; ++j) {
      d.x(i, j) = uniform() * (1.0 + static_cast<double>(j)) + static_cast<double>(j);
      yi += d.x(i, j) * (j % 2 == 0 ? 1.0 : -0.5);
    }
    d.y[i] = yi;
  }
  return d;
}

TEST(RefitOnRows, WeightsAndDuplicates) {
  const Data d = make_data(20, 4, 11);
  const MatView x = MatView::of(d.x);
  const VecView y = VecView::of(d.y);
  const std::vector<std::uint64_t> rows{0, 3, 5, 6, 8, 9, 12, 15, 17, 19};

  // Integer weights behave as rows listed that many times.
  Vec w = Vec::Ones(20);
  w[3] = 2.0;
  w[12] = 3.0;
  const std::vector<std::uint64_t> repeated{0, 3, 3, 5, 6, 8, 9, 12, 12, 12, 15, 17, 19};
  const auto weighted = refit_on_rows(x, y, rows, 2, false, VecView::of(w));
  const auto duplicated = refit_on_rows(x, y, repeated, 2, false, std::nullopt);
  ASSERT_TRUE(weighted.has_value() && duplicated.has_value());
  EXPECT_TRUE(weighted->W.isApprox(duplicated->W, 1e-10));
  EXPECT_TRUE(weighted->beta.isApprox(duplicated->beta, 1e-10));
  EXPECT_TRUE(weighted->x_mean.isApprox(duplicated->x_mean, 1e-12));
  EXPECT_TRUE(weighted->x_scale.isApprox(duplicated->x_scale, 1e-12));
  EXPECT_NEAR(weighted->y_scale, duplicated->y_scale, 1e-12 * duplicated->y_scale);

  // Equal weights count as none: the same bits.
  const Vec equal = Vec::Constant(20, 2.5);
  const auto eq = refit_on_rows(x, y, rows, 2, false, VecView::of(equal));
  const auto none = refit_on_rows(x, y, rows, 2, false, std::nullopt);
  ASSERT_TRUE(eq.has_value() && none.has_value());
  EXPECT_EQ(eq->W, none->W);
  EXPECT_EQ(eq->beta, none->beta);

  // Zero weights on every listed row; weight on too few rows for k + 1.
  Vec zero_on_rows = Vec::Ones(20);
  for (auto r : rows) zero_on_rows[static_cast<Eigen::Index>(r)] = 0.0;
  const auto all_zero = refit_on_rows(x, y, rows, 2, false, VecView::of(zero_on_rows));
  ASSERT_FALSE(all_zero.has_value());
  EXPECT_EQ(error_text(all_zero.error()), "invalid_weights: invalid weights: all_zero");
  // Only rows 0 and 3 of the listed rows carry real weight; the rest carry 1e-9. That leaves about
  // two effective rows, fewer than k + 1 = 3.
  Vec concentrated = Vec::Constant(20, 1e-9);
  concentrated[0] = 1.0;
  concentrated[3] = 1.0;
  const auto thin = refit_on_rows(x, y, rows, 2, false, VecView::of(concentrated));
  ASSERT_FALSE(thin.has_value());
  EXPECT_EQ(error_text(thin.error()), "invalid_weights: invalid weights: insufficient_effective_n");
}

TEST(RefitOnRows, PreStandardizedAndTruncation) {
  const Data d = make_data(20, 4, 12);
  const std::vector<std::uint64_t> rows{1, 2, 4, 7, 10, 11, 13, 14, 16, 18};
  const auto fit = refit_on_rows(MatView::of(d.x), VecView::of(d.y), rows, 2, true, std::nullopt);
  ASSERT_TRUE(fit.has_value()) << error_text(fit.error());
  // With pre-standardisation the refit reports an identity scaling: zero means, unit scales and a
  // y scale of 1.
  EXPECT_EQ(fit->x_mean, Vec::Zero(4));
  EXPECT_EQ(fit->x_scale, Vec::Ones(4));
  EXPECT_EQ(fit->y_scale, 1.0);
  // The subset's rows were fitted as they are: the model is the plain pre-standardised fit.
  Mat xs(rows.size(), 4);
  Vec ys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    xs.row(static_cast<Eigen::Index>(i)) = d.x.row(static_cast<Eigen::Index>(rows[i]));
    ys[static_cast<Eigen::Index>(i)] = d.y[static_cast<Eigen::Index>(rows[i])];
  }
  const auto direct = pls1_fit_model(
      MatView::of(xs), VecView::of(ys), 2, std::nullopt, FitOpts{std::nullopt, true, true, false});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(fit->beta, direct->beta);

  // y orthogonal to X on the subset: the strict fit is truncated, not shortened.
  const Mat x = (Mat(6, 2) << 1, 0, -1, 0, 1, 0, -1, 0, 0, 0, 0, 0).finished();
  const Vec y = (Vec(6) << 0, 0, 0, 0, 1, -1).finished();
  const std::vector<std::uint64_t> all{0, 1, 2, 3, 4, 5};
  const auto truncated = refit_on_rows(MatView::of(x), VecView::of(y), all, 1, false, std::nullopt);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().code(), "invalid_input");
}

// ---------------------------------------------------------------------------------------
// Replicates
// ---------------------------------------------------------------------------------------

TEST(SubsampleReplicate, FollowsItsStreamAndMatchesIndependentFormulas) {
  const Data d = make_data(30, 4, 21);
  // k is 2 and the subsample size is 11, matching draw_subsample(30, 11, ...) below.
  const SubsampleInputs in{MatView::of(d.x), VecView::of(d.y), 2, 11, false, std::nullopt};
  const std::vector<std::uint64_t> seeds{7, 8, 9};
  // Replicate 1 uses seeds[1].
  const auto outcome = subsample_replicate(in, 1, seeds);
  ASSERT_TRUE(std::holds_alternative<SubsampleReplicate>(outcome));
  const auto& rep = std::get<SubsampleReplicate>(outcome);

  // The replicate's draws: a subsample, then n rows with replacement, from seeds[1].
  ChaCha8Stream stream = stream_from_u64(seeds[1]);
  ChaCha8Stream same = stream_from_u64(seeds[1]);
  const RowSplit split = draw_subsample(30, 11, stream);
  EXPECT_EQ(split, random_split(30, 11, same));
  std::vector<std::uint64_t> boot(30);
  for (auto& r : boot) r = draw_index_below(30, stream);

  // Leverages: the diagonal of the hat matrix W (W'W)^-1 W' of the bootstrap refit.
  const auto b = refit_on_rows(in.x, in.y, boot, 2, false, std::nullopt);
  ASSERT_TRUE(b.has_value());
  const Mat hat = b->W * (b->W.transpose() * b->W).inverse() * b->W.transpose();
  for (Eigen::Index j = 0; j < 4; ++j) EXPECT_NEAR(rep.leverages[j], hat(j, j), 1e-13);

  // Coefficients on the data's scale and the holdout Pearson correlation.
  const auto a = refit_on_rows(in.x, in.y, split.first, 2, false, std::nullopt);
  ASSERT_TRUE(a.has_value());
  const Vec coef = a->beta.cwiseProduct(Vec::Constant(4, a->y_scale)).cwiseQuotient(a->x_scale);
  EXPECT_TRUE(rep.beta.isApprox(coef, 1e-14));
  Vec pred(19), yh(19);
  for (Eigen::Index t = 0; t < 19; ++t) {
    const auto r = static_cast<Eigen::Index>(split.rest[static_cast<std::size_t>(t)]);
    // The prediction stays in standardised y units. Adding a constant to pred or multiplying it by
    // the positive y_scale leaves the correlation unchanged, so the check omits both.
    pred[t] = ((d.x.row(r).transpose() - a->x_mean).cwiseQuotient(a->x_scale)).dot(a->beta);
    yh[t] = d.y[r];
  }
  const Vec pc = pred.array() - pred.mean();
  const Vec yc = yh.array() - yh.mean();
  EXPECT_NEAR(rep.holdout_corr, pc.dot(yc) / std::sqrt(pc.squaredNorm() * yc.squaredNorm()), 1e-12);

  // An index equal to the number of seeds panics rather than returning an error.
  EXPECT_THROW(subsample_replicate(in, 3, seeds), Panic);
}

TEST(SubsampleReplicate, ClassifiesRefitFailures) {
  const Data d = make_data(30, 4, 22);
  // Weights falling by 2^-20 per row: in every subsample one row carries almost all the
  // weight, so n_eff is about 1, below k + 1.
  Vec w(30);
  // w_i = 2^(-20 i). Whichever rows a subsample draws, the lowest-indexed one outweighs all the
  // others together.
  for (Eigen::Index i = 0; i < 30; ++i) w[i] = std::ldexp(1.0, -20 * static_cast<int>(i));
  const SubsampleInputs thin{MatView::of(d.x), VecView::of(d.y), 2, 11, false, VecView::of(w)};
  const std::vector<std::uint64_t> seeds{1, 2, 3};
  // Weight validation failures count as skipped replicates.
  EXPECT_TRUE(std::holds_alternative<ReplicateSkipped>(subsample_replicate(thin, 0, seeds)));
  // A constant response cannot give a strict k-component refit: failed, not skipped.
  const Vec flat = Vec::Constant(30, 3.0);
  const SubsampleInputs constant{MatView::of(d.x), VecView::of(flat), 2, 11, false, std::nullopt};
  // A refit that cannot deliver k components counts as failed.
  EXPECT_TRUE(std::holds_alternative<ReplicateFailed>(subsample_replicate(constant, 0, seeds)));
}

// ---------------------------------------------------------------------------------------
// Summary of outcomes
// ---------------------------------------------------------------------------------------

// The closed forms of make_subsample_summary_reference.py.
ReplicateOutcome crafted(int i) {
  if (i % 25 == 7) return ReplicateFailed{};
  if (i % 50 == 11) return ReplicateSkipped{};
  SubsampleReplicate s;
  s.beta = (Vec(3) << 0.2 + ((i * 37) % 101) / 200.0,
            -1.2 + ((i * 53) % 97) / 150.0,
            -0.15 + ((i * 17) % 89) / 300.0)
               .finished();
  s.leverages = (Vec(3) << ((i * 29) % 83) / 100.0,
                 ((i * 31) % 79) / 90.0,
                 i % 10 == 3 ? kNaN : ((i * 7) % 61) / 70.0)
                    .finished();
  s.holdout_corr = i % 20 == 5 ? kNaN : (i % 33 == 4 ? 1.0 : -0.2 + ((i * 41) % 103) / 120.0);
  return s;
}

void expect_close(double got, double want, const std::string& what) {
  // Relative tolerance 1e-12, with absolute 1e-12 for values below 1 in size.
  EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

TEST(SummarizeSubsample, MatchesNumpyReference) {
  std::vector<ReplicateOutcome> outcomes;
  for (int i = 0; i < 100; ++i) outcomes.push_back(crafted(i));
  const Vec beta_obs = (Vec(3) << 0.6, -1.0, 0.0).finished();
  const Vec lev_obs = (Vec(3) << 0.4, 0.5, 0.3).finished();
  SubsampleCiOpts opts;
  opts.n_boot = 100;
  opts.level = 0.9;
  opts.max_skip_rate = 0.05;
  opts.max_failure_rate = 0.15;
  // The arguments are 100 rows, 3 features and m = 26, the m that resolve_subsample_m gives for n
  // = 100 at the default rate.
  const auto out = detail::summarize_subsample(
      outcomes, 100, 3, 26, VecView::of(beta_obs), VecView::of(lev_obs), opts);
  ASSERT_TRUE(out.has_value()) << error_text(out.error());

  // Printed by tests/data/make_subsample_summary_reference.py (numpy.percentile's default
  // linear quantiles, scipy.special.ndtri); the shrinkage factor there is 0.8340089106779893.
  const double lev[3][3] = {{0.0036182277112162264, 0.7963817722887838, 0.24098300650826127},
                            {0.07638735657556772, 0.9236126434244323, 0.2575382006540878},
                            {0.0, 0.7280686626995975, 0.260247268015555}};
  const double beta[3][4] = {
      {0.47466786994839083, 0.7898733414230874, 0.10357088007846497, 5.793134127521576},
      {-1.1727119239296686, -0.761914263247877, 0.1339516182662438, -7.465382000928039},
      {-0.09322311388597755, 0.09796126452821274, 0.061423449863248866, 0.0}};
  for (Eigen::Index j = 0; j < 3; ++j) {
    const std::string f = " feature " + std::to_string(j);
    expect_close(out->leverage_ci_lower[j], lev[j][0], "leverage lower" + f);
    expect_close(out->leverage_ci_upper[j], lev[j][1], "leverage upper" + f);
    expect_close(out->leverage_se[j], lev[j][2], "leverage se" + f);
    expect_close(out->beta_ci_lower[j], beta[j][0], "beta lower" + f);
    expect_close(out->beta_ci_upper[j], beta[j][1], "beta upper" + f);
    expect_close(out->beta_se[j], beta[j][2], "beta se" + f);
    expect_close(out->beta_sign_z_signed[j], beta[j][3], "sign z" + f);
    // The unsigned sign-z is the absolute value of the signed one.
    EXPECT_EQ(out->beta_sign_z[j], std::fabs(out->beta_sign_z_signed[j]));
  }
  expect_close(out->holdout_corr.point, 0.1905038759689922, "holdout point");
  expect_close(out->holdout_corr.lower, -0.5069288941532782, "holdout lower");
  expect_close(out->holdout_corr.upper, 0.7371951786029137, "holdout upper");
  expect_close(out->holdout_corr.sd, 0.45684781043085376, "holdout sd");
  EXPECT_EQ(out->n_boot, 100u);
  EXPECT_EQ(out->m, 26u);
  EXPECT_EQ(out->level, 0.9);
  EXPECT_EQ(out->m_rate, 0.7);
  // 94 = 100 minus 4 failed minus 2 skipped; the ten NaN third leverages do not lower it.
  EXPECT_EQ(out->n_boot_finite, 94u);
  // 89 = 94 minus the five NaN correlations (i = 5, 25, 45, 65, 85). The three correlations of
  // exactly 1 stay in this count.
  EXPECT_EQ(out->n_boot_finite_holdout_corr, 89u);
}

// 100 outcomes: `skipped` skipped ones first, `failed` failed ones next, the rest
// successes with a usable holdout correlation.
std::vector<ReplicateOutcome> counted(int skipped, int failed) {
  // Successes have rising coefficients 1 + 0.01 i, so their spread is nonzero.
  std::vector<ReplicateOutcome> out;
  for (int i = 0; i < 100; ++i) {
    if (i < skipped) {
      out.push_back(ReplicateSkipped{});
    } else if (i < skipped + failed) {
      out.push_back(ReplicateFailed{});
    } else {
      SubsampleReplicate s;
      s.beta = Vec::Constant(2, 1.0 + 0.01 * i);
      s.leverages = Vec::Constant(2, 0.5);
      s.holdout_corr = 0.5;
      out.push_back(s);
    }
  }
  return out;
}

TEST(SummarizeSubsample, RateTests) {
  const Vec b = Vec::Constant(2, 1.0);
  const Vec h = Vec::Constant(2, 0.5);
  auto run = [&](int skipped, int failed, double max_skip, double max_fail) {
    SubsampleCiOpts opts;
    opts.n_boot = 100;
    opts.max_skip_rate = max_skip;
    opts.max_failure_rate = max_fail;
    // The arguments are 50 rows, 2 features and m = 16, since 50^0.7 = 15.46 rounds up to 16.
    return detail::summarize_subsample(
        counted(skipped, failed), 50, 2, 16, VecView::of(b), VecView::of(h), opts);
  };
  // Rates equal to their limits pass.
  EXPECT_TRUE(run(5, 0, 0.05, 0.05).has_value());
  EXPECT_TRUE(run(0, 3, 0.0, 0.03).has_value());

  // A single skip against a zero skip limit gives a ResamplingDegenerate error whose payload
  // carries the counts, the rate and the threshold.
  const auto degenerate = run(1, 0, 0.0, 1.0);
  ASSERT_FALSE(degenerate.has_value());
  const auto* payload = degenerate.error().get_if<CoreError::ResamplingDegenerate>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->skipped, 1u);
  EXPECT_EQ(payload->total, 100u);
  EXPECT_EQ(payload->skip_rate, 0.01);
  EXPECT_EQ(payload->threshold, 0.0);
  // rfind(..., 0) == 0 checks only that the message starts with this text.
  EXPECT_EQ(
      degenerate.error().message().rfind(
          "Resampling degenerate: 1/100 draws (skip_rate=0.010) failed per-subsample validation",
          0),
      0u);

  // Skipped replicates that pass the skip test still count as failures.
  const auto exceeded = run(3, 0, 0.05, 0.01);
  ASSERT_FALSE(exceeded.has_value());
  EXPECT_EQ(error_text(exceeded.error()),
            "resample_failure_rate_exceeded: resample failure rate exceeded: "
            "observed_holdout_corr=0.030 (= "
            "3/100), observed_worker=0.030 (= 3/100), max_failure_rate=0.010");
}

TEST(SummarizeSubsample, DegenerateShapes) {
  const Vec b = (Vec(3) << 0.7, 0.0, -2.0).finished();
  const Vec h = (Vec(3) << 1.2, 0.4, -0.1).finished();
  SubsampleCiOpts opts;
  opts.n_boot = 100;
  opts.max_skip_rate = 1.0;
  // Both limits at 1.0 let every mix of outcomes through to the summary.
  opts.max_failure_rate = 1.0;

  // Nothing succeeded: intervals collapse on the observed values.
  std::vector<ReplicateOutcome> none;
  for (int i = 0; i < 100; ++i) {
    if (i % 2) {
      none.emplace_back(ReplicateSkipped{});
    } else {
      none.emplace_back(ReplicateFailed{});
    }
  }
  const auto empty =
      detail::summarize_subsample(none, 40, 3, 13, VecView::of(b), VecView::of(h), opts);
  ASSERT_TRUE(empty.has_value());
  // The observed leverages 1.2, 0.4 and -0.1 come back as 1, 0.4 and 0, clipped to [0, 1].
  EXPECT_EQ(empty->leverage_ci_lower, (Vec(3) << 1.0, 0.4, 0.0).finished());
  EXPECT_EQ(empty->leverage_ci_upper, (Vec(3) << 1.0, 0.4, 0.0).finished());
  EXPECT_EQ(empty->leverage_se, Vec::Zero(3));
  EXPECT_EQ(empty->beta_ci_lower, b);
  EXPECT_EQ(empty->beta_ci_upper, b);
  EXPECT_EQ(empty->beta_se, Vec::Zero(3));
  // Sign-z is NaN where the observed coefficient is nonzero and 0 where it is zero.
  EXPECT_TRUE(std::isnan(empty->beta_sign_z_signed[0]));
  EXPECT_EQ(empty->beta_sign_z_signed[1], 0.0);
  EXPECT_TRUE(std::isnan(empty->beta_sign_z_signed[2]));
  // With no correlations at all, every holdout field is 0.
  EXPECT_EQ(empty->holdout_corr.point, 0.0);
  EXPECT_EQ(empty->holdout_corr.lower, 0.0);
  EXPECT_EQ(empty->holdout_corr.upper, 0.0);
  EXPECT_EQ(empty->holdout_corr.sd, 0.0);
  EXPECT_EQ(empty->n_boot_finite, 0u);
  EXPECT_EQ(empty->n_boot_finite_holdout_corr, 0u);

  // Replicate coefficients pointing against the observed ones: a = 0, unbounded intervals.
  // One eligible holdout correlation; the others are exactly 1 and so not eligible.
  std::vector<ReplicateOutcome> against;
  for (int i = 0; i < 100; ++i) {
    SubsampleReplicate s;
    s.beta = (Vec(3) << -0.7 - 0.01 * i, 0.01 * i, 2.0 + 0.02 * i).finished();
    s.leverages = Vec::Constant(3, 0.3);
    // Only replicate 40 has a correlation other than 1, so the interval reduces to 0.25.
    s.holdout_corr = i == 40 ? 0.25 : 1.0;
    against.push_back(s);
  }
  const auto opposed =
      detail::summarize_subsample(against, 40, 3, 13, VecView::of(b), VecView::of(h), opts);
  ASSERT_TRUE(opposed.has_value());
  EXPECT_EQ(opposed->beta_ci_lower, Vec::Constant(3, -kInf));
  EXPECT_EQ(opposed->beta_ci_upper, Vec::Constant(3, kInf));
  EXPECT_EQ(opposed->beta_se, Vec::Constant(3, kInf));
  EXPECT_EQ(opposed->beta_sign_z_signed, Vec::Zero(3));
  EXPECT_EQ(opposed->holdout_corr.point, 0.25);
  // The lower bound is compared within a few ulps, then required to equal the upper bound exactly.
  EXPECT_DOUBLE_EQ(opposed->holdout_corr.lower, 0.25);
  EXPECT_EQ(opposed->holdout_corr.lower, opposed->holdout_corr.upper);
  EXPECT_EQ(opposed->holdout_corr.sd, 0.0);

  // Only correlations of exactly +-1: their mean, width 0.
  for (int i = 0; i < 100; ++i)
    std::get<SubsampleReplicate>(against[i]).holdout_corr = i < 25 ? -1.0 : 1.0;
  const auto ones =
      detail::summarize_subsample(against, 40, 3, 13, VecView::of(b), VecView::of(h), opts);
  ASSERT_TRUE(ones.has_value());
  EXPECT_EQ(ones->holdout_corr.point, 0.5);
  EXPECT_EQ(ones->holdout_corr.lower, 0.5);
  EXPECT_EQ(ones->holdout_corr.upper, 0.5);

  // An observed beta shorter than p is a broken precondition and panics rather than returning an
  // error.
  const Vec short_b = Vec::Constant(2, 1.0);
  EXPECT_THROW(
      detail::summarize_subsample(against, 40, 3, 13, VecView::of(short_b), VecView::of(h), opts),
      Panic);
}

// ---------------------------------------------------------------------------------------
// The whole procedure
// ---------------------------------------------------------------------------------------

struct CiRun {
  SubsampleCiOutput out;
  // The stream's next draw after the run; equal values mean every run consumed the same number of
  // draws.
  std::uint64_t next_draw;
};

// Compares every output field bit for bit, but not level or m_rate.
bool same_bits(const SubsampleCiOutput& a, const SubsampleCiOutput& b) {
  return a.n_boot == b.n_boot && a.m == b.m && same_bits(a.beta_sign_z, b.beta_sign_z) &&
         same_bits(a.beta_sign_z_signed, b.beta_sign_z_signed) &&
         same_bits(a.leverage_ci_lower, b.leverage_ci_lower) &&
         same_bits(a.leverage_ci_upper, b.leverage_ci_upper) &&
         same_bits(a.leverage_se, b.leverage_se) && same_bits(a.beta_ci_lower, b.beta_ci_lower) &&
         same_bits(a.beta_ci_upper, b.beta_ci_upper) && same_bits(a.beta_se, b.beta_se) &&
         same_bits(a.holdout_corr.point, b.holdout_corr.point) &&
         same_bits(a.holdout_corr.lower, b.holdout_corr.lower) &&
         same_bits(a.holdout_corr.upper, b.holdout_corr.upper) &&
         same_bits(a.holdout_corr.sd, b.holdout_corr.sd) && a.n_boot_finite == b.n_boot_finite &&
         a.n_boot_finite_holdout_corr == b.n_boot_finite_holdout_corr;
}

TEST(SubsampleCi, SameBitsForEveryThreadCountAndBudget) {
  const Data d = make_data(40, 5, 31);
  // Weights run evenly from 0.5 to 2.0. The observed beta and leverages come from a full weighted
  // fit.
  const Vec w = Vec::LinSpaced(40, 0.5, 2.0);
  const auto full = pls1_fit_model(MatView::of(d.x),
                                   VecView::of(d.y),
                                   2,
                                   VecView::of(w),
                                   FitOpts{std::nullopt, false, true, false});
  ASSERT_TRUE(full.has_value());
  const Vec lev = leverages(MatView::of(full->W));
  SubsampleCiOpts opts;
  opts.n_boot = 120;

  auto run = [&] {
    // Each run reseeds with 99, so every configuration sees the same draws.
    ChaCha8Stream stream = stream_from_u64(99);
    auto out = subsample_ci(MatView::of(d.x),
                            VecView::of(d.y),
                            2,
                            VecView::of(full->beta),
                            VecView::of(lev),
                            opts,
                            VecView::of(w),
                            stream);
    EXPECT_TRUE(out.has_value()) << error_text(out.error());
    return CiRun{std::move(*out), stream.next_u64()};
  };

  // The stream advances by exactly n_boot draws.
  ChaCha8Stream mirror = stream_from_u64(99);
  draw_sub_seeds(mirror, 120);
  const std::uint64_t after = mirror.next_u64();

  std::optional<CiRun> reference;
  const std::uint64_t bytes = subsample_replicate_bytes(40, 5, 2);
  // Budgets: unset, 1K and 0. The first configuration to run becomes the reference for all the
  // rest.
  for (const char* budget : {static_cast<const char*>(nullptr), "1K", "0"}) {
    ScopedBudget scoped(budget);
    // 1K is below one replicate's estimate and 0 admits none: both make batches of one.
    if (budget) {
      EXPECT_EQ(batch_size_for_budget(120, bytes), 1u);
    }
    // Thread count 0 runs on the calling thread; 1 and 2 run in an arena of that size.
    for (int threads : {0, 1, 2}) {
      CiRun got;
      if (threads == 0) {
        got = run();
      } else {
        testing::in_arena(threads, [&] { got = run(); });
      }
      const std::string label = std::string("budget ") + (budget ? budget : "default") +
                                ", threads " + std::to_string(threads);
      EXPECT_EQ(got.next_draw, after) << label;
      if (!reference) {
        reference = got;
        EXPECT_EQ(got.out.n_boot_finite, 120u);
        // 40^0.7 = 13.26 rounds up to m = 14. All 120 replicates succeed here.
        EXPECT_EQ(got.out.m, 14u);  // ceil(40^0.7) = ceil(13.26)
      } else {
        EXPECT_TRUE(same_bits(got.out, reference->out)) << label;
      }
    }
  }
  // The intervals hold the observed coefficient.
  for (Eigen::Index j = 0; j < 5; ++j) {
    EXPECT_LE(reference->out.beta_ci_lower[j], full->beta[j]);
    EXPECT_GE(reference->out.beta_ci_upper[j], full->beta[j]);
    EXPECT_GE(reference->out.leverage_ci_lower[j], 0.0);
    EXPECT_LE(reference->out.leverage_ci_upper[j], 1.0);
  }
}

TEST(SubsampleCi, ChecksFailBeforeAnyDraw) {
  const Data d = make_data(10, 5, 32);
  const Vec b = Vec::Zero(5);
  SubsampleCiOpts opts;
  opts.n_boot = 100;
  ChaCha8Stream stream = stream_from_u64(4);
  // n = 10, m_rate 0.7: m = 6 < k + 2 for k = 5.
  const auto small = subsample_ci(MatView::of(d.x),
                                  VecView::of(d.y),
                                  5,
                                  VecView::of(b),
                                  VecView::of(b),
                                  opts,
                                  std::nullopt,
                                  stream);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(error_text(small.error()),
            "invalid_argument: invalid argument: resolved m = 6 (from n=10, m_rate=0.7) is too "
            "small for k=5; need m "
            "\u2265 k+2");
  opts.n_boot = 99;
  // This call reuses the stream after the first failed call.
  const auto few = subsample_ci(MatView::of(d.x),
                                VecView::of(d.y),
                                2,
                                VecView::of(b),
                                VecView::of(b),
                                opts,
                                std::nullopt,
                                stream);
  ASSERT_FALSE(few.has_value());
  // message() omits the code prefix that error_text adds.
  EXPECT_EQ(few.error().message(), "invalid argument: n_boot must be \u2265 100, got 99");
  // After both failed calls, the stream's next value equals the first draw of a fresh seed-4
  // stream, so neither call drew anything.
  EXPECT_EQ(stream.next_u64(), stream_from_u64(4).next_u64());
}

}  // namespace
}  // namespace vexlor::core
