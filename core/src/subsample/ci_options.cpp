// Option checks of the subsample intervals, the subsample size, and the normal quantile.

#include <cmath>
#include <string>

#include "vexlor/core/subsample.hpp"
#include "vexlor/core/text.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {

namespace {

std::unexpected<CoreError> invalid(std::string_view tmpl,
                                   std::initializer_list<std::string_view> args) {
  return fail(CoreError::InvalidArgument{fill_template(tmpl, args)});
}

}  // namespace

Status check_ci_options(const SubsampleCiOpts& opts) {
  // Written as negated ranges so that NaN fails every test.
  if (!(0.5 < opts.m_rate && opts.m_rate < 0.95)) {
    return invalid("m_rate must satisfy 0.5 < m_rate < 0.95, got {}",
                   {format_shortest(opts.m_rate)});
  }
  if (!(0.5 <= opts.level && opts.level <= 0.99)) {
    return invalid("level must satisfy 0.5 \u2264 level \u2264 0.99, got {}",
                   {format_shortest(opts.level)});
  }
  if (opts.n_boot < 100) {
    return invalid("n_boot must be \u2265 100, got {}", {format_count(opts.n_boot)});
  }
  if (!(0.0 <= opts.max_failure_rate && opts.max_failure_rate <= 1.0)) {
    return invalid("max_failure_rate must be in [0.0, 1.0], got {}",
                   {format_shortest(opts.max_failure_rate)});
  }
  if (!(0.0 <= opts.max_skip_rate && opts.max_skip_rate <= 1.0)) {
    return invalid("max_skip_rate must be in [0.0, 1.0], got {}",
                   {format_shortest(opts.max_skip_rate)});
  }
  return {};
}

std::uint64_t subsample_size(std::uint64_t n, double m_rate) {
  const double raw = std::ceil(detail::fixed_pow(static_cast<double>(n), m_rate));
  if (!(raw > 0.0)) return 0;  // NaN, zero and negative values
  if (raw >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(raw);
}

Result<std::uint64_t> resolve_subsample_m(std::uint64_t n, std::uint64_t k, double m_rate) {
  const std::uint64_t m = subsample_size(n, m_rate);
  const std::string ms = format_count(m);
  const std::string ns = format_count(n);
  const std::string rs = format_shortest(m_rate);
  if (m >= n) {
    return invalid("resolved m = {} (from n={}, m_rate={}) leaves no holdout; need m < n",
                   {ms, ns, rs});
  }
  // k + 2 saturates: no m reaches a k that large.
  if (k > UINT64_MAX - 2 || m < k + 2) {
    return invalid(
        "resolved m = {} (from n={}, m_rate={}) is too small for k={}; need m \u2265 k+2",
        {ms, ns, rs, format_count(k)});
  }
  return m;
}

namespace {

// Coefficients of AS 241 (PPND16), lowest power first.
constexpr double kCentralNum[8] = {3.3871328727963666080e+0,
                                   1.3314166789178437745e+2,
                                   1.9715909503065514427e+3,
                                   1.3731693765509461125e+4,
                                   4.5921953931549871457e+4,
                                   6.7265770927008700853e+4,
                                   3.3430575583588128105e+4,
                                   2.5090809287301226727e+3};
constexpr double kCentralDen[8] = {1.0,
                                   4.2313330701600911252e+1,
                                   6.8718700749205790830e+2,
                                   5.3941960214247511077e+3,
                                   2.1213794301586595867e+4,
                                   3.9307895800092710610e+4,
                                   2.8729085735721942674e+4,
                                   5.2264952788528545610e+3};
constexpr double kNearNum[8] = {1.42343711074968357734e+0,
                                4.63033784615654529590e+0,
                                5.76949722146069140550e+0,
                                3.64784832476320460504e+0,
                                1.27045825245236838258e+0,
                                2.41780725177450611770e-1,
                                2.27238449892691845833e-2,
                                7.74545014278341407640e-4};
constexpr double kNearDen[8] = {1.0,
                                2.05319162663775882187e+0,
                                1.67638483018380384940e+0,
                                6.89767334985100004550e-1,
                                1.48103976427480074590e-1,
                                1.51986665636164571966e-2,
                                5.47593808499534494600e-4,
                                1.05075007164441684324e-9};
constexpr double kFarNum[8] = {6.65790464350110377720e+0,
                               5.46378491116411436990e+0,
                               1.78482653991729133580e+0,
                               2.96560571828504891230e-1,
                               2.65321895265761230930e-2,
                               1.24266094738807843860e-3,
                               2.71155556874348757815e-5,
                               2.01033439929228813265e-7};
constexpr double kFarDen[8] = {1.0,
                               5.99832206555887937690e-1,
                               1.36929880922735805310e-1,
                               1.48753612908506148525e-2,
                               7.86869131145613259100e-4,
                               1.84631831751005468180e-5,
                               1.42151175831644588870e-7,
                               2.04426310338993978564e-15};

// Horner's rule from the highest power down, as the published algorithm evaluates it.
double horner(const double (&c)[8], double r) {
  double v = c[7];
  for (int i = 6; i >= 0; --i) v = v * r + c[i];
  return v;
}

}  // namespace

double normal_quantile(double q) {
  const double d = q - 0.5;
  if (std::fabs(d) <= 0.425) {
    const double r = 0.180625 - d * d;
    return d * horner(kCentralNum, r) / horner(kCentralDen, r);
  }
  double r = std::sqrt(-detail::fixed_log(d < 0.0 ? q : 1.0 - q));
  double value;
  if (r <= 5.0) {
    r -= 1.6;
    value = horner(kNearNum, r) / horner(kNearDen, r);
  } else {
    r -= 5.0;
    value = horner(kFarNum, r) / horner(kFarDen, r);
  }
  return d < 0.0 ? -value : value;
}

}  // namespace vexlor::core
