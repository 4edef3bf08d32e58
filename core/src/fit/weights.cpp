#include "vexlor/core/weights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "linalg/lanes.hpp"
#include "linalg/weight_scale.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {

Status check_keep(std::uint64_t keep, std::uint64_t n_features) {
  return check_keep_named(keep, n_features, "keep", "n_features");
}

Status check_keep_named(std::uint64_t keep, std::uint64_t limit, std::string_view name,
                        std::string_view limit_name) {
  if (keep == 0)
    return fail(CoreError::InvalidArgument{
        fill_template("{} must be >= 1 ({}=0 would produce an empty component)", {name, name})});
  if (keep > limit)
    return fail(CoreError::InvalidArgument{fill_template(
        "{}={} exceeds {}={}", {name, format_count(keep), limit_name, format_count(limit)})});
  return {};
}

namespace {

// True when the n values p[0], p[s], ... are all finite. x * 0 is 0 for a
// finite x and NaN for an infinity or a NaN, so one test per block of values
// replaces a branch per value and the lanes vectorise.
bool all_finite_one(const double* p, std::size_t n, std::ptrdiff_t s) {
  using detail::V2;
  constexpr std::size_t kStep = 8, kBlock = 512;
  const V2 zero = detail::splat2(0.0);
  std::size_t i = 0;
  while (n - i >= kStep) {
    const std::size_t end = i + std::min(n - i, kBlock) / kStep * kStep;
    V2 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    if (s == 1) {
      for (; i < end; i += kStep) {
        a0 = a0 + detail::load2(p + i) * zero;
        a1 = a1 + detail::load2(p + i + 2) * zero;
        a2 = a2 + detail::load2(p + i + 4) * zero;
        a3 = a3 + detail::load2(p + i + 6) * zero;
      }
    } else {
      auto at = [&](std::size_t k) { return p + static_cast<std::ptrdiff_t>(k) * s; };
      for (; i < end; i += kStep) {
        a0 = a0 + detail::load2(at(i), at(i + 1)) * zero;
        a1 = a1 + detail::load2(at(i + 2), at(i + 3)) * zero;
        a2 = a2 + detail::load2(at(i + 4), at(i + 5)) * zero;
        a3 = a3 + detail::load2(at(i + 6), at(i + 7)) * zero;
      }
    }
    const V2 t = (a0 + a1) + (a2 + a3);
    if (t[0] + t[1] != 0.0) return false;
  }
  for (; i < n; ++i)
    if (!std::isfinite(p[static_cast<std::ptrdiff_t>(i) * s])) return false;
  return true;
}

// As all_finite_one; a long contiguous run is read as four interleaved
// quarters, since one thread reads several streams faster than one.
bool all_finite(const double* p, std::size_t n, std::ptrdiff_t s) {
  using detail::V2;
  constexpr std::size_t kBlock = 256;
  if (s != 1 || n < 4 * kBlock) return all_finite_one(p, n, s);
  const V2 zero = detail::splat2(0.0);
  const std::size_t q = n / 4 / 4 * 4;
  const double *p0 = p, *p1 = p + q, *p2 = p + 2 * q, *p3 = p + 3 * q;
  for (std::size_t i = 0; i < q;) {
    const std::size_t end = i + std::min(q - i, kBlock);
    V2 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (; i < end; i += 4) {
      a0 = a0 + detail::load2(p0 + i) * zero + detail::load2(p0 + i + 2) * zero;
      a1 = a1 + detail::load2(p1 + i) * zero + detail::load2(p1 + i + 2) * zero;
      a2 = a2 + detail::load2(p2 + i) * zero + detail::load2(p2 + i + 2) * zero;
      a3 = a3 + detail::load2(p3 + i) * zero + detail::load2(p3 + i + 2) * zero;
    }
    const V2 t = (a0 + a1) + (a2 + a3);
    if (t[0] + t[1] != 0.0) return false;
  }
  return all_finite_one(p + 4 * q, n - 4 * q, 1);
}

}  // namespace

Status find_non_finite(const VecView& v) {
  if (!all_finite(v.data, v.len, v.stride)) return fail(CoreError::NonFiniteInput{});
  return {};
}

Status find_non_finite(const MatView& x) {
  // An empty view has nothing to read, whatever its other extent.
  if (x.rows == 0 || x.cols == 0) return {};
  // Row by row for a row-major view, column by column otherwise; a view whose
  // runs follow each other without a gap is one run.
  const bool by_rows = x.is_row_major();
  const std::size_t runs = by_rows ? x.rows : x.cols, len = by_rows ? x.cols : x.rows;
  const std::ptrdiff_t step = by_rows ? x.row_stride : x.col_stride;
  const std::ptrdiff_t inner = by_rows ? x.col_stride : x.row_stride;
  if (inner == 1 && step == static_cast<std::ptrdiff_t>(len)) {
    if (!all_finite(x.data, runs * len, 1)) return fail(CoreError::NonFiniteInput{});
    return {};
  }
  for (std::size_t r = 0; r < runs; ++r)
    if (!all_finite(x.data + static_cast<std::ptrdiff_t>(r) * step, len, inner))
      return fail(CoreError::NonFiniteInput{});
  return {};
}

Status check_fit_args(std::uint64_t n_features, const VecView& y, std::uint64_t k,
                      std::optional<std::uint64_t> keep) {
  if (auto s = find_non_finite(y); !s) return s;
  if (k < 1) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > n_features) return fail(CoreError::KExceedsMax{k, n_features});
  if (keep) return check_keep(*keep, n_features);
  return {};
}

namespace {

// The first refusal of prepare_weights in a run of weights (the first
// offending weight decides), with the largest weight and the count of positive
// ones so far.
struct FirstPass {
  double max = 0.0;
  std::uint64_t positive = 0;
};

Status first_pass(std::span<const double> run, FirstPass& acc) {
  for (const double w : run) {
    if (!std::isfinite(w)) return fail(CoreError::NonFiniteInput{});
    if (w < 0) return fail(CoreError::InvalidWeights{"negative"});
    if (w > acc.max) acc.max = w;
    if (w != 0.0) ++acc.positive;
  }
  return {};
}

constexpr std::size_t kRun = 1024;

// ((w * f) * n) / sum within 1e-12 of 1, as unit_mean_weights gives it.
bool near_unit_mean(double w, double f, double mf, double sum) {
  return std::fabs(((w * f) * mf) / sum - 1.0) < 1e-12;
}

WeightsSummary summary_of(std::uint64_t n, std::uint64_t positive, const detail::WeightSums& s,
                          bool uniform) {
  const double n_eff = uniform ? static_cast<double>(n) : s.sum * s.sum / s.sum_sq;
  return {n_eff, uniform, positive, s.sum, s.sum_sq};
}

// -0.0 + v + v + ... (m terms, v > 0), each addition rounded, left to right.
// Within a binade of spacing u every addition adds the same multiple of u once
// a tie's parity has settled, so a run of additions that keeps the exact sum
// below the binade's top is taken at once; the crossing ones are made one by
// one. In units of u the binade's top is 2^53, for the subnormals too (taken
// with the lowest normal binade, whose spacing they share).
double sum_of_equal_terms(std::uint64_t m, double v) {
  double s = -0.0;
  constexpr std::uint64_t kTop = std::uint64_t{1} << 53;
  while (m > 0) {
    s = s + v;
    --m;
    if (m == 0 || !std::isfinite(s)) break;
    const int e = std::max(std::ilogb(s), -1022);
    const double u = std::ldexp(1.0, e - 52);
    const auto su = static_cast<std::uint64_t>(s / u);
    const double qd = std::floor(v / u);
    const auto q = static_cast<std::uint64_t>(qd);
    const double r = v - qd * u, half = 0.5 * u;
    std::uint64_t dq = r < half ? q : q + 1;
    if (r == half) {
      // A tie rounds to the even neighbour: from an odd multiple of u one
      // step by itself, after which the sum stays even.
      if (su % 2 != 0) continue;
      dq = q % 2 == 0 ? q : q + 1;
    }
    if (dq == 0) break;  // every later term rounds away
    // Additions j = 0, 1, ... from s + j d whose exact sum stays below the top:
    // j dq <= 2^53 - su - q - 1.
    const std::uint64_t room = kTop - su;
    if (room < q + 1) continue;
    const std::uint64_t c = std::min((room - q - 1) / dq + 1, m);
    s = s + static_cast<double>(c * dq) * u;
    m -= c;
  }
  return s;
}

}  // namespace

Result<WeightsSummary> summarize_weights(std::uint64_t n, const WeightRuns& read) {
  double buf[kRun];
  // Passes over the runs in row order while `body` returns true.
  auto runs = [&](auto&& body) {
    for (std::uint64_t first = 0; first < n; first += kRun) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, n - first));
      read(first, std::span<double>(buf, len));
      if (!body(std::span<const double>(buf, len))) return;
    }
  };
  FirstPass acc;
  Status refused;
  runs([&](std::span<const double> run) { return (refused = first_pass(run, acc)).has_value(); });
  if (!refused) return fail(std::move(refused.error()));
  // Both results are scale-free; the prescale keeps their sums finite and
  // normal for extreme weights and is 1.0 for ordinary ones. Left to right
  // from -0.0, as weight_sums and unit_mean_weights add them.
  const double f = detail::weight_prescale(acc.max);
  detail::WeightSums s;
  runs([&](std::span<const double> run) {
    for (const double w : run) {
      const double v = w * f;
      s.sum = s.sum + v;
      s.sum_sq = s.sum_sq + v * v;
    }
    return true;
  });
  if (s.sum == 0) return fail(CoreError::InvalidWeights{"all_zero"});
  const double mf = static_cast<double>(n);
  bool uniform = true;
  runs([&](std::span<const double> run) {
    for (const double w : run) uniform = uniform && near_unit_mean(w, f, mf, s.sum);
    return uniform;
  });
  return summary_of(n, acc.positive, s, uniform);
}

Result<WeightsSummary> summarize_constant_weights(std::uint64_t n, double w) {
  FirstPass acc;
  if (n > 0) {
    if (auto st = first_pass(std::span<const double>(&w, 1), acc); !st) return fail(st.error());
  }
  const double f = detail::weight_prescale(acc.max);
  const double v = w * f;
  detail::WeightSums s;
  if (n > 0 && v > 0) {
    s.sum = sum_of_equal_terms(n, v);
    s.sum_sq = sum_of_equal_terms(n, v * v);
  }
  if (s.sum == 0) return fail(CoreError::InvalidWeights{"all_zero"});
  return summary_of(n, acc.positive * n, s, near_unit_mean(w, f, static_cast<double>(n), s.sum));
}

Status check_effective_n(const WeightsSummary& s, std::uint64_t k) {
  const double need = k == UINT64_MAX ? 0x1p64 : static_cast<double>(k + 1);
  // Written so that a NaN n_eff fails too.
  if (s.n_eff >= need) return {};
  if (!s.uniform) return fail(CoreError::InvalidWeights{"insufficient_effective_n"});
  return fail(CoreError::InvalidArgument{
      fill_template("insufficient n for k={}: need n >= k + 1 (got n={})",
                    {format_count(k), format_shortest(s.n_eff)})});
}

Result<PreparedWeights> prepare_weights(const std::optional<VecView>& weights, std::size_t n) {
  if (!weights) return PreparedWeights{std::nullopt, static_cast<double>(n)};
  const VecView& w = *weights;
  if (w.len != n) return fail(CoreError::InvalidWeights{"length_mismatch"});
  auto summary = summarize_weights(n, [&](std::uint64_t first, std::span<double> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = w[static_cast<std::size_t>(first) + i];
  });
  if (!summary) return fail(std::move(summary.error()));
  if (summary->uniform) return PreparedWeights{std::nullopt, summary->n_eff};
  return PreparedWeights{unit_mean_weights(w), summary->n_eff};
}

Result<PreparedWeights> check_weights_for_k(const std::optional<VecView>& weights, std::size_t n,
                                            std::uint64_t k) {
  auto pw = prepare_weights(weights, n);
  if (!pw) return pw;
  const WeightsSummary s{.n_eff = pw->n_eff, .uniform = !pw->weights};
  if (auto st = check_effective_n(s, k); !st) return fail(std::move(st.error()));
  return pw;
}

Vec fit_row_scale(const VecView& weights) {
  const double f = detail::weight_prescale(weights);
  if (weights.len == 0 || detail::weight_sums(weights, f).sum == 0)
    panic("fit_row_scale: positive weight sum");
  Vec r = unit_mean_weights(weights);
  for (Eigen::Index i = 0; i < r.size(); ++i) r(i) = std::sqrt(r(i));
  return r;
}

}  // namespace vexlor::core
