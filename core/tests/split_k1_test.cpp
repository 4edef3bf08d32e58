// The certificate of the one-component replicate on designs where each of its
// conditions is the one that decides: a training response nearly orthogonal
// to the standardised training columns, with a signal swept from nothing to
// plain; test rows whose prediction is nearly constant; responses far from
// zero. Whatever is accepted must agree with the refit to 1e-9.

#include "signal_test/split_k1.hpp"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vexlor/core/fold.hpp"
#include "vexlor/core/split_stats.hpp"

namespace vexlor::core {
namespace {

struct Design {
  std::string name;
  std::size_t m, n_t, p;
  bool weighted;
  double y_offset;     // added to every response, times its spread
  double test_spread;  // > 0: the held-out rows of X are a constant plus this much noise
};

struct Data {
  Mat x, y;
  Vec w;
  RowSplit split;
};

// Column c of Y has a training part r + s_c |r| u: r orthogonal (in the
// weighted sense, when weighted) to the ones and the training columns of X,
// u a unit combination of the centred training columns, and s_c swept from 0
// through 10^-16 .. 10^-1. The held-out part is noise.
Data make(const Design& d, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  std::uniform_real_distribution<double> u(0.3, 2.0);
  const auto m = static_cast<Eigen::Index>(d.m), nt = static_cast<Eigen::Index>(d.n_t),
             p = static_cast<Eigen::Index>(d.p), n = m + nt;
  constexpr Eigen::Index kCols = 40;
  Data out;
  out.x.resize(n, p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const double common = 3.0 * z(gen);
    for (Eigen::Index i = 0; i < n; ++i)
      out.x(i, j) = i >= m && d.test_spread > 0 ? common + d.test_spread * z(gen) : z(gen);
  }
  out.w = Vec::Ones(n);
  if (d.weighted)
    for (Eigen::Index i = 0; i < n; ++i) out.w[i] = u(gen);
  Vec f = out.w.head(m).cwiseSqrt();
  Mat basis(m, p + 1);
  basis.col(0) = f;
  for (Eigen::Index j = 0; j < p; ++j) basis.col(j + 1) = out.x.col(j).head(m).cwiseProduct(f);
  const Eigen::HouseholderQR<Mat> qr(basis);
  const Mat q = qr.householderQ() * Mat::Identity(m, std::min(m, p + 1));
  out.y.resize(n, kCols);
  for (Eigen::Index c = 0; c < kCols; ++c) {
    Vec r(m), g(m);
    for (Eigen::Index i = 0; i < m; ++i) r[i] = z(gen);
    r -= q * (q.transpose() * r);           // orthogonal to f and f x_j
    g = q.rightCols(q.cols() - 1) * Vec::NullaryExpr(q.cols() - 1, [&] { return z(gen); });
    r = r.cwiseQuotient(f);
    g = g.cwiseQuotient(f);
    const double s = c == 0 ? 0.0 : std::pow(10.0, -16.0 + 15.0 * double(c - 1) / double(kCols - 2));
    const Vec train = r + (s * r.norm() / g.norm()) * g;
    const double spread = train.norm() / std::sqrt(double(m));
    for (Eigen::Index i = 0; i < n; ++i)
      out.y(i, c) = (i < m ? train[i] : spread * z(gen)) + d.y_offset * spread;
  }
  for (Eigen::Index i = 0; i < n; ++i)
    (i < m ? out.split.first : out.split.rest).push_back(static_cast<std::uint64_t>(i));
  return out;
}

TEST(SplitK1Certificate, AcceptedSlotsAgreeWithTheRefitWhereEachConditionDecides) {
  const Design designs[] = {
      {"orthogonal", 60, 40, 12, false, 0.0, 0.0},
      {"orthogonal weighted", 60, 40, 12, true, 0.0, 0.0},
      {"orthogonal, many columns", 90, 40, 70, false, 0.0, 0.0},
      {"orthogonal, many columns weighted", 90, 40, 70, true, 0.0, 0.0},
      {"orthogonal, offset", 60, 40, 12, false, 1e4, 0.0},
      {"orthogonal, offset weighted", 60, 40, 12, true, 1e4, 0.0},
      {"nearly constant prediction", 60, 40, 3, false, 0.0, 1e-9},
      {"nearly constant prediction weighted", 60, 40, 3, true, 0.0, 1e-9},
      {"nearly constant prediction 1e-12", 60, 40, 3, false, 0.0, 1e-12},
      {"nearly constant prediction 1e-12 weighted", 60, 40, 3, true, 0.0, 1e-12},
  };
  for (const Design& d : designs)
    for (unsigned seed = 1; seed <= 3; ++seed) {
      const Data data = make(d, seed);
      const std::optional<VecView> w =
          d.weighted ? std::optional(VecView::of(data.w)) : std::nullopt;
      const FoldData fold = prepare_fold(MatView::of(data.x), data.split, w);
      for (bool kernel : {false, true}) {
        const auto slots =
            split_k1_replicate(MatView::of(data.x), MatView::of(data.y), data.split, w, kernel);
        for (std::size_t c = 0; c < slots.size(); ++c) {
          if (!slots[c]) continue;
          const double r = fold_holdout_corr(fold, data.split,
                                             ResponseAccessor::column(data.y, c), 1, std::nullopt);
          EXPECT_NEAR(*slots[c], r, 1e-9) << d.name << " seed " << seed << " column " << c
                                          << (kernel ? " kernel" : " products");
        }
      }
    }
}

}  // namespace
}  // namespace vexlor::core
