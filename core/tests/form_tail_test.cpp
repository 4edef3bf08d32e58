// The tail of a Gaussian quadratic form: the determinant lemma's cumulants against those of
// the n x n spectrum, and the saddlepoint tail against closed forms from 1/2 to 1e-12.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Eigenvalues>

#include "signal_test/form_tail.hpp"

namespace vexlor::core::detail {
namespace {

struct Form {
  Mat g;
  Vec w;
  double tau;
  Vec eigenvalues;  // of C = G G' - τ (D - w w' / Σw), by Eigen's own solver
};

Form random_form(Eigen::Index n, Eigen::Index p, unsigned seed, double tau) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z;
  Form f{Mat(n, p), Vec(n), tau, Vec()};
  for (Eigen::Index i = 0; i < n; ++i) {
    f.w[i] = i % 5 == 3 ? 0.0 : std::exp(z(gen));  // lognormal, some 0
    for (Eigen::Index j = 0; j < p; ++j) f.g(i, j) = f.w[i] * z(gen);
  }
  const double sw = f.w.sum();
  Mat c = f.g * f.g.transpose();
  c += tau * (f.w * f.w.transpose()) / sw;
  for (Eigen::Index i = 0; i < n; ++i) c(i, i) -= tau * f.w[i];
  f.eigenvalues = Eigen::SelfAdjointEigenSolver<Mat>(c).eigenvalues();
  return f;
}

TEST(FormTail, LemmaCumulantsAreThoseOfTheSpectrum) {
  for (const Eigen::Index p : {1, 4}) {
    const Form f = random_form(20, p, 3 + static_cast<unsigned>(p), 2.0);
    const LowRankCgf lemma(f.g, f.w, f.tau);
    const SpectrumCgf spectrum(f.eigenvalues);
    // The lemma's bracket lies at or beyond the ends of K's domain, or, below, at the pole
    // of its own diagonal.
    EXPECT_GE(lemma.high, spectrum.high * (1 - 1e-12));
    for (const double share : {0.999, 0.9, 0.5, 1e-3, 0.0, -1e-3, -0.5, -0.9}) {
      const double s = share > 0 ? share * spectrum.high : -share * std::fmax(spectrum.low, lemma.low);
      const auto a = lemma.at(s, true), b = spectrum.at(s, true);
      ASSERT_TRUE(a && b) << s;
      const double want[] = {b->k0, b->k1, b->k2, b->k3, b->k4};
      const double got[] = {a->k0, a->k1, a->k2, a->k3, a->k4};
      for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(got[j], want[j], 1e-9 * std::fabs(want[j]) + 1e-12) << p << " " << s << " " << j;
    }
    // Past the largest eigenvalue's pole both refuse.
    EXPECT_FALSE(lemma.at(spectrum.high * 1.001, false));
    EXPECT_FALSE(spectrum.at(spectrum.high * 1.001, false));
  }
}

TEST(FormTail, SaddlepointTailAgainstClosedForms) {
  // e1² + e2² > x (e3² + e4²): p = 1 / (1 + x); e1² > x e2²: p = (2/π) atan(1/√x). The
  // second is the single scaled chi-square with one degree of freedom that every form's far
  // tail becomes, where the first-order formula is off by more than 10 %.
  struct Case {
    std::vector<double> lambda;
    double exact;
  };
  std::vector<Case> cases;
  for (const double x : {1.0, 0.98, 1.05, 3.0, 99.0, 1e4, 1e8, 1e12})
    cases.push_back({{1.0, 1.0, -x, -x}, 1.0 / (1.0 + x)});
  for (const double x : {1.0, 1.02, 10.0, 1e4, 1e8, 1e16, 1e23})
    cases.push_back({{1.0, -x}, 2.0 / std::numbers::pi * std::atan(1.0 / std::sqrt(x))});
  for (const Case& c : cases) {
    const auto p = form_upper_tail(SpectrumCgf(Vec::Map(c.lambda.data(), c.lambda.size())));
    ASSERT_TRUE(p.has_value());
    EXPECT_NEAR(*p / c.exact, 1.0, 0.1) << c.lambda.back() << " exact " << c.exact;
  }
  // No negative eigenvalue: the form is never below 0; no positive one: never above.
  EXPECT_EQ(form_upper_tail(SpectrumCgf(Vec::Constant(3, 2.0))), 1.0);
  EXPECT_EQ(form_upper_tail(SpectrumCgf(Vec::Constant(3, -2.0))), 0.0);
}

}  // namespace
}  // namespace vexlor::core::detail
