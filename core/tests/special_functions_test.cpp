// The special functions against references: log-gamma, the incomplete beta function
// and the normal quantile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "linalg/special_functions.hpp"

namespace vexlor::core {
namespace {

TEST(LnGamma, AgreesWithReferences) {
  // scipy.special.gammaln, and std::lgamma.
  const struct {
    double x, want;
  } cases[] = {{0.25, 1.2880225246980774}, {3.7, 1.428072326665388},
               {10.5, 13.940625219403763}, {100.0, 359.1342053695754},
               {0.001, 6.907178885383853}, {0.5, 0.5723649429247001}};
  for (const auto& c : cases) EXPECT_NEAR(ln_gamma(c.x), c.want, 1e-12 * (1 + std::fabs(c.want)));
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-14);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-14);
  for (double x = 0.05; x < 60; x *= 1.37) EXPECT_NEAR(ln_gamma(x), std::lgamma(x), 1e-12 * (1 + std::fabs(std::lgamma(x))));
}

TEST(IncompleteBeta, AgreesWithSciPy) {
  // scipy.special.betainc(a, b, x).
  const struct {
    double a, b, x, want;
  } cases[] = {
      {2.5, 3.0, 0.3, 0.2412375539211816},  {0.5, 0.5, 0.9, 0.7951672353008665},
      {10.0, 2.0, 0.85, 0.4921860108518066}, {3.0, 7.0, 0.5, 0.91015625},
      {1.5, 20.0, 0.05, 0.44342120168569027}, {50.0, 50.0, 0.505, 0.5397297143086865},
  };
  for (const auto& c : cases) EXPECT_NEAR(incomplete_beta(c.a, c.b, c.x), c.want, 1e-12);
  for (double x : {0.0, -1.0}) EXPECT_EQ(incomplete_beta(2, 3, x), 0.0);
  for (double x : {1.0, 2.0}) EXPECT_EQ(incomplete_beta(2, 3, x), 1.0);
  for (double x : {0.01, 0.3, 0.5, 0.77, 0.99}) EXPECT_NEAR(incomplete_beta(1, 1, x), x, 1e-14);
}

// The tail of Student's t at df = 1000 and 2000: I_x(df/2, 1/2) at x = df / (df + t^2) for
// t just past the point (about sqrt(3)) where the symmetry would take over, the region where
// the continued fraction needs the most terms (31 to 46 here). The references were
// made once with SciPy 1.17.1, repr(float(scipy.special.betainc(a, 0.5, x))), and agree with
// mpmath's 50-digit betainc to 1e-15.
TEST(IncompleteBeta, StudentTailAtLargeDegreesOfFreedom) {
  const struct {
    double a, x, want;
  } cases[] = {
      {500.0, 0.9969468502710449, 0.08042500935945684},   // df 1000, t 1.75
      {500.0, 0.9960159362549801, 0.04577034649325173},   // t 2
      {500.0, 0.9951833127662115, 0.02803502532669773},   // t 2.2
      {1000.0, 0.9984710911416893, 0.08027165988816438},  // df 2000, t 1.75
      {1000.0, 0.998003992015968, 0.045635273311691975},  // t 2
  };
  for (const auto& c : cases)
    EXPECT_NEAR(incomplete_beta(c.a, 0.5, c.x), c.want, 1e-12 * c.want) << c.a << " " << c.x;
}

// Just above the switch point, rounding makes both x and 1 - x look like the
// far side; flipping again there would recurse without end.
TEST(IncompleteBeta, FlipsAtMostOnce) {
  const double a = 8.73306933879464, b = 27.485058193268834, x = 0.25467153854225294;
  ASSERT_GT(x, (a + 1) / (a + b + 2));
  ASSERT_GT(1 - x, (b + 1) / (b + a + 2));
  EXPECT_NEAR(incomplete_beta(a, b, x), 0.6002979525264596, 1e-12);
}

TEST(NormalQuantile, MatchesScipyNdtri) {
  // Made once with SciPy 1.17.1: print(repr(float(scipy.special.ndtri(q)))) for each q;
  // the cases cover the central region, the near tail (r <= 5) and the far tail. The
  // approximation itself is good to about 1e-17; evaluated in doubles it lands within a few
  // ulps, while one wrong coefficient would be off by far more.
  const std::vector<std::pair<double, double>> cases{
      {0.75, 0.6744897501960817},
      {0.8, 0.8416212335729143},
      {0.9, 1.2815515655446004},
      {0.95, 1.6448536269514722},
      {0.975, 1.959963984540054},
      {0.99, 2.3263478740408408},
      {0.995, 2.5758293035489004},
      {0.5, 0.0},
      {0.3, -0.5244005127080409},
      {0.02, -2.053748910631823},
      {1e-05, -4.264890793922825},
      {1e-12, -7.034483825301131},
      {1e-300, -37.0470962993612},
      {0.999999, 4.753424308817087},
  };
  for (const auto& [q, expected] : cases) {
    EXPECT_NEAR(normal_quantile(q), expected, 1e-15 * std::max(1.0, std::fabs(expected)))
        << "q " << q;
  }
}

}  // namespace
}  // namespace vexlor::core
