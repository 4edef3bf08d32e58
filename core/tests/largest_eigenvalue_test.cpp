#include "linalg/largest_eigenvalue.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <cmath>
#include <string>
#include <vector>

#include "test_util.hpp"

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

std::vector<double> ramp(std::size_t m, double top, double gap) {
  std::vector<double> d(m);
  for (std::size_t i = 0; i < m; ++i) d[i] = top - gap - static_cast<double>(i) / double(m);
  d[0] = top;
  return d;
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
      {"tiny scale", ramp(40, 3e-300, 1e-300)},
      {"huge scale", ramp(40, 3e300, 1e300)},
  };
  for (const auto& c : cases) {
    const Mat s = with_spectrum(c.d, 11);
    double top = c.d[0], size = 0.0;
    for (double v : c.d) {
      top = std::max(top, v);
      size = std::max(size, std::fabs(v));
    }
    EXPECT_NEAR(largest_eigenvalue(MatView::of(s)), top, 1e-14 * size) << c.name;
  }
  // Gram matrices of noise, whose top eigenvalues crowd together, on both
  // sides of the size from which the products run in parallel, against the
  // library's decomposition refined by Rayleigh quotient steps in long double
  // (the decomposition alone is off by up to 3.5e-14 here).
  using LongMat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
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

}  // namespace
}  // namespace vexlor::core::detail
