#include "linalg/fixed_math.hpp"

#include <gtest/gtest.h>
#if defined(__x86_64__) && defined(__GLIBC__)
#include <limits.h>
#include <unistd.h>
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace vexlor::core::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMin = std::numeric_limits<double>::min();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

using testing::same_bits_or_nan;

// MinGW's sinl and cosl reduce large arguments by the x87's own 66-bit pi and
// its powl is off by most of an ulp: no reference for those three there.
#if defined(__MINGW32__)
constexpr bool kTrigAndPowReference = false;
#else
constexpr bool kTrigAndPowReference = true;
#endif

// Error of `got` in units in the last place of the double nearest `ref`;
// the x87 long double reference carries 11 more bits.
double ulp_error(double got, long double ref) {
  const double nearest = static_cast<double>(ref);  // infinite past the double range
  if (std::isinf(got) || std::isinf(nearest)) return got == nearest ? 0.0 : kInf;
  const long double mag = std::fabs(ref);
  const int e = mag < kMin ? -1022 : std::ilogb(static_cast<double>(mag));
  return static_cast<double>(std::fabs(got - ref) / std::ldexp(1.0L, e - 52));
}

// 2^e (1 + u) with e uniform in [lo, hi].
double log_uniform(std::mt19937_64& g, int lo, int hi) {
  std::uniform_int_distribution<int> e(lo, hi);
  std::uniform_real_distribution<double> u(1.0, 2.0);
  // Drawn in a stated order: the order of a call's arguments differs between
  // compilers' targets, and with it every later draw.
  const int k = e(g);
  const double m = u(g);
  return std::ldexp(m, k);
}

double uniform(std::mt19937_64& g, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(g);
}

double signed_(std::mt19937_64& g, double x) { return (g() & 1) ? -x : x; }

struct Unary {
  const char* name;
  double (*fixed)(double);
  long double (*ref)(long double);
  double bound;  // largest error allowed, in ulps
  std::function<double(std::mt19937_64&)> draw;
};

// pi/2 k to within an ulp: the hardest arguments of sin and cos. In double
// arithmetic with exact partial products (k < 2^21, the two leading parts of pi/2
// of at most 25 bits), so that the draws, and the stored digest, are the same where long
// double is not the same type.
double near_half_pi_multiple(std::mt19937_64& g) {
  const double k = static_cast<double>(g() % 2000000);
  constexpr double kHi = 0x1.921fb5p0;                       // 25 bits
  constexpr double kMid = 0x1.921fb54442d18p0 - 0x1.921fb5p0;  // the next 24
  constexpr double kLo = 0x1.1a62633145c07p-54;
  return k * kHi + (k * kMid + k * kLo);
}

// The varimax range, the hardest reductions, huge and moderate arguments.
double trig_argument(std::mt19937_64& g) {
  switch (g() % 4) {
    case 0: return uniform(g, -0.7853981633974483, 0.7853981633974483);
    case 1: return near_half_pi_multiple(g);
    case 2: return signed_(g, log_uniform(g, -30, 1023));
    default: return uniform(g, -20.0, 20.0);
  }
}

// The bounds are the functions' worst errors as measured against quad
// precision: exp 0.51, pow 0.51 on normal results, sin 0.80, cos 0.77, tanh
// 0.5501 (at 0x1.d663de8e5415cp-3, sampled densely below); the long double
// reference is itself off by up to 2^-11 ulp.
const std::vector<Unary>& unary_cases() {
  static const std::vector<Unary> cases = {
      {"exp", fixed_exp, expl, 0.51,
       [](std::mt19937_64& g) {
         return (g() % 4 == 0) ? signed_(g, log_uniform(g, -60, -1))
                               : uniform(g, -708.39, 709.78);
       }},
      // Up to the overflow threshold 0x1.62e42fefa39efp+9 and just past it.
      {"exp near overflow", fixed_exp, expl, 0.51,
       [](std::mt19937_64& g) { return uniform(g, 709.78, 709.7828); }},
      {"exp subnormal", fixed_exp, expl, 0.77,
       [](std::mt19937_64& g) { return uniform(g, -745.1, -708.4); }},
      {"log", fixed_log, logl, 0.501,
       [](std::mt19937_64& g) {
         switch (g() % 4) {
           case 0: return 1.0 + signed_(g, log_uniform(g, -60, -3));
           case 1: return std::bit_cast<double>(g() % 0x0010000000000000u);  // subnormal
           default: return log_uniform(g, -1022, 1023);
         }
       }},
      {"log1p", fixed_log1p, log1pl, 0.501,
       [](std::mt19937_64& g) {
         switch (g() % 4) {
           case 0: return -log_uniform(g, -80, -1);
           case 1: return -1.0 + log_uniform(g, -50, -2);
           case 2: return log_uniform(g, -80, 5);
           default: return log_uniform(g, 5, 1023);
         }
       }},
      {"tanh", fixed_tanh, tanhl, 0.551,
       [](std::mt19937_64& g) {
         return signed_(g, (g() & 1) ? log_uniform(g, -30, 4) : uniform(g, 0.0, 23.0));
       }},
      {"sin", fixed_sin, sinl, 0.8, trig_argument},
      {"cos", fixed_cos, cosl, 0.77, trig_argument},
  };
  return cases;
}

TEST(FixedMath, WithinItsErrorBoundOfAnExtendedPrecisionReference) {
  for (const Unary& c : unary_cases()) {
    if (!kTrigAndPowReference && (std::string(c.name) == "sin" || std::string(c.name) == "cos")) continue;
    std::mt19937_64 g(20240917);
    double worst = 0.0, worst_x = 0.0;
    for (int i = 0; i < 200000; ++i) {
      const double x = c.draw(g);
      const double err = ulp_error(c.fixed(x), c.ref(x));
      if (!(err <= worst)) worst = err, worst_x = x;
    }
    EXPECT_LE(worst, c.bound) << c.name << " at " << std::hexfloat << worst_x;
    std::printf("%-14s max error %.4f ulp\n", c.name, worst);
  }
}

// tanh's worst case sits in a narrow band of the series branch, which random
// arguments miss: every double within 2^16 ulps of it, and the band around.
TEST(FixedMath, TanhAtItsWorstCase) {
  const double worst_at = 0x1.d663de8e5415cp-3;
  double worst = 0.0, worst_x = 0.0;
  auto check = [&](double x) {
    const double err = ulp_error(fixed_tanh(x), tanhl(x));
    if (!(err <= worst)) worst = err, worst_x = x;
  };
  const auto bits = std::bit_cast<std::uint64_t>(worst_at);
  for (std::uint64_t k = bits - (1u << 16); k <= bits + (1u << 16); ++k)
    check(std::bit_cast<double>(k));
  std::mt19937_64 g(3);
  for (int i = 0; i < 100000; ++i) check(uniform(g, 0.22, 0.24));
  EXPECT_LE(worst, 0.551) << std::hexfloat << worst_x;
  EXPECT_GE(worst, 0.549) << "the stated bound is no longer attained";
}

TEST(FixedMath, Atan2AndPowWithinTheirErrorBounds) {
  std::mt19937_64 g(77);
  double worst_atan2 = 0.0, worst_pow = 0.0, worst_pow_sub = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const int spread = (i % 8 == 0) ? 1000 : 30;
    const double y = signed_(g, log_uniform(g, -spread, spread));
    const double x = signed_(g, log_uniform(g, -spread, spread));
    worst_atan2 = std::max(worst_atan2, ulp_error(fixed_atan2(y, x), atan2l(y, x)));
  }
  for (int i = 0; i < 200000; ++i) {
    double x, y;
    switch (i % 4) {
      case 0:  // subsample sizes: an integer count to a rate
        x = static_cast<double>(1 + g() % 10000000);
        y = uniform(g, 0.05, 1.0);
        break;
      case 1:  // near 1 to large powers
        x = 1.0 + signed_(g, log_uniform(g, -52, -10));
        y = signed_(g, uniform(g, 0.0, 700.0) / std::fabs(std::log(x)));
        break;
      case 2:  // negative bases to integers
        x = -log_uniform(g, -8, 8);
        y = std::floor(uniform(g, -60.0, 60.0));
        break;
      default:  // down to subnormal results
        x = log_uniform(g, -1022, 1023);
        y = signed_(g, uniform(g, 0.0, 744.0) / std::fabs(std::log(x)));
    }
    const long double ref = powl(x, y);
    const double err = ulp_error(fixed_pow(x, y), ref);
    double& worst = std::fabs(ref) < kMin ? worst_pow_sub : worst_pow;
    worst = std::max(worst, err);
  }
  EXPECT_LE(worst_atan2, 0.501);
  if (kTrigAndPowReference) {
    EXPECT_LE(worst_pow, 0.51);
    EXPECT_LE(worst_pow_sub, 0.77);
  }
  std::printf("atan2 max error %.4f ulp; pow %.4f ulp (%.4f on subnormal results)\n", worst_atan2,
              worst_pow, worst_pow_sub);
}

TEST(FixedMath, ExactPowersComeOutExact) {
  // ceil(pow(n, rate)) is a subsample size: one ulp too many on an exact
  // power would add a row.
  for (double b = 2; b <= 3000; ++b) {
    EXPECT_EQ(fixed_pow(b * b, 0.5), b);
    EXPECT_EQ(fixed_pow(b, 2.0), b * b);
    EXPECT_EQ(fixed_pow(b, 3.0), b * b * b);
    EXPECT_EQ(fixed_pow(-b, 3.0), -b * b * b);
    EXPECT_EQ(fixed_pow(b * b * b * b, 0.25), b);
  }
  for (int k = -1074; k <= 1023; ++k) EXPECT_EQ(fixed_pow(2.0, k), std::ldexp(1.0, k)) << k;
  double p = 1.0;
  for (int k = 0; k <= 22; ++k, p *= 10.0) EXPECT_EQ(fixed_pow(10.0, k), p) << k;
  EXPECT_EQ(fixed_exp(0.0), 1.0);
  EXPECT_EQ(fixed_log(1.0), 0.0);
  EXPECT_FALSE(std::signbit(fixed_log(1.0)));
}

// Results the C library gives exactly on every processor: special values and
// exact powers, so its answers are the reference bit for bit.
TEST(FixedMath, SpecialValuesAsTheCLibrary) {
  struct Case {
    double (*fixed)(double);
    double (*lib)(double);
    std::vector<double> args;
  };
  const std::vector<double> common = {0.0, -0.0, kInf, -kInf, kNaN, kTiny, -kTiny};
  const Case cases[] = {
      {fixed_exp, ::exp, {1000.0, -1000.0, 709.79, -745.2}},
      {fixed_log, ::log, {1.0, -1.0, -kMax}},
      {fixed_log1p, ::log1p, {-1.0, -2.0, -kMax, 1e-300, -1e-300}},
      {fixed_tanh, ::tanh, {30.0, -30.0, 1e-300, -1e-300}},
      {fixed_sin, ::sin, {1e-300, -1e-300}},
      {fixed_cos, ::cos, {1e-300, -1e-300}},
  };
  for (const Case& c : cases) {
    std::vector<double> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (double x : args)
      EXPECT_TRUE(same_bits_or_nan(c.fixed(x), c.lib(x)))
          << std::hexfloat << x << " -> " << c.fixed(x);
  }
  const double sides[] = {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, kTiny, -kTiny, kMax, -kMax};
  for (double y : sides)
    for (double x : sides)
      EXPECT_TRUE(same_bits_or_nan(fixed_atan2(y, x), std::atan2(y, x))) << y << ", " << x;
  const double bases[] = {0.0, -0.0, 1.0, -1.0, 4.0, -4.0, 0.25, -0.25, kInf, -kInf, kNaN};
  const double powers[] = {0.0,  -0.0,  1.0,   -1.0,   2.0,        -2.0,          3.0,
                           -3.0, 0.5,   -0.5,  1.5,    -1.5,       kInf,          -kInf,
                           kNaN, 1e300, -1e300, 0x1p53 - 1, -(0x1p53 - 1), 0x1p53 + 2,
                           // even integers too large for the product to split
                           0x1p53, -0x1p53, 0x1p996, 0x1p997, -0x1p1000, kMax, -kMax};
  for (double x : bases)
    for (double y : powers)
      EXPECT_TRUE(same_bits_or_nan(fixed_pow(x, y), std::pow(x, y))) << x << " ^ " << y;
}

// Bits of every function over a fixed set of arguments, FNV-1a.
[[maybe_unused]] std::uint64_t digest() {
  std::uint64_t h = 14695981039346656037u;
  auto add = [&h](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xff)) * 1099511628211u;
  };
  for (const Unary& c : unary_cases()) {
    std::mt19937_64 g(5);
    for (int i = 0; i < 20000; ++i) add(c.fixed(c.draw(g)));
  }
  std::mt19937_64 g(6);
  for (int i = 0; i < 20000; ++i) {
    const double a = signed_(g, log_uniform(g, -40, 40)), b = signed_(g, log_uniform(g, -40, 40));
    add(fixed_atan2(a, b));
    add(fixed_pow(std::fabs(a), b / 64.0));
  }
  return h;
}

// The C library's own choice of variants must not reach these functions: the
// same binary, rerun with its fused multiply-add and AVX2 variants hidden,
// gives the same bits.
TEST(FixedMath, SameBitsWithTheLibrarysFmaVariantsHidden) {
#if !(defined(__x86_64__) && defined(__GLIBC__))
  GTEST_SKIP() << "the variants this hides are those of the C library of Linux on x86-64";
#else
  if (std::getenv("VEXLOR_FIXED_MATH_CHILD")) {
    std::printf("digest %016llx\n", static_cast<unsigned long long>(digest()));
    return;
  }
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  const std::string cmd =
      std::string("GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2 VEXLOR_FIXED_MATH_CHILD=1 '") + self +
      "' --gtest_filter=FixedMath.SameBitsWithTheLibrarysFmaVariantsHidden";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  unsigned long long theirs = 0;
  bool found = false;
  char line[512];
  while (std::fgets(line, sizeof line, child))
    if (std::sscanf(line, "digest %llx", &theirs) == 1) found = true;
  ASSERT_EQ(pclose(child), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(theirs, static_cast<unsigned long long>(digest()));
#endif
}

// The table's bits are those stored; scripts/regenerate_bits_digest.sh rewrites
// them when a change moves them on purpose.
TEST(FixedMath, SameBitsAsStored) {
  std::FILE* f = std::fopen(VEXLOR_TEST_DATA_DIR "/fixed_math_digest.txt", "r");
  ASSERT_NE(f, nullptr);
  unsigned long long stored = 0;
  bool found = false;
  char line[512];
  while (std::fgets(line, sizeof line, f))
    if (line[0] != '#' && std::sscanf(line, "%llx", &stored) == 1) found = true;
  std::fclose(f);
  ASSERT_TRUE(found);
  EXPECT_EQ(static_cast<unsigned long long>(digest()), stored) << std::hex << digest();
}

}  // namespace
}  // namespace vexlor::core::detail
