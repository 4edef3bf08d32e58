// The certificate of the one-component replicate on its own: each condition put just on
// either side of its threshold while the others accept by far, and the bound's centring
// term, weighted and not, in the error of the predictions.

#include "signal_test/split_certificate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "vexlor/core/fold.hpp"
#include "vexlor/core/nipals.hpp"

namespace vexlor::core::detail {
namespace {

// v moved by 2^-30 of itself: above it when `over`, below it otherwise.
double just(double v, bool over) { return v * (over ? 1.0 + 0x1p-30 : 1.0 - 0x1p-30); }

TEST(SplitCertificate, EachConditionDefersJustPastItsThreshold) {
  // Every condition accepts by far: e1 = 63, e1 / a_c = 6.3e10, no offset share.
  const CertificateTerms far{64.0, 1.0, 1.0, 1.0, 0.0, 1e-9, 0.0, false};
  struct Case {
    const char* name;
    void (*place)(CertificateTerms&, bool past);
  };
  const Case cases[] = {
      {"spread clears its error 8 times",
       [](CertificateTerms& t, bool past) { t.err = just(8.0, past); }},
      {"direction resolved to 1e-12",  // e1 = 63 / scale
       [](CertificateTerms& t, bool past) { t.scale = just(63e12, past); }},
      {"direction clears its rounding 8 times",  // 8 b_w a_c against e1 = 63
       [](CertificateTerms& t, bool past) { t.b_w = just(63.0 / (8.0 * 1e-9), past); }},
      {"direction resolved relative to the response",  // (e1 / a_c)^2 against 1e-12
       [](CertificateTerms& t, bool past) { t.a_c = just(63e6, past); }},
      {"spread clears the offset share 2^31 times",
       [](CertificateTerms& t, bool past) { t.offset_err = just(0x1p-25, past); }},
      {"constant prediction", [](CertificateTerms& t, bool past) { t.constant_prediction = past; }},
  };
  EXPECT_TRUE(certify(far));
  for (const Case& c : cases) {
    CertificateTerms within = far, past = far;
    c.place(within, false);
    c.place(past, true);
    EXPECT_TRUE(certify(within)) << c.name;
    EXPECT_FALSE(certify(past)) << c.name;
  }
}

TEST(SplitCertificate, CentringTermFollowsTheHeldOutWeights) {
  // 6 training rows, 4 held out; the weights vary on the rows named.
  RowSplit split;
  split.first = {0, 1, 2, 3, 4, 5};
  split.rest = {6, 7, 8, 9};
  const Vec flat = Vec::Ones(10);
  Vec all = flat, train_only = flat;
  for (Eigen::Index i = 0; i < 10; ++i) all[i] = 0.5 + 0.1 * static_cast<double>(i);
  for (Eigen::Index i = 0; i < 6; ++i) train_only[i] = all[i];
  struct Case {
    const char* name;
    const Vec* w;
    double centring;  // n_t + 2 plain, 2 n_t + 6 weighted
  };
  const Case cases[] = {
      {"no weights", nullptr, 6.0},
      {"flat weights", &flat, 6.0},
      {"weights on the training rows only", &train_only, 6.0},
      {"weights on every row", &all, 14.0},
  };
  for (const Case& c : cases) {
    const std::optional<VecView> w = c.w ? std::optional(VecView::of(*c.w)) : std::nullopt;
    const SplitBound b = split_bound(6, 3, 4, fold_weights(split, w), 1.0, 1.0, 0.0);
    EXPECT_EQ(b.centring, c.centring) << c.name;
  }
}

TEST(SplitCertificate, DirectionBoundCoversTheRefitsFloor) {
  // The refit stops when |xs' ys| is under max(m, p) eps |xs| |ys|: the bound of the fit's
  // direction, per unit of |ys|, must not fall below that floor, wide or tall.
  struct Case {
    std::size_t m, p;
  };
  for (const Case c : {Case{5, 300}, Case{300, 5}, Case{12, 12}}) {
    const double x_norm = std::sqrt(static_cast<double>(c.m * c.p));  // sqrt(m) per column
    const SplitBound b = split_bound(c.m, c.p, 4, FoldWeights{}, x_norm, 1.0, 0.0);
    // |ys| = 1e6 keeps the floor above its absolute 1e-14.
    EXPECT_GE(b.b_w * 1e6, nipals_floor(c.m, c.p, x_norm, 1e6)) << c.m << "x" << c.p;
  }
}

TEST(SplitCertificate, PredictionErrorAddsItsTerms) {
  SplitBound b{};
  b.big_f = 4.0;
  b.centring = 14.0;
  b.b_prod = 0x1p-10;
  b.b_ctr = 0x1p-20;
  struct Case {
    double abs_mean, ytr_f_norm, pred_norm, err;
  };
  const Case cases[] = {
      {0.0, 0.0, 1.0, 14.0 * 0x1p-52},                      // centring alone
      {1.0, 0.0, 0.0, 0x1p-20 + 4.0 * 0x1p-10},             // the mean's terms
      {1.0, 2.0, 0x1p10, 0x1p-20 + 6.0 * 0x1p-10 + 14.0 * 0x1p-42},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prediction_error(b, c.abs_mean, c.ytr_f_norm, c.pred_norm), c.err)
        << c.abs_mean << " " << c.ytr_f_norm << " " << c.pred_norm;
}

}  // namespace
}  // namespace vexlor::core::detail
