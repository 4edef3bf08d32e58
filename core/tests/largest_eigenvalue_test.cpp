#include "linalg/largest_eigenvalue.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <cmath>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core::detail {
namespace {

using testing::in_arena;
using testing::normal_matrix;
using testing::same_bits;

// Q diag(d) Q' for a random orthogonal Q: a dense matrix of known spectrum.
Mat with_spectrum(const std::vector<double>& d, unsigned seed) {
  const auto m = static_cast<Eigen::Index>(d.size());
  const Mat q = Eigen::HouseholderQR<Mat>(normal_matrix(m, m, seed)).householderQ();
  Vec dv(m);
  for (Eigen::Index i = 0; i < m; ++i) dv[i] = d[static_cast<std::size_t>(i)];
  Mat s = q * dv.asDiagonal() * q.transpose();
  // Exactly symmetric, as a Gram matrix is.
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index i = j + 1; i < m; ++i) s(j, i) = s(i, j);
  return s;
}

// top, then top - gap - spread i/m for i = 1 .. m-1.
std::vector<double> ramp(std::size_t m, double top, double gap, double spread = 1.0) {
  std::vector<double> d(m);
  for (std::size_t i = 0; i < m; ++i) d[i] = top - gap - spread * (static_cast<double>(i) / double(m));
  d[0] = top;
  return d;
}

// d with its first values replaced: the top of the spectrum set by hand.
std::vector<double> with_top(std::vector<double> d, const std::vector<double>& top) {
  for (std::size_t i = 0; i < top.size(); ++i) d[i] = top[i];
  return d;
}

using LongMat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;

// The largest eigenvalue of the double matrix s itself (not of the spectrum
// it was built from), from a long double decomposition: its error is some
// 2^-64 of s's size, well below an ulp.
long double reference_top(const Mat& s) {
  const Eigen::SelfAdjointEigenSolver<LongMat> es(s.cast<long double>(), Eigen::EigenvaluesOnly);
  return es.eigenvalues()[es.eigenvalues().size() - 1];
}

TEST(LargestEigenvalue, ToWorkingPrecisionWhateverTheSpectrum) {
  const struct {
    std::string name;
    std::vector<double> d;
  } cases[] = {
      {"one by one", {-2.5}},
      {"zero", std::vector<double>(5, 0.0)},
      {"well separated", ramp(60, 10.0, 5.0)},
      {"three equal at the top", {7.0, 7.0, 7.0, 1.0, 0.5, 0.25, 0.0}},
      {"a cluster 1e-9 wide", ramp(80, 3.0, 1e-9)},
      {"only negative", {-1.0, -2.0, -3.0, -4.0}},
      {"one positive among negatives", {0.5, -9.0, -9.0, -3.0, -1.0}},
      {"tiny scale", ramp(40, 3e-300, 1e-300, 1e-300)},
      {"huge scale", ramp(40, 3e300, 1e300, 1e300)},
      // The top two 2^-40 apart: a Ritz value whose residual bound is r is
      // then off by about r^2 / 2^-40, so a looser stop shows.
      {"tight", with_top(ramp(60, 1.0, 0.25, 0.5), {1.0, 1.0 - 0x1p-40})},
      {"tight, tiny scale",
       with_top(ramp(60, 0x1p-990, 0x1p-992, 0x1p-991), {0x1p-990, 0x1p-990 - 0x1p-1030})},
      {"tight, huge scale",
       with_top(ramp(60, 0x1p990, 0x1p988, 0x1p989), {0x1p990, 0x1p990 - 0x1p950})},
      {"ten within 1e-10 at the top",
       with_top(ramp(70, 2.0, 0.5), {2.0, 2.0 - 1e-11, 2.0 - 2e-11, 2.0 - 3e-11, 2.0 - 4e-11,
                                     2.0 - 5e-11, 2.0 - 6e-11, 2.0 - 7e-11, 2.0 - 8e-11,
                                     2.0 - 1e-10})},
  };
  for (const auto& c : cases) {
    const Mat s = with_spectrum(c.d, 11);
    double top = c.d[0], size = 0.0;
    for (double v : c.d) {
      top = std::max(top, v);
      size = std::max(size, std::fabs(v));
    }
    const double got = largest_eigenvalue(MatView::of(s));
    EXPECT_NEAR(got, top, 1e-14 * size) << c.name;
    // Within a few ulps of the spectrum's size of the matrix's own top.
    // A zero spectrum has no ulp to spare (and ilogb(0) has no exponent).
    const double ulp = size > 0.0 ? std::ldexp(1.0, std::ilogb(size) - 52) : 0.0;
    EXPECT_LE(std::fabs(static_cast<long double>(got) - reference_top(s)), 3 * ulp)
        << c.name << ": " << std::hexfloat << got << " vs " << double(reference_top(s));
  }
  // Gram matrices of noise, whose top eigenvalues crowd together, on both
  // sides of the size from which the products run in parallel, against the
  // library's decomposition refined by Rayleigh quotient steps in long double
  // (the decomposition alone is off by up to 3.5e-14 here).
  using LongVec = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
  for (Eigen::Index m : {37, 300}) {
    const Mat z = normal_matrix(4 * m, m, unsigned(m));
    Mat g = z.transpose() * z;
    for (Eigen::Index j = 0; j < m; ++j)
      for (Eigen::Index i = j + 1; i < m; ++i) g(j, i) = g(i, j);
    const Eigen::SelfAdjointEigenSolver<Mat> es(g);
    const LongMat gl = g.cast<long double>();
    LongVec v = es.eigenvectors().col(m - 1).cast<long double>();
    long double want = v.dot(gl * v);
    for (int step = 0; step < 3; ++step) {
      v = (gl - want * LongMat::Identity(m, m)).partialPivLu().solve(v);
      v /= v.norm();
      want = v.dot(gl * v);
    }
    const double got = in_arena(1, [&] { return largest_eigenvalue(MatView::of(g)); });
    EXPECT_NEAR(got, static_cast<double>(want), 2e-15 * static_cast<double>(want)) << m;
    EXPECT_TRUE(same_bits(in_arena(4, [&] { return largest_eigenvalue(MatView::of(g)); }), got));
  }
}

// H diag(d) H for the reflector H = I - 2 v v' / v'v of a seeded v, formed
// by plain loops in a fixed order: the same matrix on every machine.
Mat reflected(const std::vector<double>& d, unsigned seed) {
  const auto m = static_cast<Eigen::Index>(d.size());
  const Mat v = normal_matrix(m, 1, seed);
  double vv = 0.0;
  for (Eigen::Index i = 0; i < m; ++i) vv = vv + v(i, 0) * v(i, 0);
  Mat h(m, m);
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index i = 0; i < m; ++i) h(i, j) = (i == j ? 1.0 : 0.0) - (2.0 * v(i, 0)) * v(j, 0) / vv;
  Mat s(m, m);
  for (Eigen::Index j = 0; j < m; ++j)
    for (Eigen::Index i = j; i < m; ++i) {
      double x = 0.0;
      for (Eigen::Index k = 0; k < m; ++k) x = x + (h(i, k) * d[static_cast<std::size_t>(k)]) * h(k, j);
      s(i, j) = s(j, i) = x;
    }
  return s;
}

// Spectra of a few dyadic values, turned by a reflector: the bisection's
// midpoints then land on (or next to) the tridiagonal's eigenvalues, where a
// zero pivot decides the count and so the last bit.
TEST(LargestEigenvalue, DyadicSpectraBitsArePinned) {
  struct Case {
    std::vector<double> d;
    unsigned seed;
    double want;
  };
  const Case cases[] = {
      {{-1, -2, -3, -4}, 1, -0x1.0000000000002p+0},
      {{-1, -2, -3, -4}, 2, -0x1.ffffffffffffap-1},
      {{4, 3, 2, 1, 0}, 2, 0x1.ffffffffffffep+1},
  };
  for (const Case& c : cases) {
    const Mat s = reflected(c.d, c.seed);
    const double got = largest_eigenvalue(MatView::of(s));
    EXPECT_TRUE(same_bits(got, c.want)) << c.d[0] << " seed " << c.seed << ": " << std::hexfloat << got;
    EXPECT_LE(std::fabs(static_cast<long double>(got) - reference_top(s)), 0x1p-50);
  }
}

// Tops 2^-40 and 2^-44 apart over a spread spectrum, turned by the reflector of the seed
// beside them (found by a search over seeds): Lanczos sees the second eigenvalue first, and
// only an estimate of the residual that separates the top two Ritz values keeps it going
// until the largest appears. A looser estimate stops on the second, 2^-40 below.
TEST(LargestEigenvalue, ClusteredTopIsNotTakenForTheOneBelowIt) {
  struct Case {
    std::vector<double> d;
    unsigned seed;
  };
  const Case cases[] = {
      {{0x1p+0, 0x1.fffffffffep-1, 0x1.fffffffffc528p-1, 0x1.8911b42cd8cacp-3,
        0x1.abb4e2328c1d4p-1, 0x1.b60444cb85ec9p-1, 0x1.c0b010b1a4a2ap-1, 0x1.de32129243adap-4,
        0x1.4bb33133a38d1p-1},
       115726},
      {{0x1p+0, 0x1.ffffffffffep-1, 0x1.ffffffffffc46p-1, 0x1.3ff6157beaedp-1,
        0x1.df43a1248e6b3p-3, 0x1.71bfc55ca7dbcp-2, 0x1.25ad665d78e75p-2, 0x1.9921a6df58809p-1,
        0x1.30096d2225238p-1, 0x1.4e8c3bcbc211ap-1, 0x1.677a0afffec49p-1, 0x1.6b2a35a1e461fp-1,
        0x1.ab8f081b0fb03p-2, 0x1.e3fe7920321c4p-1, 0x1.f392dfe175bf4p-1, 0x1.26a549d7e52ccp-4,
        0x1.68ac8509c2cfap-2},
       154148},
  };
  for (const Case& c : cases) {
    const Mat s = reflected(c.d, c.seed);
    const double got = largest_eigenvalue(MatView::of(s));
    EXPECT_LE(std::fabs(static_cast<long double>(got) - reference_top(s)), 3 * 0x1p-52)
        << "seed " << c.seed << ": " << std::hexfloat << got << " vs " << double(reference_top(s));
  }
}

// The bits of a few stable ranks of seeded data, which every step of the
// iteration decides: its passes, its stop and the bisection's last bit.
TEST(LargestEigenvalue, StableRankBitsArePinned) {
  struct Case {
    Eigen::Index n, p;
    unsigned seed;
    double want;
  };
  const Case cases[] = {
      {50, 20, 1, 0x1.68aaf8c0c8e22p+2},
      {20, 50, 2, 0x1.bcfe824e66f02p+2},
      {300, 280, 3, 0x1.10bfe8f452b95p+4},
      {64, 64, 4, 0x1.5f45f9f707838p+3},
  };
  for (const Case& c : cases) {
    // Columns of unequal size and a shared part, so that the spectrum has a
    // top of its own and a crowd below it.
    Mat z = normal_matrix(c.n, c.p, c.seed);
    for (Eigen::Index j = 0; j < c.p; ++j)
      for (Eigen::Index i = 0; i < c.n; ++i) z(i, j) = z(i, j) * (1.0 + double(j % 5)) + 0.5 * z(i, 0);
    const double got = compute_stable_rank(MatView::of(z));
    EXPECT_TRUE(same_bits(got, c.want)) << c.n << "x" << c.p << ": " << std::hexfloat << got;
  }
}

}  // namespace
}  // namespace vexlor::core::detail
