// Random splits and the statistics over per-split holdout correlations. The sums below run
// in index order from -0.0 as written; do not reassociate them.

#include "vexlor/core/split_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg/moments_kernel.hpp"
#include "linalg/special_functions.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/stats.hpp"
#include "vexlor/core/text.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {
namespace {

// Quiet NaN used as the p-value when the t-test has no degrees of freedom.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Correlations are clamped this far inside (-1, 1) so that a perfect split gives a finite z.
constexpr double kMaxAbsCorr = 0.9999;
// Floor of the t-test's standard error: equal correlations give t = mean z / 1e-15.
constexpr double kMinStandardError = 1e-15;

// Mean and sample variance of the correlations' Fisher z values, shared by the rho estimate and
// the corrected t-test.
struct ZMoments {
  double mean = 0.0;
  double var = 0.0;  // divisor J - 1
};

// Takes two passes: the mean first, then squared deviations from it. With a single correlation the
// deviation is 0 and the variance is 0/0, so NaN. With none, the mean is NaN.
ZMoments z_moments(std::span<const double> correlations) {
  const double count = static_cast<double>(correlations.size());
  double sum = -0.0;
  for (double r : correlations) sum = sum + fisher_z(r);
  ZMoments out;
  out.mean = sum / count;
  double ss = -0.0;
  for (double r : correlations) {
    const double d = fisher_z(r) - out.mean;
    ss = ss + d * d;
  }
  out.var = ss / (count - 1.0);
  return out;
}

}  // namespace

// Training rows per split: half of n, raised to at least k + 2, then capped at n - 3 so that at
// least three rows are held out. For example, n = 20, k = 3 gives max(10, 5) = 10; n = 8, k = 3
// gives min(5, 5) = 5. Under check_split_rows (n ≥ k + 5) the cap never cuts below k + 2.
std::uint64_t split_train_size(std::uint64_t n, std::uint64_t k) {
  const std::uint64_t half = n / 2;
  const std::uint64_t least = sat_add(k, 2);
  const std::uint64_t cap = n >= 3 ? n - 3 : 0;
  return std::min(std::max(half, least), cap);
}

double fisher_z(double r) {
  double c = r;
  if (c < -kMaxAbsCorr) c = -kMaxAbsCorr;
  if (c > kMaxAbsCorr) c = kMaxAbsCorr;
  return 0.5 * detail::fixed_log1p(2.0 * c / (1.0 - c));
}

CoreError split_too_small_error(std::uint64_t n, std::uint64_t k) {
  return CoreError::InvalidArgument{
      fill_template("n={} too small for k={} under split methods (need n \u2265 k+5)",
                    {format_count(n), format_count(k)})};
}

// Tests n < 5 first so that n - 5 cannot wrap. Comparing n - 5 < k instead of n < k + 5 avoids
// overflow for huge k. For example, n = 7, k = 3 fails because 2 < 3.
Status check_split_rows(std::uint64_t n, std::uint64_t k) {
  if (n < 5 || n - 5 < k) return fail(split_too_small_error(n, k));
  return {};
}

Result<std::vector<RowSplit>> make_splits(std::uint64_t n,
                                          std::uint64_t k,
                                          std::uint64_t n_splits,
                                          ChaCha8Stream& master) {
  if (auto st = check_split_rows(n, k); !st) return fail(std::move(st.error()));
  const std::uint64_t m = split_train_size(n, k);
  // Every sub-seed is drawn from the master stream before any split is built, so the splits do not
  // depend on the order in which the batches run.
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(master, n_splits);
  // One ordered collect of all splits: split i depends on its sub-seed alone.
  return map_in_batches(
      n_splits, n_splits, [&](std::uint64_t i) { return random_split_task(seeds[i], n, m); });
}

// Per split: its seed, a RowSplit, an optional slot, and n row indices. Saturating arithmetic caps
// the total instead of wrapping on overflow.
std::uint64_t drawn_splits_bytes(std::uint64_t n_splits, std::uint64_t n) {
  constexpr std::uint64_t kHeld =
      sizeof(std::uint64_t) + sizeof(RowSplit) + sizeof(std::optional<RowSplit>);
  return sat_mul(n_splits, sat_add(kHeld, sat_mul(sizeof(std::uint64_t), n)));
}

const RowSplit& split_at(std::span<const RowSplit> splits, std::uint64_t i) {
  if (i >= splits.size())
    panic("split index " + std::to_string(i) + " out of range for " +
          std::to_string(splits.size()) + " splits");
  return splits[i];
}

// Compares the spread of the split z values with the 1/(m_test − 3) sampling variance of one z,
// giving 1 − var·(m_test − 3). For example, m_test = 23 and var = 0.025 give 0.5. m_test < 4 makes
// that factor non-positive, so no estimate is returned.
std::optional<double> estimate_rho_hat(std::span<const double> correlations, std::uint64_t m_test) {
  if (m_test < 4) return std::nullopt;
  const ZMoments z = z_moments(correlations);
  const double rho = 1.0 - z.var * (static_cast<double>(m_test) - 3.0);
  if (rho < 0.0) return 0.0;
  if (rho > 1.0) return 1.0;
  return rho;  // NaN stays NaN
}

// Scales the z standard deviation by sqrt(1/J + n_test/n_train) to allow for overlapping training
// sets. For example, J = 10 and n_test = n_train give a factor of sqrt(1.1) ≈ 1.049. Returns an
// upper-tail p-value and the back-transformed mean correlation.
CorrectedTTest corrected_split_t_test(std::span<const double> correlations,
                                      std::uint64_t n_train,
                                      std::uint64_t n_test) {
  const double count = static_cast<double>(correlations.size());
  const ZMoments z = z_moments(correlations);
  CorrectedTTest out;
  out.df = count - 1.0;
  double se = std::sqrt(1.0 / count + static_cast<double>(n_test) / static_cast<double>(n_train)) *
              std::sqrt(z.var);
  if (!(se >= kMinStandardError)) se = kMinStandardError;  // also replaces a NaN
  out.t = z.mean / se;
  // One correlation gives df = 0, so the p-value is NaN.
  if (out.df <= 0.0) {
    out.pvalue = kNaN;
  } else if (out.t == 0.0) {
    out.pvalue = 0.5;
  } else {
    // For t > 0, P(T > t) = ½·I_x(df/2, ½) with x = df/(t² + df). A negative t takes the
    // complement.
    const double x = out.df / (out.t * out.t + out.df);
    const double q = 0.5 * incomplete_beta(out.df / 2.0, 0.5, x);
    out.pvalue = out.t > 0.0 ? q : 1.0 - q;
  }
  out.rho = detail::fixed_tanh(z.mean);
  return out;
}

Status check_split_test_counts(bool uses_perm, std::uint64_t n_perm, std::uint64_t n_splits) {
  if (n_splits < 2) {
    return fail(CoreError::InvalidArgument{
        fill_template("n_splits must be \u2265 2, got {}", {format_count(n_splits)})});
  }
  if (uses_perm && n_perm < 1) {
    return fail(CoreError::InvalidArgument{
        fill_template("n_perm must be \u2265 1, got {}", {format_count(n_perm)})});
  }
  return {};
}

// A shorter vector adds only into its leading entries, yet every entry is divided by the full
// vector count. An empty span makes each entry 0/0.
Vec mean_of_vectors(std::uint64_t len, std::span<const Vec> vectors) {
  Vec out = Vec::Zero(static_cast<Eigen::Index>(len));
  for (const Vec& v : vectors) {
    if (static_cast<std::uint64_t>(v.size()) > len) {
      panic("mean_of_vectors: a vector of " + std::to_string(v.size()) + " entries for " +
            std::to_string(len));
    }
    for (Eigen::Index i = 0; i < v.size(); ++i) out[i] = out[i] + v[i];
  }
  const double count = static_cast<double>(vectors.size());
  for (Eigen::Index i = 0; i < out.size(); ++i) out[i] = out[i] / count;
  return out;
}

// Returns the largest single split's bytes, not the sum over splits: both parts' row counts, each
// rounded by round_up8, times p doubles.
std::uint64_t split_rows_bytes(std::span<const RowSplit> splits, std::uint64_t p) {
  std::uint64_t largest = 0;
  for (const RowSplit& s : splits) {
    const std::uint64_t b = sat_add(sat_mul(8, sat_mul(p, round_up8(s.first.size()))),
                                    sat_mul(8, sat_mul(p, round_up8(s.rest.size()))));
    largest = std::max(largest, b);
  }
  return largest;
}

// stats[0] is the observed statistic and the rest are permuted ones. The result is (count at least
// as extreme + 1)/size, so it is never below 1/size. For example, {2, 1, 3, 2} counts 3 and 2,
// giving 3/4.
double permutation_pvalue(std::span<const double> stats) {
  if (stats.empty()) panic("permutation_pvalue: no observed statistic");
  const double observed = stats[0];
  std::uint64_t exceed = 0;
  for (std::size_t b = 1; b < stats.size(); ++b) {
    // Written so that NaN on either side counts as at least as extreme.
    if (!(stats[b] < observed) || !std::isfinite(stats[b]) || !std::isfinite(observed)) ++exceed;
  }
  return static_cast<double>(exceed + 1) / static_cast<double>(stats.size());
}

double response_prescale(const VecView& y) {
  double mx = 0.0;
  for (std::size_t i = 0; i < y.len; ++i) mx = detail::max_abs_step(mx, y[i]);
  double unscale = 0.0, prescale = 0.0;
  // Only the prescale is returned; the unscale output is discarded.
  detail::prescale_of(mx, unscale, prescale);
  return prescale;
}

std::uint64_t split_column_width(std::uint64_t m,
                                 std::uint64_t p,
                                 std::uint64_t k,
                                 std::uint64_t n_columns,
                                 std::uint64_t threads) {
  // Above this many multiply-adds per fit, a split's columns run as wide as the pool only,
  // which bounds the fits held at once.
  constexpr std::uint64_t kWideFitWork = 999'999;
  // For example, m = p = k = 100 gives 10⁶ > 999 999, so the columns run only as wide as the
  // thread count.
  return sat_mul(sat_mul(m, p), k) > kWideFitWork ? threads : n_columns;
}

}  // namespace vexlor::core
