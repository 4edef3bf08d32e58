// Option checks of the subsample intervals and the subsample size.

#include <cmath>
#include <string>

#include "vexlor/core/subsample.hpp"
#include "vexlor/core/text.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {

namespace {

// Fills the template's {} slots from args and wraps the text in an InvalidArgument failure, which
// the Status and Result functions below both return directly.
std::unexpected<CoreError> invalid(std::string_view tmpl,
                                   std::initializer_list<std::string_view> args) {
  return fail(CoreError::InvalidArgument{fill_template(tmpl, args)});
}

}  // namespace

// Tests the options in a fixed order (m_rate, level, n_boot, max_failure_rate, max_skip_rate) and
// reports only the first that fails; an empty Status means every option passed.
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

// m is ceil(n^m_rate) computed with fixed_pow; for example n = 100 and m_rate = 0.7 give 100^0.7 ≈
// 25.12, so m = 26.
std::uint64_t subsample_size(std::uint64_t n, double m_rate) {
  const double raw = std::ceil(detail::fixed_pow(static_cast<double>(n), m_rate));
  if (!(raw > 0.0)) return 0;  // NaN, zero and negative values
  // 2^64 as a double: a value this large cannot convert to uint64, so the size saturates instead.
  if (raw >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(raw);
}

// Accepts m only when k + 2 ≤ m < n. For example n = 10, m_rate = 0.6 gives ceil(3.98) = 4, which
// is rejected for k = 3 because 5 is needed.
Result<std::uint64_t> resolve_subsample_m(std::uint64_t n, std::uint64_t k, double m_rate) {
  const std::uint64_t m = subsample_size(n, m_rate);
  // Formatted once up front because both error messages quote the same values.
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

}  // namespace vexlor::core
