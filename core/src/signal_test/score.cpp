// The score route: T = ||Z' y_w||² of the standardised, weighted predictors and response.
// No fit, no random draw.
//
// A weight says how much a row counts; every row's response has the same variance. With
// unit-mean weights D, Z' y_w = Xs' D ys, and ys is y over its own weighted scale. For
// y = μ + σe, e standard normal, T = n e'Ae / e'Be exactly (n = Σw), with A = G G'
// (G = D Xs, its columns centred on their weighted means) and B = D - w w' / n, the
// weighted centring. So the p-value, the chance that a response with no signal gives a
// statistic at least as large, is P(e'(A - τB)e > 0) at τ = T / n: the upper tail of a
// Gaussian quadratic form, computed by numerical inversion of its exact moment generating
// function (form_inversion.hpp). Without weights the form's spectrum is that of Xs' Xs
// shifted by -τ, and -τ once for every other direction orthogonal to the constant: one
// p x p (or n x n) eigendecomposition. With weights the form is reduced exactly by groups
// of equal weight (weight_groups.hpp) into a dense problem of at most n rows, whose
// eigenvalues serve while they are the cheaper route; else it is evaluated through the
// determinant lemma in p + 1 dimensions. Where the weights span many orders, T, G and the
// weights' sum come from double-double sums (wide_weights.hpp).
//
// Where the inversion misses its error bound, its conservative bound stands in for the
// p-value and the result says so.
//
// The sums run in the order written; do not reassociate them.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "linalg/double_double.hpp"
#include "linalg/fixed_math.hpp"
#include "signal_test/form_inversion.hpp"
#include "signal_test/near_top.hpp"
#include "signal_test/quadratic_form.hpp"
#include "signal_test/score_tail.hpp"
#include "signal_test/weight_groups.hpp"
#include "signal_test/wide_weights.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {

detail::FormTail (*detail::score_tail_for_tests)(const detail::QuadraticForm&) = nullptr;

namespace {

// P(Q > 0) <= M(s) = e^K(s) for every s > 0 of the domain. Past the largest statistic's
// neighbourhood, where one tiny positive eigenvalue faces a form of n large negative ones,
// K near the domain's end lies far below the log of the smallest subnormal number: the tail
// rounds to 0, and the inversion, whose nodes crowd such a tail, would spend thousands of
// evaluations of the lemma to find it. Three probes towards the end, at 1 - s/end =
// e^-10, e^-20, e^-30, find it at that cost.
constexpr double kLogBelowSubnormal = -746.0;  // e^-746 < half the smallest subnormal

bool tail_rounds_to_zero(const detail::QuadraticForm& form) {
  if (form.mean() > 0.0) return false;
  const double end = form.domain_end(1);
  if (!(end < std::numeric_limits<double>::infinity())) return false;
  // The probes are independent: each its own task.
  const std::array<double, 3> x{10.0, 20.0, 30.0};
  std::array<bool, 3> below{};
  parallel_for_each_item(std::size_t{0}, x.size(), [&](std::size_t j) {
    const double s = end / (1.0 + detail::fixed_exp(-x[j]));
    const std::optional<detail::Cx> k = form.cgf(1, detail::Cx{s, 0.0});
    below[j] = k && k->re < kLogBelowSubnormal;
  });
  return below[0] || below[1] || below[2];
}

detail::FormTail tail_of(const detail::QuadraticForm& form) {
  return detail::score_tail_for_tests ? detail::score_tail_for_tests(form)
                                      : detail::form_upper_tail(form);
}

// Near the top: a spectrum whose positive values are one value (the top alone, or a tie
// taken as exact) takes its tail from the sum of positive terms (lone_top_tail), where
// the inversion of so deep a tail took 3 to 8 times an ordinary form's evaluations.
detail::FormTail near_tail_of(const detail::SpectrumForm& form) {
  if (!detail::score_tail_for_tests)
    if (const std::optional<double> p = detail::lone_top_tail(form)) return {*p, true};
  return tail_of(form);
}

// The grouped spectrum, one eigenproblem of order N (grouped_order), serves while it
// costs less than the inversion's evaluations through the lemma, each about two weighted
// cross-products of the p + 1 columns over n rows, run in parallel: while
// N³ < kLemmaEvaluations (2 n (p + 1)² + (p + 1)³). Measured with lognormal weights
// (spectrum / lemma) on 8 threads: 850 x 100 0.053 / 0.071 s, 1000 x 100 0.074 / 0.053 s,
// 1400 x 200 0.14 / 0.23 s, 1700 x 200 0.22 / 0.17 s, 3000 x 500 0.88 / 1.47 s,
// 3600 x 500 1.51 / 1.57 s; on one: 1200 x 200 0.33 / 0.63 s, 1400 x 200 0.52 / 0.43 s,
// 2800 x 500 4.4 / 4.1 s, 3200 x 500 6.8 / 5.0 s. The routes cross at 23 to 39 of the
// lemma's units on 8 threads (the spectrum's reduction runs better on the pool) and at 14
// to 20 on one; at 24 neither side of the switch costs more than about 1.35 times the
// other route. With distinct weights the spectrum's order stays below about 7 (p + 1), so
// its N² memory stays O(p²). Below kSmallOrder the eigenproblem always serves: it costs
// less than the lemma's set-up, and the lemma loses digits on small near-perfect fits and
// n_eff near 2, where its determinant cancels.
constexpr double kLemmaEvaluations = 24.0;
constexpr Eigen::Index kSmallOrder = 256;
// Where the lemma's inversion misses its error bound (n_eff near 2 with distinct light
// weights: its heavy block cancels), the spectrum still serves up to this order, a few
// seconds' eigenproblem.
constexpr Eigen::Index kFallbackOrder = 2000;

bool spectrum_is_cheaper(Eigen::Index order, Eigen::Index n, Eigen::Index p) {
  if (order <= kSmallOrder) return true;
  const double m = static_cast<double>(p + 1), big = static_cast<double>(order);
  return big * big * big < kLemmaEvaluations * (2.0 * static_cast<double>(n) * m * m + m * m * m);
}

CoreError eigensolver_failure() {
  return CoreError::Internal{
      "score test: the eigendecomposition of the predictors' cross-product did not converge"};
}

// A column is constant to rounding when its entries span no more than a few units in the
// last place of its largest magnitude: centring (about any mean within that span, the
// weighted one included) leaves only rounding residue there, which standardisation would
// blow up into a pattern that looks like a predictor. Only the candidates are read (all
// columns: one pass over X in its memory order).
constexpr double kConstantUlps = 16.0 * 0x1p-52;

std::vector<bool> constant_columns(const MatView& x, const std::vector<bool>& candidate) {
  const std::size_t n = x.rows, p = x.cols;
  std::vector<double> lo(p, std::numeric_limits<double>::infinity()), hi(p, -lo[0]);
  auto see = [&](std::size_t i, std::size_t j) {
    const double v = x(i, j);
    lo[j] = v < lo[j] ? v : lo[j];
    hi[j] = v > hi[j] ? v : hi[j];
  };
  const bool all = std::find(candidate.begin(), candidate.end(), false) == candidate.end();
  if (all && x.is_row_major()) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) see(i, j);
  } else {
    for (std::size_t j = 0; j < p; ++j)
      if (candidate[j])
        for (std::size_t i = 0; i < n; ++i) see(i, j);
  }
  std::vector<bool> out(p, false);
  for (std::size_t j = 0; j < p; ++j) {
    const double top = std::fmax(std::fabs(lo[j]), std::fabs(hi[j]));
    out[j] = candidate[j] && n > 0 && hi[j] - lo[j] <= kConstantUlps * top;
  }
  return out;
}

// For each column that standardisation counts as constant (a spread at the rounding level
// of its magnitude, or below the smallest normal number) the fallback scale it gave it, 0
// for the others: the double-double sums of wide weights keep that verdict, where they
// would standardise the column on its own spread (X times 2^-1024 got the p-value of scale
// 1 with wide weights, p = 1 with others). Only the candidates are read.
std::vector<double> constant_scales(const MatView& x, const std::vector<bool>& candidate,
                                    const std::vector<bool>& constant, const VecView& weights,
                                    const Vec& scale) {
  std::vector<double> out(x.cols, 0.0);
  std::optional<Vec> unit;
  for (std::size_t j = 0; j < x.cols; ++j) {
    if (!candidate[j] || constant[j]) continue;
    if (!unit) unit = unit_mean_weights(weights);
    const VecView column{x.data + static_cast<std::ptrdiff_t>(j) * x.col_stride, x.rows,
                         x.row_stride};
    if (counts_as_constant(scaled_moments(x.rows, column, VecView::of(*unit)), x.rows))
      out[j] = scale[static_cast<Eigen::Index>(j)];
  }
  return out;
}

// Subtracts from each column of g its mean under the weights w (all 1 when absent; their
// sum sw), given g's rows already carry those weights: the form sees only the centred
// predictors, as a standardised y is orthogonal to the constant.
void centre_columns(Mat& g, const std::optional<VecView>& weights, double sw) {
  const Eigen::Index n = g.rows();
  for (Eigen::Index j = 0; j < g.cols(); ++j) {
    double s = -0.0;
    for (Eigen::Index i = 0; i < n; ++i) s = s + g(i, j);
    const double mean = s / sw;
    for (Eigen::Index i = 0; i < n; ++i)
      g(i, j) = g(i, j) - (weights ? (*weights)[static_cast<std::size_t>(i)] : 1.0) * mean;
  }
}

// Near-perfect fits (near_top.hpp): a tail far below the smallest subnormal is found first,
// from the plain values each raised past any rounding of μ̂ and τ (this share of μ̂1, or
// n 2^-50 where that is larger): a tail that rounds to 0 there rounds to 0 at every value
// the data allow, and the decomposition near the top is not paid for (it once cost 4.6 to
// 5.8 times an ordinary fit for the same p = 0). Where the gap is below 64 times the bound
// on its error, the tail at the values raised by that bound stands in, flagged: at or above
// the exact tail, and below the tail at T (1 - 1e-12).
constexpr double kRoundingMargin = 0x1p-30;
constexpr double kResolved = 64.0;

double rounding_margin(double mu1, Eigen::Index n) {
  return mu1 * std::fmax(kRoundingMargin, 0x1p-50 * static_cast<double>(n));
}

// With weights, a tail far below the smallest subnormal is found from bounds on the form's
// eigenvalues that need only upper bounds on M's on Zc's columns (`upper`: K's eigenvalues
// less τ raised past rounding, or the gap's values raised by its error bound), before any
// decomposition near the top or of the form itself (on the determinant lemma's
// route the domain's end of so near a top took 60 evaluations to find: 2.6 times an
// ordinary fit at 100,000 x 50). C = D^½ M D^½ has no more positive eigenvalues than M
// (whose eigenvalues are μ_j - τ, -τ and 0), each at most w_max times M's largest; and C
// is -τ (D - w w'/Σw), whose eigenvalues interlace the weights, plus G G' of rank at most
// p, so its (p + 1 + j)-th largest eigenvalue is at most -τ times the (p + 1 + j)-th
// largest weight. K(s) grows with every eigenvalue, so at any s of the bounds' domain
// their K bounds the form's from above, and e^K bounds the tail. It is taken near its
// least value, 1 - 2sλ of about r / (n - p - 1) for r positive values up to λ.
bool weighted_bound_rounds_to_zero(const Vec& upper, double tau, const Vec& w, Eigen::Index p) {
  const Eigen::Index n = w.size();
  if (n <= p + 1) return false;
  double positive = 0.0, top = -std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < upper.size(); ++j) {
    positive += upper[j] > 0.0 ? 1.0 : 0.0;
    top = std::fmax(top, upper[j]);
  }
  double w_max = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) w_max = std::fmax(w_max, w[i]);
  const double lambda = w_max * top;
  if (!(positive > 0.0) || !(lambda > 0.0) || !std::isfinite(lambda)) return false;
  // The p + 1 largest weights are left out: rows above the (p + 1)-th largest, and the
  // first in row order of those equal to it.
  std::vector<double> sorted(w.data(), w.data() + n);
  std::nth_element(sorted.begin(), sorted.begin() + p, sorted.end(), std::greater<>());
  const double cut = sorted[static_cast<std::size_t>(p)];
  Eigen::Index equal_skipped = p + 1;
  for (Eigen::Index i = 0; i < n; ++i) equal_skipped -= w[i] > cut ? 1 : 0;
  const double rest = static_cast<double>(n - p - 1);
  const double centre = detail::fixed_log(rest / positive);
  for (const double x : {centre - 1.0, centre, centre + 1.0}) {
    if (!(x > 0.0)) continue;
    // 1 - 2sλ = e^-x / (1 + e^-x), s shaded down by a few ulps so that the rounding of s
    // leaves it at or above that: -log of it, x + log1p(e^-x), bounds that term above.
    const double u = detail::fixed_exp(-x);
    const double s = (0.5 / lambda) / (1.0 + u) * (1.0 - 0x1p-50);
    double k = 0.5 * positive * (x + detail::fixed_log1p(u));
    Eigen::Index skip = equal_skipped;
    double sum = -0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (w[i] > cut) continue;
      if (w[i] == cut && skip > 0) {
        --skip;
        continue;
      }
      sum = sum + detail::fixed_log1p(2.0 * s * tau * w[i]);
    }
    k = k - 0.5 * sum;
    if (k < kLogBelowSubnormal) return true;
  }
  return false;
}

// The form without weights: the eigenvalues μ of the centred predictors' cross-product on
// its smaller side, less τ, and -τ for the n - 1 - r other directions orthogonal to the
// constant (r the number of μ kept; with p >= n the smallest of the n, which belongs to
// the constant itself, is dropped). Near the top every μ_j - τ is (μ̂_j - μ̂1) + (μ1 - τ).
Result<detail::FormTail> unweighted_pvalue(const Mat& z, double tau,
                                           const std::optional<detail::NearTopInput>& near) {
  const Eigen::Index n = z.rows(), p = z.cols();
  const MatView zv = MatView::of(z);
  Mat k = gram_of_rows(p >= n ? zv : transposed(zv), Par::Parallel);
  const Mat k_kept = near ? k : Mat();
  const std::optional<Vec> mu = symmetric_eigenvalues_by_order(std::move(k));
  if (!mu) return fail(eigensolver_failure());
  const Eigen::Index skip = p >= n ? 1 : 0;
  const Eigen::Index kept = mu->size() - skip;
  Vec values(kept + 1);
  std::vector<double> mult(static_cast<std::size_t>(kept + 1), 1.0);
  for (Eigen::Index j = 0; j < kept; ++j) values[j] = (*mu)[j + skip] - tau;
  values[kept] = -tau;
  mult[static_cast<std::size_t>(kept)] = static_cast<double>(n - 1 - kept);
  bool bound = false;
  const double mu1 = kept > 0 ? (*mu)[mu->size() - 1] : 0.0;
  if (near && kept > 0 && std::fabs(mu1 - tau) <= detail::kNearTop * mu1) {
    const Vec up = values.array() + rounding_margin(mu1, n);
    if (tail_rounds_to_zero(detail::SpectrumForm(up, mult))) return detail::FormTail{0.0, true};
    if (const std::optional<detail::TopGap> gap = detail::top_gap(*near, k_kept, *mu)) {
      // A tie with the top is taken as exact (top_cluster): its values are the gap itself,
      // within 3 tie_noise where the tie is not exact.
      const Eigen::Index tie_from = kept - std::min(detail::top_cluster(*mu, *gap), kept);
      const double other = gap->noise + gap->tie_noise;
      const double tie_other = gap->noise + 3.0 * gap->tie_noise;
      double worst = gap->noise;
      for (Eigen::Index j = 0; j < kept; ++j) {
        values[j] = j >= tie_from ? gap->lambda : ((*mu)[j + skip] - gap->mu1) + gap->lambda;
        if (j + 1 < kept && std::fabs(values[j]) <= kResolved * other) worst = other;
      }
      bound = !(gap->lambda > kResolved * worst);
      if (bound)
        for (Eigen::Index j = 0; j < kept; ++j)
          values[j] += j + 1 < kept ? (j >= tie_from ? tie_other : other) : gap->noise;
      detail::FormTail tail = near_tail_of(detail::SpectrumForm(values, mult));
      if (bound) tail.exact = false;
      return tail;
    }
  }
  return tail_of(detail::SpectrumForm(values, mult));
}

// The weighted form for G (n x p, rows carrying D) at τ, the weights' sum sw.
Result<detail::FormTail> weighted_pvalue(const Mat& g, const VecView& weights, double sw,
                                         double tau,
                                         const std::optional<detail::NearTopInput>& near) {
  const Eigen::Index n = g.rows(), p = g.cols();
  Vec w(n);
  for (Eigen::Index i = 0; i < n; ++i) w[i] = weights[static_cast<std::size_t>(i)];
  const detail::WeightGroups groups = detail::weight_groups(w);
  const Eigen::Index order = detail::grouped_order(groups, p + 1);
  const bool cheaper = spectrum_is_cheaper(order, n, p);
  std::optional<detail::WeightedTop> top;
  std::optional<detail::ClusterTop> cluster;
  Eigen::Index tied = 1;
  bool cluster_bound = false;
  if (near) {
    const Mat& zc = *near->zc;
    const MatView zv = MatView::of(zc);
    Mat k = gram_of_rows(zc.cols() >= zc.rows() ? zv : transposed(zv), Par::Parallel);
    const Mat k_kept = k;
    const std::optional<Vec> mu = symmetric_eigenvalues_by_order(std::move(k));
    if (!mu) return fail(eigensolver_failure());
    if (mu->size() > 0) {
      const double margin = rounding_margin((*mu)[mu->size() - 1], n);
      const Vec upper = (mu->array() - tau) + margin;
      if (weighted_bound_rounds_to_zero(upper, tau, w, p)) return detail::FormTail{0.0, true};
    }
    // On the lemma's route, a tail that rounds to 0 at τ lowered past any rounding.
    if (!cheaper) {
      const detail::LowRankForm low(g, w, sw, tau * (1.0 - kRoundingMargin));
      if (tail_rounds_to_zero(low)) return detail::FormTail{0.0, true};
    }
    if (const std::optional<detail::TopGap> gap = detail::top_gap(*near, k_kept, *mu)) {
      // A tied top (a balanced design with weights) has as many of the form's eigenvalues
      // near 0: all of them from the tie's pencil, raised by the tie's error bound where
      // the gap does not clear it, as without weights.
      tied = detail::top_cluster(*mu, *gap);
      // The same bounds from the gap: far tighter than τ's rounding margin where the fit
      // leaves less than that of y.
      const Eigen::Index m = mu->size();
      Vec upper(m);
      for (Eigen::Index j = 0; j < m; ++j)
        upper[j] = (j >= m - tied ? gap->lambda : ((*mu)[j] - gap->mu1) + gap->lambda) +
                   (gap->noise + 3.0 * gap->tie_noise);
      if (weighted_bound_rounds_to_zero(upper, tau, w, p)) return detail::FormTail{0.0, true};
      if (tied >= 2) {
        cluster_bound = !(gap->lambda > kResolved * (gap->noise + gap->tie_noise));
        const double raise = gap->noise + 3.0 * gap->tie_noise;
        cluster = detail::weighted_cluster_top(*near, k_kept, *mu, *gap, tied,
                                               cluster_bound ? raise : 0.0);
      } else {
        top = detail::weighted_top(*near, k_kept, *gap);
      }
    }
  }
  const bool bound = (top && !(top->lambda > kResolved * top->noise)) || (cluster && cluster_bound);
  // Near the top the spectrum serves where it can, its top eigenvalue replaced; beyond
  // its reach the tail at τ lowered by 2^-41 of itself stands in, flagged.
  if ((top || cluster) && order > kFallbackOrder) {
    detail::FormTail tail = tail_of(detail::LowRankForm(g, w, sw, tau * (1.0 - 0x1p-41)));
    tail.exact = false;
    return tail;
  }
  if (!top && !cluster && !cheaper) {
    const detail::LowRankForm form(g, w, sw, tau);
    if (tail_rounds_to_zero(form)) return detail::FormTail{0.0, true};
    detail::FormTail tail = tail_of(form);
    if (tail.exact || order > kFallbackOrder) return tail;
  }
  std::optional<detail::SpectrumForm> form = detail::grouped_spectrum(g, w, sw, groups, tau);
  if (!form) return fail(eigensolver_failure());
  // The exact form has one eigenvalue 0 (the constant) beside its top one: the two largest
  // computed are those two, each rounding.
  if (top) form->replace_top(2, bound ? top->lambda + top->noise : top->lambda);
  if (cluster) {
    std::vector<double> values = cluster->values;
    if (bound)
      for (double& v : values) v += cluster->noise;
    form->replace_top(static_cast<int>(tied) + 1, values);
  }
  detail::FormTail tail = top || cluster ? near_tail_of(*form) : tail_of(*form);
  if (bound) tail.exact = false;
  return tail;
}

// Pre-standardised data are taken at their own scale, where T = ||X'Dy||² and the form's
// entries are squares of X's entries: data far from 1 would overflow or underflow them (X
// times 2^-600 gave T = 0, times 2^520 an overflowing form). X, and y apart, are brought
// by a power of two (exact) to a largest magnitude in [1/2, 1) when theirs lies outside
// [2^-kInRange, 2^kInRange]; data within keep their bits.
constexpr int kInRange = 64;

struct Scales {
  int x = 0, y = 0;  // the data were multiplied by 2^x and 2^y
};

int into_range(double top) {
  if (!(top > 0.0) || !std::isfinite(top)) return 0;
  const int e = std::ilogb(top);
  return e >= -kInRange && e < kInRange ? 0 : -e - 1;
}

Scales bring_into_range(Mat& z, Vec& y) {
  Scales s{into_range(z.size() > 0 ? z.cwiseAbs().maxCoeff() : 0.0),
           into_range(y.size() > 0 ? y.cwiseAbs().maxCoeff() : 0.0)};
  if (s.x != 0) z = z.unaryExpr([&](double v) { return std::ldexp(v, s.x); });
  if (s.y != 0) y = y.unaryExpr([&](double v) { return std::ldexp(v, s.y); });
  return s;
}

CoreError statistic_overflow() {
  return CoreError::InvalidInput{
      "score test: the statistic \u2016X'Dy\u2016\u00b2 of pre-standardised data overflows a float64 "
      "at the scale of X and y; rescale them, or pass pre_standardized=false"};
}

std::size_t positive_rows(std::size_t n, const std::optional<VecView>& weights) {
  if (!weights) return n;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += (*weights)[i] > 0.0 ? 1 : 0;
  return count;
}

// Pre-standardised data: ρ - τ in X's units, from the data in double-double. The route's
// τ = ||X'Dy||² / Σw carries y's own scale (X uncentred, y as given), the ratio ρ =
// ||Xc'Dy||² / (y'Dy - (w'y)²/Σw) (Xc centred on the weighted means) does not; the gap
// μ1 - τ is μ1 - ρ, from the residual, plus this difference of two numbers of τ's size,
// which cancel to the scale y misses by: so each is formed from the data without a
// rounding that would not cancel. X and y enter at the powers of two they were brought by.
double pre_standardized_offset(const MatView& x, const VecView& y,
                               const std::optional<VecView>& weights,
                               const std::vector<bool>& constant, Scales scales) {
  using detail::DoubleDouble;
  using detail::dd_add;
  using detail::dd_div;
  using detail::dd_mul;
  using detail::dd_sub;
  using detail::two_prod;
  const std::size_t n = x.rows;
  const double fx = std::ldexp(1.0, scales.x), fy = std::ldexp(1.0, scales.y);
  auto weight = [&](std::size_t i) { return weights ? (*weights)[i] : 1.0; };
  DoubleDouble sw{0.0, 0.0}, sy{0.0, 0.0}, yy{0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weight(i), yi = y[i] * fy;
    sw = dd_add(sw, DoubleDouble{w, 0.0});
    const DoubleDouble wy = two_prod(w, yi);
    sy = dd_add(sy, wy);
    yy = dd_add(yy, dd_mul(wy, DoubleDouble{yi, 0.0}));
  }
  DoubleDouble centred{0.0, 0.0}, plain{0.0, 0.0};
  for (std::size_t j = 0; j < x.cols; ++j) {
    if (constant[j]) continue;
    DoubleDouble a{0.0, 0.0}, sx{0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      const DoubleDouble wx = two_prod(weight(i), x(i, j) * fx);
      sx = dd_add(sx, wx);
      a = dd_add(a, dd_mul(wx, DoubleDouble{y[i] * fy, 0.0}));
    }
    const DoubleDouble c = dd_sub(a, dd_div(dd_mul(sx, sy), sw));
    centred = dd_add(centred, dd_mul(c, c));
    plain = dd_add(plain, dd_mul(a, a));
  }
  const DoubleDouble yc = dd_sub(yy, dd_div(dd_mul(sy, sy), sw));
  const DoubleDouble rho = dd_div(centred, yc);
  const DoubleDouble tau = dd_div(plain, dd_mul(sw, DoubleDouble{fy * fy, 0.0}));
  return dd_sub(rho, tau).hi;
}

}  // namespace

Result<RouteResult> run_score_test(const MatView& x,
                                   const VecView& y,
                                   const std::optional<VecView>& weights,
                                   bool pre_standardized) {
  const std::size_t n = x.rows;
  // Z, always a copy of its own: its rows take the weights and its columns are centred.
  Mat z;
  Vec yw;
  // Columns that may be constant to rounding: every column of pre-standardised data, else
  // those whose scale came out far below their mean (a constant one's is rounding) or is
  // the stand-in max(|mean|, 1) that standardisation gives a column it found constant.
  std::vector<bool> candidate(x.cols, true);
  // The powers of two that pre-standardised X and y were brought by (0 for data within
  // range, and always without pre-standardisation, whose Xs and ys are scale-free).
  Scales scales;
  Vec x_scale;
  bool response_constant = false;
  if (pre_standardized) {
    std::optional<Mat> copy = to_col_major(x);
    z = copy ? std::move(*copy) : Mat(as_col_major_map(x));
    yw = Vec(as_map(y));
    scales = bring_into_range(z, yw);
  } else {
    StandardizedNoNorm s = standardize_weighted(x, weights);
    for (std::size_t j = 0; j < x.cols; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      const double mean = std::fabs(s.mean[jj]);
      candidate[j] = !(s.scale[jj] > 0x1p-20 * mean) || s.scale[jj] == std::fmax(mean, 1.0);
    }
    z = std::move(s.xs);
    x_scale = std::move(s.scale);
    Standardized1 ys = standardize1_weighted(y, weights);
    response_constant = ys.constant;
    yw = std::move(ys.ys);
  }
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      const double f = std::sqrt((*weights)[i]);
      z.row(ii) *= f;
      yw[ii] = f * yw[ii];
    }
  }
  // Pre-standardised data were scanned by the caller; standardisation can still overflow.
  if (!pre_standardized && !z.allFinite()) return fail(CoreError::NonFiniteInput{});
  // A response that standardisation counts as constant carries no evidence, and its ys
  // (what centring left, over the fallback scale) is not the unit-scale response the
  // null's form is of: T = 0 and p = 1, as on the degenerate designs, and the result says
  // why.
  if (response_constant) {
    RouteResult out;
    out.statistic = 0.0;
    out.pvalue = 1.0;
    out.response_constant = true;
    return out;
  }

  double sw = static_cast<double>(n);
  if (weights) {
    sw = -0.0;
    for (std::size_t i = 0; i < n; ++i) sw = sw + (*weights)[i];
  }
  // A predictor constant to rounding carries no evidence: it takes no part in T or the form.
  const std::vector<bool> constant = constant_columns(x, candidate);
  for (std::size_t j = 0; j < x.cols; ++j)
    if (constant[j]) z.col(static_cast<Eigen::Index>(j)).setZero();

  // T and τ in the units of the scaled data; every decision below is taken there, and T is
  // scaled back only for the result.
  const Vec u = matvec(transposed(MatView::of(z)), VecView::of(yw), Par::Parallel);
  double t = -0.0;
  for (Eigen::Index j = 0; j < u.size(); ++j) t = t + u[j] * u[j];
  double tau = t / sw;
  // Near-perfect fits take their top eigenvalue from the residual (near_top.hpp), on Zc =
  // D^½ Xs centred and v = D^½ ys; a cheap test on the plain sums (two lower bounds of the
  // largest eigenvalue) spares every other design the copies and the decomposition.
  const bool wide = weights && detail::weights_span_wide(*weights);
  const double tau_x = std::ldexp(tau, -2 * scales.y);
  bool near_candidate = false;
  Mat zc_store;
  auto root_w = [&](Eigen::Index i) {
    return weights ? std::sqrt((*weights)[static_cast<std::size_t>(i)]) : 1.0;
  };
  if (!pre_standardized) {
    // Without weights the near-top path copies nothing, and the test on the eigenvalues
    // themselves decides: the product Z u would cost a pass over X for no saving.
    near_candidate = weights ? detail::near_top_candidate(z, u, tau_x, sw * (1.0 - 0x1p-30))
                             : tau_x >= (1.0 - detail::kNearTop) * (sw * (1.0 - 0x1p-30));
    if (near_candidate && weights && !wide) zc_store = z;
  } else {
    // The centred columns' norms from one pass without a copy: only a τ near the largest
    // of them pays for the centred copy.
    double col_top = 0.0;
    for (Eigen::Index j = 0; j < z.cols(); ++j) {
      double s = -0.0, ss = -0.0;
      for (Eigen::Index i = 0; i < z.rows(); ++i) {
        s = s + root_w(i) * z(i, j);
        ss = ss + z(i, j) * z(i, j);
      }
      col_top = std::fmax(col_top, ss - s * (s / sw));
    }
    if (tau_x >= (1.0 - detail::kNearTop) * col_top) {
      Mat zc = z;
      for (Eigen::Index j = 0; j < zc.cols(); ++j) {
        double s = -0.0;
        for (Eigen::Index i = 0; i < zc.rows(); ++i) s = s + root_w(i) * zc(i, j);
        for (Eigen::Index i = 0; i < zc.rows(); ++i) zc(i, j) = zc(i, j) - root_w(i) * (s / sw);
      }
      const Vec zc_v = matvec(transposed(MatView::of(zc)), VecView::of(yw), Par::Parallel);
      near_candidate = detail::near_top_candidate(zc, zc_v, tau_x, col_top);
      if (near_candidate && weights && !wide) zc_store = std::move(zc);
    }
  }
  Vec wide_ys;
  if (wide) {
    // The plain sums above lost the light rows' parts: T, G and Σw again, each rounded once.
    const std::vector<double> fallback =
        pre_standardized ? std::vector<double>{}
                         : constant_scales(x, candidate, constant, *weights, x_scale);
    detail::WideWeightScore wide_score = detail::wide_weight_score(
        x, y, *weights, constant, pre_standardized, scales.x, scales.y, fallback);
    t = wide_score.t;
    z = std::move(wide_score.g);
    sw = wide_score.sw;
    tau = wide_score.tau;
    wide_ys = std::move(wide_score.ys);
  } else {
    // Rows of Z times √w once more give G = D Xs.
    if (weights)
      for (std::size_t i = 0; i < n; ++i)
        z.row(static_cast<Eigen::Index>(i)) *= std::sqrt((*weights)[i]);
    // Standardisation centred the columns already; pre-standardised data are taken as
    // centred by their caller, and centred here for the form.
    if (pre_standardized) centre_columns(z, weights, sw);
  }
  // The form of X 2^a is the form of X times 2^2a, and so is its τ: T 2^-2b / Σw in the
  // units of X 2^a, whatever y's power 2^b.
  tau = std::ldexp(tau, -2 * scales.y);

  std::optional<detail::NearTopInput> near;
  if (near_candidate) {
    detail::NearTopInput in;
    in.weights = weights;
    in.sw = sw;
    in.tau = tau;
    in.v = yw;
    if (wide) {
      // Zc from G's rows over √w (rows of weight 0 stay 0), and the standardised y's
      // double-double values.
      zc_store = z;
      for (Eigen::Index i = 0; i < zc_store.rows(); ++i) {
        const double f = root_w(i);
        if (f > 0.0) zc_store.row(i) /= f;
        if (!pre_standardized && wide_ys.size() == in.v.size()) in.v[i] = f * wide_ys[i];
      }
    }
    in.zc = weights ? &zc_store : &z;
    if (pre_standardized) in.tau_offset = pre_standardized_offset(x, y, weights, constant, scales);
    near = std::move(in);
  }

  RouteResult out;
  out.statistic = std::ldexp(t, -2 * (scales.x + scales.y));
  out.pvalue = 1.0;
  if (!std::isfinite(out.statistic)) return fail(statistic_overflow());
  if (!(t > 0.0)) return out;
  // τ beyond every float in the units of X: far beyond the largest ratio the form allows
  // (y far larger than the unit scale pre-standardised data promise), where P = 0.
  if (!std::isfinite(tau)) {
    out.pvalue = 0.0;
    return out;
  }
  // Two rows of positive weight: every response gives the same T, so P(T' >= T) = 1.
  if (positive_rows(n, weights) <= 2) return out;
  if (!(z.cwiseAbs().maxCoeff() > 0.0)) return out;
  const Result<detail::FormTail> tail =
      weights ? weighted_pvalue(z, *weights, sw, tau, near) : unweighted_pvalue(z, tau, near);
  if (!tail) return fail(tail.error());
  out.pvalue = tail->p;
  // A bound below the smallest normal number leaves nothing to say: the exact tail lies
  // below it too, where the p-value claims no digits.
  out.pvalue_is_bound = !tail->exact && tail->p >= std::numeric_limits<double>::min();
  return out;
}

}  // namespace vexlor::core
