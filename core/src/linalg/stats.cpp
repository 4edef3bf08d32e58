/*
 * Summarizes samples and symmetric matrices: type-7 quantiles of sorted values, percentile and
 * reflected (centered) intervals that carry a sample sd, a stable rank computed as trace over
 * largest eigenvalue, and eigenvalues from the library's self-adjoint solver. Both interval
 * functions sort with sort_values before reading quantiles, because quantile_type7 assumes
 * ascending input.
 */
#include "vexlor/core/stats.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "linalg/fixed_math.hpp"
#include "linalg/largest_eigenvalue.hpp"

namespace vexlor::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ascending and stable. NaN counts as greater than everything so the order
// stays a strict weak one; where NaNs end up is not part of the contract.
void sort_values(std::span<double> v) {
  auto less = [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); };
  // Short spans take an insertion sort, and longer ones take a stable sort. Both give the same
  // stable order, because the strict comparison stops shifting at an equal element.
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const double x = v[i];
      std::size_t j = i;
      for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
      v[j] = x;
    }
  } else {
    std::stable_sort(v.begin(), v.end(), less);
  }
}

// Mean and sample sd, both sums left to right from -0.0.
double sample_sd(std::span<const double> v) {
  const double m = static_cast<double>(v.size());
  double s = -0.0;
  for (double x : v) s = s + x;
  const double mean = s / m;
  double c = -0.0;
  for (double x : v) {
    const double d = x - mean;
    c = c + d * d;
  }
  // This divides by m - 1, so callers must pass at least two values. Both interval functions
  // return earlier for sizes 0 and 1.
  return std::sqrt(c / (m - 1.0));
}

Mat eigen_input(const MatView& g) { return as_col_major_map(g); }

}  // namespace

double quantile_type7(std::span<const double> sorted, double prob) {
  const std::size_t m = sorted.size();
  double pi = std::max(prob, 0.0);
  pi = std::min(pi, 1.0);
  // Example: with five values and prob 0.3, h = 1.2 and i = 1, so the result is sorted[1] + 0.2
  // (sorted[2] - sorted[1]). The span must be non-empty. Clamping prob keeps i inside it, and at
  // prob 1 the min holds the upper index at m - 1.
  const double h = pi * static_cast<double>(m - 1);
  const auto i = static_cast<std::size_t>(std::floor(h));
  const double hi = sorted[std::min(i + 1, m - 1)];
  return (hi - sorted[i]) * (h - static_cast<double>(i)) + sorted[i];
}

IntervalSummary percentile_interval(double point, std::span<double> values, double alpha) {
  if (values.empty()) return {point, kNaN, kNaN, kNaN};
  if (values.size() == 1) return {point, values[0], values[0], 0.0};
  // The caller's values are sorted in place.
  sort_values(values);
  const double half = alpha * 0.5;
  return {point, quantile_type7(values, half), quantile_type7(values, 1.0 - half),
          sample_sd(values)};
}

IntervalSummary centered_percentile_interval(std::span<const double> draws, double point, double s,
                                             double level) {
  std::vector<double> e;
  e.reserve(draws.size());
  for (double d : draws)
    if (!std::isnan(d)) e.push_back(d - point);
  if (e.empty()) return {point, point, point, 0.0};
  if (e.size() == 1) {
    const double b = point - e[0] * s;
    return {point, b, b, 0.0};
  }
  sort_values(e);
  // The errors (draws minus point) are reflected: the upper quantile of the errors sets the lower
  // bound, and each quantile is scaled by s. With level 0.9, o = 0.05.
  const double o = (1.0 - level) * 0.5;
  return {point, point - quantile_type7(e, 1.0 - o) * s, point - quantile_type7(e, o) * s,
          s * sample_sd(e)};
}


double compute_stable_rank(const MatView& z) {
  if (z.rows == 0 || z.cols == 0) return 0.0;
  // Z Z' and Z' Z share their nonzero eigenvalues, so taking the Gram of the shorter side gives
  // the same ratio from a smaller matrix.
  const MatView v = z.rows <= z.cols ? z : transposed(z);
  const Mat g = gram_of_rows(v, Par::Parallel);
  return gram_stable_rank(MatView::of(g));
}

double gram_stable_rank(const MatView& g) {
  const std::size_t m = g.rows;
  if (m == 0) return 0.0;
  for (std::size_t j = 0; j < g.cols; ++j)
    for (std::size_t i = 0; i < m; ++i)
      if (!std::isfinite(g(i, j))) return kNaN;
  const double lmax = detail::largest_eigenvalue(g);
  // This also maps a NaN or non-positive largest eigenvalue to zero.
  if (!(lmax > 0.0)) return 0.0;
  return trace(m, g) / lmax;
}

std::optional<Vec> symmetric_eigenvalues(const MatView& g) {
  if (g.rows == 0) return Vec(0);
  Eigen::SelfAdjointEigenSolver<Mat> es(eigen_input(g), Eigen::EigenvaluesOnly);
  if (es.info() != Eigen::Success) return std::nullopt;
  return es.eigenvalues();
}

Vec eigenvalues_or_zero(const MatView& g) {
  // If the solver fails, the result is a vector of zeros with one entry per row.
  return symmetric_eigenvalues(g).value_or(Vec::Zero(static_cast<Eigen::Index>(g.rows)));
}

}  // namespace vexlor::core
