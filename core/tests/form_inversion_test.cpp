// The inversion against exact tails, at its target of 1e-10 (relative):
// - ratios of chi-squares (the F tail, as the incomplete beta function gives it; its own
//   error on this table is below 2.2e-11, measured against 40-digit values) over few and
//   many degrees of freedom, from 0.999 down to 1e-250, through every path the quadrature
//   takes (the vertical line, the parabola, the panels of a slowly decaying tail, the side of
//   the mean), and the same forms at every scale from 1e-300 to 1e300;
// - stored spectra of designs that broke earlier routes (n_eff just above 2, near-perfect
//   small weighted fits), their tails computed once with mpmath;
// - p falling to 0 as the statistic rises to its largest value, through a pole of the
//   determinant lemma; a contour kept right of the imaginary axis where a form asks; the
//   bound that stands in where the quadrature fails, and the same bits at any thread count.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "linalg/special_functions.hpp"
#include "signal_test/form_inversion.hpp"
#include "signal_test/quadratic_form.hpp"
#include "test_util.hpp"

namespace vexlor::core::detail {
namespace {

// The inversion's target, and the tolerance of every comparison with an exact tail.
constexpr double kTarget = 1e-10;
// What the inversion meets on the closed F tails (the incomplete beta function's own error,
// below 2.2e-11, included): the accuracy the guide and the header claim. A halving check
// of 1e-5 instead of 1e-6 left 7e-11 on the contour kept right of the axis.
constexpr double kMeasured = 5e-11;
// Above 0.99 the reference itself, the complement of a small incomplete beta, loses digits
// (up to 9e-11 at b = 5000): there the target stands.
double tolerance(double want) { return (want > 0.99 ? kTarget : kMeasured) * want; }

// Q = λ χ²_a - μ χ²_b: P(Q > 0) = P(χ²_a / χ²_b > μ/λ) = I_{1/(1+r)}(b/2, a/2), r = μ/λ.
double f_tail(double a, double b, double r) { return incomplete_beta(b / 2.0, a / 2.0, 1.0 / (1.0 + r)); }

SpectrumForm two_groups(double lambda, double a, double mu, double b) {
  Vec values(2);
  values << lambda, -mu;
  return SpectrumForm(values, {a, b});
}

struct Dof {
  double a, b;
};
constexpr Dof kDof[] = {{1, 1},  {1, 2},    {2, 1},    {1, 7},   {3, 5},    {10, 1},
                        {5, 50}, {5, 1000}, {1, 5000}, {1, 400}, {50, 400}, {200, 30}};

TEST(FormInversion, RatioOfChiSquaresFromNearOneToFarOut) {
  int checked = 0;
  for (const Dof& d : kDof) {
    // r from far below the median of χ²_a / χ²_b to far above it: P from 1 - 1e-3 down.
    for (double log_r = -12.0; log_r <= 12.0; log_r += 0.25) {
      const double r = std::exp(log_r) * d.a / d.b;
      const double want = f_tail(d.a, d.b, r);
      if (!(want > 1e-250) || want > 0.999) continue;
      const FormTail got = form_upper_tail(two_groups(3e4, d.a, 3e4 * r, d.b));
      EXPECT_NEAR(got.p, want, tolerance(want)) << "a " << d.a << " b " << d.b << " r " << r;
      EXPECT_TRUE(got.exact);
      ++checked;
    }
  }
  EXPECT_GT(checked, 500);
}

// The same forms times 10^k from 1e-300 to 1e300 give the tail of the form (its scale is
// the form's own business), and times a power of two the same bits.
TEST(FormInversion, AnyScaleGivesTheSameTail) {
  for (const Dof& d : kDof) {
    for (const double log_r : {-6.0, -1.0, 0.0, 2.0, 8.0}) {
      const double r = std::exp(log_r) * d.a / d.b;
      const double want = f_tail(d.a, d.b, r);
      if (!(want > 1e-250) || want > 0.999) continue;
      const double at_one = form_upper_tail(two_groups(1.0, d.a, r, d.b)).p;
      for (int k = -300; k <= 300; k += 5) {
        const double c = std::pow(10.0, k);
        if (!(c * r < 1e300)) continue;
        const FormTail got = form_upper_tail(two_groups(c, d.a, c * r, d.b));
        EXPECT_NEAR(got.p, want, tolerance(want)) << "a " << d.a << " b " << d.b << " r " << r << " 1e" << k;
        EXPECT_TRUE(got.exact);
      }
      for (const int j : {-900, -300, 300, 900}) {
        const double c = std::ldexp(1.0, j);
        if (!(c * r < 1e300)) continue;
        EXPECT_TRUE(testing::same_bits(form_upper_tail(two_groups(c, d.a, c * r, d.b)).p, at_one))
            << "a " << d.a << " b " << d.b << " r " << r << " 2^" << j;
      }
    }
  }
  // λχ²₁ - 10¹⁰λχ²₁: P = (2/π) atan(10⁻⁵) at every λ.
  const double want = 2.0 / 3.141592653589793 * std::atan(1e-5);
  for (int k = -300; k <= 290; k += 5) {
    const double lambda = std::pow(10.0, k);
    EXPECT_NEAR(form_upper_tail(two_groups(lambda, 1, 1e10 * lambda, 1)).p, want, kTarget * want)
        << "1e" << k;
  }
}

// Tails below the smallest normal number are still the tail, as far as subnormal numbers
// carry it: between 1e-305 and 1e-320 P is not 0 (a cut at M(c) < e^-700 made them 0),
// and within the subnormals' own rounding of the F tail.
TEST(FormInversion, SubnormalTailsAreNotZero) {
  int checked = 0;
  for (const Dof& d : kDof) {
    for (double log_r = 0.0; log_r <= 400.0; log_r += 0.5) {
      const double r = std::exp(log_r) * d.a / d.b;
      const double want = f_tail(d.a, d.b, r);
      if (!(want < 1e-305 && want > 1e-320)) continue;
      const FormTail got = form_upper_tail(two_groups(3e4, d.a, 3e4 * r, d.b));
      EXPECT_GT(got.p, 0.0) << "a " << d.a << " b " << d.b << " r " << r;
      EXPECT_NEAR(got.p, want, 1e-6 * want + 0x1p-1070) << "a " << d.a << " b " << d.b << " r " << r;
      ++checked;
    }
  }
  EXPECT_GT(checked, 5);
}

// Spectra of n x n forms C = G G' - τ (D - w w' / Σw) (one predictor, G = D Xs) where
// earlier routes failed, with their exact tails P. The eigenvalues are numpy's eigvalsh of C
// in double; P is the tail of that spectrum as stored, the inversion integral on the
// vertical line through the saddle point evaluated by mpmath's quadrature at 40 and again at
// 55 digits (the two agreeing to 1e-25), and checked against closed Beta tails.
struct StoredSpectrum {
  const char* design;
  double p;
  std::vector<double> values;
};

const std::vector<StoredSpectrum>& stored_spectra() {
  // neff2: two rows of weight 1 and the rest 1e-14, τ just below its largest value;
  // neff2y: the same weights, τ the statistic of a random response; fit: n = 7 to 12,
  // lognormal weights, a response on the predictor with little noise.
  static const std::vector<StoredSpectrum> table = {
      {"neff2", 0.9078419433111461311439457, {-2.823006427228731e-12, -5.181997630928627e-13, -4.999999999949813e-13, -4.999999999949812e-13, -4.99999999994981e-13, -4.99999999994981e-13, -4.999999999949809e-13, -4.999999999949809e-13, 3.1972691589265053e-16, 4.270500431956226e-10}},
      {"neff2", 0.08763977591585084698698343, {-2.8852774991646583e-11, -6.706520374525414e-13, -4.999999999994812e-13, -4.99999999999481e-13, -4.99999999999481e-13, -4.99999999999481e-13, -4.999999999994807e-13, -4.999999999994806e-13, 1.0272837802984856e-15, 3.230631065939847e-12}},
      {"neff2", 0.001047767450600281855498317, {-6.080815701391621e-11, -8.454060694206387e-13, -4.999999999998311e-13, -4.999999999998311e-13, -4.99999999999831e-13, -4.99999999999831e-13, -4.999999999998308e-13, -4.999999999998308e-13, 1.0164158599963573e-15, 3.6654825191222543e-13}},
      {"neff2", 0.0000134578359278423489651963, {-7.045252598254757e-11, -9.338475031595273e-13, -4.999999999999315e-13, -4.999999999999311e-13, -4.99999999999931e-13, -4.999999999999308e-13, -4.999999999999306e-13, -4.999999999999306e-13, 3.051418229005258e-16, 9.562820881716392e-14}},
      {"neff2", 0.0000001402842492189166808292443, {-7.384918885798305e-11, -9.66115779194549e-13, -4.999999999999664e-13, -4.99999999999966e-13, -4.999999999999659e-13, -4.999999999999659e-13, -4.999999999999658e-13, -4.999999999999658e-13, 8.808209080559024e-16, 2.8113421262761416e-14}},
      {"neff2", 0.8411033097357844875869592, {-6.73936920832152e-11, -4.565316517824847e-12, -4.499999999954371e-12, -4.499999999954367e-12, -4.499999999954367e-12, -4.499999999954365e-12, -4.499999999954365e-12, -4.499999999954365e-12, -4.499999999954364e-12, -4.499999999954364e-12, -4.4999999999543635e-12, -4.4999999999543635e-12, -4.4999999999543635e-12, -4.4999999999543635e-12, -4.499999999954363e-12, -4.499999999954363e-12, -4.499999999954363e-12, -4.499999999954363e-12, -4.499999999954363e-12, -4.499999999954363e-12, -4.499999999954362e-12, -4.49999999995436e-12, -4.49999999995436e-12, -4.49999999995436e-12, -4.49999999995436e-12, -4.499999999954359e-12, -4.499999999954357e-12, -4.499999999954353e-12, 7.810403198109882e-15, 4.435432242099575e-09}},
      {"neff2", 0.1381959357134416695789081, {-6.746051988761586e-11, -8.181127953960216e-12, -4.499999999998033e-12, -4.499999999998022e-12, -4.499999999998018e-12, -4.499999999998018e-12, -4.4999999999980175e-12, -4.4999999999980175e-12, -4.499999999998017e-12, -4.499999999998015e-12, -4.499999999998015e-12, -4.499999999998015e-12, -4.499999999998015e-12, -4.499999999998014e-12, -4.499999999998014e-12, -4.4999999999980134e-12, -4.499999999998013e-12, -4.499999999998013e-12, -4.499999999998013e-12, -4.499999999998013e-12, -4.499999999998012e-12, -4.499999999998012e-12, -4.499999999998011e-12, -4.499999999998011e-12, -4.499999999998011e-12, -4.49999999999801e-12, -4.49999999999801e-12, -4.499999999998007e-12, 9.709385474621313e-15, 7.416369145516381e-11}},
      {"neff2y", 0.9405520988138301075524548, {-2.5448274840044465e-12, -5.212355355385139e-13, -4.999999999894649e-13, -4.999999999894646e-13, -4.999999999894646e-13, -4.999999999894645e-13, -4.999999999894644e-13, -4.999999999894642e-13, -3.5570081061034744e-17, 9.91006583647911e-10}},
      {"neff2y", 0.2975508730375253481360319, {-2.835028499717061e-12, -6.970960989007798e-13, -4.999999999999036e-13, -4.999999999999034e-13, -4.999999999999033e-13, -4.999999999999031e-13, -4.999999999999029e-13, -4.999999999999027e-13, -3.5792856725915065e-17, 4.855635137410342e-12}},
      {"neff2y", 0.6563783595334998864992499, {-2.369842528323717e-11, -2.488640889709825e-12, -4.999999999495914e-13, -4.999999999495901e-13, -4.999999999495899e-13, -4.999999999495898e-13, -4.999999999495895e-13, -4.999999999495895e-13, -3.55710743045249e-17, 1.0680714580093442e-10}},
      {"fit", 1.131959779461374751709364e-16, {-12.403149856954524, -5.470729264283786, -4.058259440058713, -3.8611378854455696, -1.0036735730838842, 2.397054536335203e-15, 2.599118998662053e-06}},
      {"fit", 6.210688205123103688544877e-38, {-11.183014547229792, -7.278471151214173, -3.811539441546199, -2.805937323722591, -0.9215904988595572, 5.449009667206299e-16, 7.54060708578411e-15}},
      {"fit", 2.461188808647090856352529e-42, {-18.73869673673427, -9.790356218296877, -7.575934544290568, -3.802933803222946, -2.5513065369673553, -1.7363548719258983, 1.2567969124321002e-15, 1.0616393782487134e-13}},
      {"fit", 2.20519888300658430750246e-51, {-24.557997029252014, -12.15456444580847, -9.792579528262635, -8.287100675729471, -5.420111550990321, -4.2325012849557, -2.222965825499014, -0.36280904015889925, -1.80287736958186e-15, 1.5245854488070132e-12}},
      {"fit", 1.212661727398221716078926e-40, {-22.490115403931362, -11.925584750993128, -7.726394935734178, -5.905463032459124, -5.707724662786182, -3.762860379215572, -2.8724469023526202, -1.915829520803212, -1.597137379278299, -1.3296957408444314, -1.34470280113482e-15, 6.127262729218726e-08}},
      {"fit", 4.709750326277121774706504e-72, {-27.71625456450182, -18.362928491416955, -16.00003305999605, -14.343432578738982, -11.068739280516425, -9.254548853098353, -5.353995787264492, -4.344913802371842, -4.186516415544197, -3.1359185628008235, 1.5216919170185358e-15, 6.479007036119984e-14}},
  };
  return table;
}

// {a, -1, -0.7} and n - 3 values -1e-14 (1 + j/8): two O(1) negative values against one
// positive, and a cloud of tiny ones (the tails computed as those of the table above).
std::vector<StoredSpectrum> clouds() {
  struct Cloud {
    int n;
    double a, p;
  } cases[] = {{10, 0.5, 0.2081819220764928166},
               {10, 3.0, 0.53132167008593847625},
               {100, 0.5, 0.20818192207333472464},
               {100, 3.0, 0.53132167008407522284}};
  std::vector<StoredSpectrum> out;
  for (const Cloud& c : cases) {
    StoredSpectrum s{"cloud", c.p, {c.a, -1.0, -0.7}};
    for (int j = 0; j < c.n - 3; ++j) s.values.push_back(-1e-14 * (1.0 + j / 8.0));
    out.push_back(s);
  }
  return out;
}

TEST(FormInversion, StoredSpectraOfHardDesigns) {
  std::vector<StoredSpectrum> all = stored_spectra();
  for (const StoredSpectrum& s : clouds()) all.push_back(s);
  for (const StoredSpectrum& s : all) {
    Vec v(static_cast<Eigen::Index>(s.values.size()));
    for (std::size_t j = 0; j < s.values.size(); ++j) v[static_cast<Eigen::Index>(j)] = s.values[j];
    const FormTail got = form_upper_tail(SpectrumForm(v));
    EXPECT_NEAR(got.p, s.p, kTarget * s.p) << s.design << " " << s.p;
    EXPECT_TRUE(got.exact) << s.design << " " << s.p;
  }
}

TEST(FormInversion, ClosedFormOfThreeEigenvalues) {
  // {2, -1, -1}: 2χ²_1 > χ²_2, P = 1 - 1/√3.
  Vec v(3);
  v << 2.0, -1.0, -1.0;
  const double want = 1.0 - 1.0 / std::sqrt(3.0);
  EXPECT_NEAR(form_upper_tail(SpectrumForm(v)).p, want, kTarget * want);
}

TEST(FormInversion, NoEigenvalueOfOneSign) {
  Vec neg(3), pos(3);
  neg << -1.0, -2.0, -0.5;
  pos << 1.0, 2.0, 0.5;
  EXPECT_EQ(form_upper_tail(SpectrumForm(neg)).p, 0.0);
  EXPECT_EQ(form_upper_tail(SpectrumForm(pos)).p, 1.0);
}

TEST(FormInversion, ManyEigenvaluesSpreadAgainstOneRepeated) {
  // λ_j χ²_1 (j = 1..p) against μ χ²_k with all λ_j equal is the F tail again; spreading
  // them a little keeps P within the spread's own bounds, which tests the paths a form of
  // distinct eigenvalues takes beside the repeated one.
  for (const double k : {20.0, 300.0}) {
    for (const double r : {0.05, 0.3, 1.0, 3.0}) {
      const double p = 12.0;
      Vec equal(13);
      std::vector<double> mult(13, 1.0);
      for (int j = 0; j < 12; ++j) equal[j] = 1.0;
      equal[12] = -r * p / k;
      mult[12] = k;
      const double ratio = r * p / k;  // P(χ²_p / χ²_k > ratio)
      const double want = f_tail(p, k, ratio);
      EXPECT_NEAR(form_upper_tail(SpectrumForm(equal, mult)).p, want, kTarget * want) << k << " " << r;
      Vec spread = equal;
      for (int j = 0; j < 12; ++j) spread[j] = 1.0 + 0.01 * (j - 5.5);
      const double q = form_upper_tail(SpectrumForm(spread, mult)).p;
      EXPECT_GT(q, f_tail(p, k, ratio / 0.945) * (1 - kTarget));
      EXPECT_LT(q, f_tail(p, k, ratio / 1.055) * (1 + kTarget));
    }
  }
}

// The unweighted form: μ_j - τ for the predictors' eigenvalues μ, and -τ on the other
// n - 1 - p directions. As τ rises to the largest μ, the one positive eigenvalue goes to 0
// and P with it, far below the smallest double; P never rises on the way.
TEST(FormInversion, FallsToZeroAtTheLargestStatistic) {
  const double mu[] = {0.3, 2.0, 7.5, 40.0};
  const double others = 120.0;
  auto tail = [&](double tau) {
    Vec v(5);
    std::vector<double> mult(5, 1.0);
    for (int j = 0; j < 4; ++j) v[j] = mu[j] - tau;
    v[4] = -tau;
    mult[4] = others;
    const FormTail t = form_upper_tail(SpectrumForm(v, mult));
    EXPECT_TRUE(t.exact) << tau;
    return t.p;
  };
  double previous = 1.0;
  int steps = 0;
  for (double tau = 0.05; tau < 0.99 * mu[3]; tau *= 1.01, ++steps) {
    const double p = tail(tau);
    ASSERT_LE(p, previous) << "tau " << tau;
    previous = p;
  }
  for (int k = 7; k <= 52; ++k, ++steps) {
    const double p = tail(mu[3] * (1.0 - std::ldexp(1.0, -k)));
    ASSERT_LE(p, previous) << "k " << k;
    previous = p;
  }
  EXPECT_GT(steps, 400);
  EXPECT_LE(previous, 1e-300);
  EXPECT_EQ(tail(mu[3]), 0.0);
}

// C = G G' - τ (D - w w' / Σw) for one predictor and one weight far above the rest: as τ
// rises past the values where the lemma's heavy row would reach its pole, and where the
// quadrature changes side and contour, P falls, with no jump.
TEST(FormInversion, FallsAsTheStatisticRisesWithOneDominantWeight) {
  const Eigen::Index n = 30;
  const Mat z = testing::normal_matrix(n, 1, 4);
  Vec w = Vec::Ones(n);
  w[7] = 50.0;
  w *= static_cast<double>(n) / w.sum();
  double mean = 0.0, sw = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    mean += w[i] * z(i, 0);
    sw += w[i];
  }
  mean /= sw;
  double var = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) var += w[i] * (z(i, 0) - mean) * (z(i, 0) - mean) / sw;
  Mat g(n, 1);
  for (Eigen::Index i = 0; i < n; ++i) g(i, 0) = w[i] * (z(i, 0) - mean) / std::sqrt(var);
  double sq = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) sq += g(i, 0) * g(i, 0);
  double previous = 1.0;
  int steps = 0;
  // From p near 1 until the statistic has no room left (p = 0 once C has no positive
  // eigenvalue), in steps of 1 %.
  for (double tau = 1e-3 * sq / static_cast<double>(n); previous > 1e-200; tau *= 1.01, ++steps) {
    const double p = form_upper_tail(LowRankForm(g, w, sw, tau)).p;
    ASSERT_LE(p, previous) << "tau " << tau;
    previous = p;
    if (p == 0.0) break;
  }
  EXPECT_GT(steps, 300);
  EXPECT_LT(previous, 1e-30);
}

// A spectrum seen through a representation that may answer off the real axis left of the
// imaginary axis (`left`, as the spectrum) or not (as the determinant lemma), that fails
// off the axis for one side (`broken`: +1, -1, 2 for both, 0 for neither), and that reports
// this share of its domain's end (a point inside, as a search to a tolerance finds). It
// notes whether it was asked left of the axis.
class Restricted final : public QuadraticForm {
 public:
  Restricted(const SpectrumForm& f, bool left, int broken, double end_share = 1.0)
      : f_(f), left_(left), broken_(broken), end_share_(end_share) {}
  double mean() const override { return f_.mean(); }
  double domain_end(int sign) const override { return end_share_ * f_.domain_end(sign); }
  std::optional<Cx> cgf(int sign, Cx s) const override { return cgf_in(sign, s, 1.0); }
  std::optional<Cx> cgf_in(int sign, Cx t, double unit) const override {
    if (t.im != 0.0) {
      if (broken_ == sign || broken_ == 2) return std::nullopt;
      if (t.re < 0.0) went_left_ = true;
    }
    return f_.cgf_in(sign, t, unit);
  }
  std::optional<Slope> slope(int sign, double s) const override { return f_.slope(sign, s); }
  std::optional<Derivatives> derivatives(int sign, double s) const override {
    return f_.derivatives(sign, s);
  }
  std::optional<Slope> slope_in(int sign, double t, double unit) const override {
    return f_.slope_in(sign, t, unit);
  }
  std::optional<Derivatives> derivatives_in(int sign, double t, double unit) const override {
    return f_.derivatives_in(sign, t, unit);
  }
  bool left_half_plane(int) const override { return left_; }
  bool bends(int sign, bool right) const override { return f_.bends(sign, right); }
  bool went_left() const { return went_left_; }

 private:
  const SpectrumForm& f_;
  bool left_;
  int broken_;
  double end_share_;
  mutable std::atomic<bool> went_left_{false};
};

// Where a large negative eigenvalue leads, the parabola bends left, past the imaginary axis
// for the spectrum; where the form cannot answer there, it turns vertical before, with the
// same tail.
TEST(FormInversion, ContourStaysRightOfTheAxisWhereTheFormAsks) {
  int crossed = 0;
  for (const Dof& d : kDof) {
    for (const double log_r : {-2.0, 0.0, 2.0, 5.0, 9.0}) {
      const double r = std::exp(log_r) * d.a / d.b;
      const double want = f_tail(d.a, d.b, r);
      if (!(want > 1e-250) || want > 0.999) continue;
      const SpectrumForm spectrum = two_groups(1.0, d.a, r, d.b);
      const Restricted anywhere(spectrum, true, 0), right_only(spectrum, false, 0);
      EXPECT_NEAR(form_upper_tail(anywhere).p, want, tolerance(want));
      const FormTail got = form_upper_tail(right_only);
      EXPECT_NEAR(got.p, want, tolerance(want)) << "a " << d.a << " b " << d.b << " r " << r;
      EXPECT_TRUE(got.exact);
      EXPECT_FALSE(right_only.went_left()) << "a " << d.a << " b " << d.b << " r " << r;
      if (anywhere.went_left()) ++crossed;
    }
  }
  EXPECT_GT(crossed, 0);  // the table reaches the left bend
}

// Where the quadrature cannot run, the bound min(1, M) of the side integrated stands in,
// flagged: never below P, and far below 1 on a small tail. With the mean above 0, the larger
// side is integrated directly when the smaller fails. A domain's end reported short of the
// saddle point (deep in the tail the saddle point comes within half a percent of the end)
// leaves the least M met on the way.
TEST(FormInversion, MissedBoundIsFlaggedAndConservative) {
  struct Case {
    double a, b, r;
  } cases[] = {{3, 5, 300.0}, {1, 50, 1.0}, {50, 400, 2.0}, {200, 30, 4.0}, {5, 5, 0.2}};
  for (const Case& k : cases) {
    const double want = f_tail(k.a, k.b, k.r);
    const SpectrumForm spectrum = two_groups(1.0, k.a, k.r, k.b);
    const bool small_side_is_upper = spectrum.mean() <= 0.0;
    const FormTail failed = form_upper_tail(Restricted(spectrum, true, 2));
    EXPECT_FALSE(failed.exact) << k.a << " " << k.b << " " << k.r;
    EXPECT_GE(failed.p, want) << k.a << " " << k.b << " " << k.r;
    EXPECT_LE(failed.p, 1.0);
    if (want < 1e-3) {
      EXPECT_LT(failed.p, 0.1) << k.a << " " << k.b << " " << k.r;
    }
    if (!small_side_is_upper) {
      const FormTail direct = form_upper_tail(Restricted(spectrum, true, -1));
      EXPECT_TRUE(direct.exact);
      EXPECT_NEAR(direct.p, want, kTarget * want) << k.a << " " << k.b << " " << k.r;
    }
  }
  const double want = f_tail(1, 1000, 1.3);  // 4.6e-183
  const FormTail short_end =
      form_upper_tail(Restricted(two_groups(1.0, 1, 1.3, 1000), true, 0, 0.99));
  EXPECT_FALSE(short_end.exact);
  EXPECT_GE(short_end.p, want);
  EXPECT_LT(short_end.p, 1e-150);
}

// The nodes are evaluated in parallel and summed in order: the same bits at every thread
// count, on each path (line, parabola with halvings, panels, the side of the mean).
// A lone positive value λ (r times) against negative ones: the sum of positive terms of
// lone_top_tail (closed for even r, a real integral for odd r) against the F tail where the
// negatives are one value, from 0.999 down to 1e-300 and r up to 200, and against the
// inversion where they spread over many values (its target both ways); any other spectrum
// is left to the inversion.
TEST(FormInversion, LoneTopAgainstTheFTailAndTheInversion) {
  int checked = 0;
  for (const Dof& d : kDof) {
    for (double log_r = -12.0; log_r <= 80.0; log_r += 0.5) {
      const double r = std::exp(log_r) * d.a / d.b;
      const double want = f_tail(d.a, d.b, r);
      if (!(want > 1e-300) || want > 0.999) continue;
      const std::optional<double> got = lone_top_tail(two_groups(3e-4, d.a, 3e-4 * r, d.b));
      ASSERT_TRUE(got.has_value()) << "a " << d.a << " b " << d.b << " r " << r;
      EXPECT_NEAR(*got, want, tolerance(want)) << "a " << d.a << " b " << d.b << " r " << r;
      ++checked;
    }
  }
  EXPECT_GT(checked, 800);
  for (const double a : {1.0, 2.0, 3.0, 6.0, 11.0}) {
    for (const double top : {1e-3, 1e-9, 1e-15}) {
      Vec v(41);
      std::vector<double> mult(41, 1.0);
      v[0] = top;
      mult[0] = a;
      for (int j = 1; j <= 40; ++j) v[j] = -std::exp(0.3 * j - 6.0);
      const SpectrumForm form(v, mult);
      const double want = form_upper_tail(form).p;
      const std::optional<double> got = lone_top_tail(form);
      ASSERT_TRUE(got.has_value());
      EXPECT_NEAR(*got, want, 2.0 * kTarget * want) << a << " " << top;
    }
  }
  Vec two(3);
  two << 1e-6, 2e-6, -1.0;
  EXPECT_FALSE(lone_top_tail(SpectrumForm(two)).has_value());
  two << 1e-6, -2e-6, -1.0;
  EXPECT_TRUE(lone_top_tail(SpectrumForm(two)).has_value());
}

TEST(FormInversion, SameBitsAtEveryThreadCount) {
  const SpectrumForm forms[] = {two_groups(1.0, 1, 21.26, 2), two_groups(1.0, 5, 5.46, 50),
                                two_groups(1.0, 200, 0.9, 30), two_groups(1.0, 50, 8.0, 400),
                                two_groups(1.0, 10, 0.02, 1)};
  for (const SpectrumForm& f : forms) {
    const double one = testing::in_arena(1, [&] { return form_upper_tail(f).p; });
    for (const int threads : {2, 8})
      EXPECT_TRUE(testing::same_bits(testing::in_arena(threads, [&] { return form_upper_tail(f).p; }), one));
  }
}

}  // namespace
}  // namespace vexlor::core::detail
