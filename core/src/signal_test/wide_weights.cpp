// Sums run in index order as written; do not reassociate them.

#include "signal_test/wide_weights.hpp"

#include <cmath>

#include "linalg/double_double.hpp"

namespace vexlor::core::detail {
namespace {

// Measured on n_eff near 2 (two rows of weight 1, the rest light, n = 10 to 100): with
// light rows of 1e-7 the plain sums leave the p-value within 2e-9 of the exact tail, with
// 1e-9 within 7e-7, with 1e-13 and 1e-14 up to 6 % off; the error grows with the span.
// Below 2^24 the plain sums serve, so ordinary weights keep their bits and their cost.
constexpr double kWideWeights = 0x1p24;

DoubleDouble exact(double a) { return {a, 0.0}; }

DoubleDouble dd_sqrt(DoubleDouble a) {
  const double root = std::sqrt(a.hi);
  if (!(root > 0.0)) return exact(root);
  const DoubleDouble rest = dd_sub(a, two_prod(root, root));
  return fast_two_sum(root, rest.hi / (2.0 * root));
}

// The exponent e with 2^e times a column's largest magnitude in [1/2, 1); 0 for a zero
// column. A column of subnormal numbers takes an e above 1023, where 2^e overflows.
template <class Column>
int unit_exponent(const Column& at, std::size_t n) {
  double top = 0.0;
  for (std::size_t i = 0; i < n; ++i) top = std::fmax(top, std::fabs(at(i)));
  return top > 0.0 ? -std::ilogb(top) - 1 : 0;
}

// v 2^e, exact wherever that is a normal number, for every e a column can take: 2^e as
// two factors where it would overflow (e up to 1073), one where it does not (the same bits
// as v 2^e in one product).
class PowerOfTwo {
 public:
  explicit PowerOfTwo(int e)
      : a_(std::ldexp(1.0, e > kOne ? kOne : e)), b_(std::ldexp(1.0, e > kOne ? e - kOne : 0)) {}
  double operator()(double v) const { return v * a_ * b_; }

 private:
  static constexpr int kOne = 1000;
  double a_, b_;
};

// A column standardised on the weights (unit-mean: Σw x / Σw and Σw (x - mean)² / Σw),
// each value kept in double-double. The column is first scaled by the power of two that
// brings its largest magnitude into [1/2, 1), so no square overflows or underflows for
// its scale; standardised values do not depend on it.
struct Standardized {
  std::vector<DoubleDouble> values;
  bool constant = false;
};

// constant_scale > 0: a column that standardisation counts as constant, centred and
// divided by that scale in its own units, as standardisation does.
template <class Column>
Standardized standardized(const Column& at, const VecView& w, DoubleDouble sum_w,
                          double constant_scale = 0.0) {
  const std::size_t n = w.size();
  Standardized out;
  const int e = unit_exponent(at, n);
  const PowerOfTwo unit(e);
  DoubleDouble s{0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) s = dd_add(s, two_prod(w[i], unit(at(i))));
  const DoubleDouble mean = dd_div(s, sum_w);
  out.values.resize(n);
  if (constant_scale > 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      const DoubleDouble c = dd_sub(exact(unit(at(i))), mean);
      out.values[i] =
          dd_div(DoubleDouble{std::ldexp(c.hi, -e), std::ldexp(c.lo, -e)}, exact(constant_scale));
    }
    return out;
  }
  DoubleDouble cen{0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    out.values[i] = dd_sub(exact(unit(at(i))), mean);
    cen = dd_add(cen, dd_mul(dd_mul(out.values[i], out.values[i]), exact(w[i])));
  }
  const DoubleDouble scale = dd_sqrt(dd_div(cen, sum_w));
  out.constant = !(scale.hi > 0.0);
  if (!out.constant)
    for (std::size_t i = 0; i < n; ++i) out.values[i] = dd_div(out.values[i], scale);
  return out;
}

// Pre-standardised data as the plain sums take them: T = Σ_j (Σ_i w_i x_ij y_i)², and G's
// columns w_i (x_ij - their weighted mean). Each column and y are scaled by powers of two
// first and the results scaled back, exactly, to the units of X 2^gx and y 2^gy.
void pre_standardized_score(const MatView& x, const VecView& y, const VecView& w,
                            const std::vector<bool>& constant, DoubleDouble sum_w, int gx,
                            int gy, WideWeightScore& out) {
  const std::size_t n = w.size(), p = x.cols;
  const int ey = unit_exponent([&](std::size_t i) { return y[i]; }, n);
  const PowerOfTwo y_unit(ey);
  DoubleDouble t{0.0, 0.0};
  for (std::size_t j = 0; j < p; ++j) {
    if (constant[j]) continue;
    const auto at = [&](std::size_t i) { return x(i, j); };
    const int ex = unit_exponent(at, n);
    const PowerOfTwo unit(ex);
    DoubleDouble u{0.0, 0.0}, s{0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      const DoubleDouble wx = two_prod(w[i], unit(at(i)));
      s = dd_add(s, wx);
      u = dd_add(u, dd_mul(wx, exact(y_unit(y[i]))));
    }
    const DoubleDouble mean = dd_div(s, sum_w);
    for (std::size_t i = 0; i < n; ++i) {
      const DoubleDouble g = dd_mul(dd_sub(exact(unit(at(i))), mean), exact(w[i]));
      out.g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = std::ldexp(g.hi, gx - ex);
    }
    u = {std::ldexp(u.hi, gx + gy - ex - ey), std::ldexp(u.lo, gx + gy - ex - ey)};
    t = dd_add(t, dd_mul(u, u));
  }
  out.t = t.hi;
  out.tau = dd_div(t, sum_w).hi;
}

}  // namespace

bool weights_span_wide(const VecView& w) {
  // Rows of weight 0 add nothing to any sum, so they lose nothing either.
  double lo = 0.0, hi = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!(w[i] > 0.0)) continue;
    lo = lo == 0.0 || w[i] < lo ? w[i] : lo;
    hi = w[i] > hi ? w[i] : hi;
  }
  return hi > kWideWeights * lo;
}

WideWeightScore wide_weight_score(const MatView& x, const VecView& y, const VecView& w,
                                  const std::vector<bool>& constant, bool pre_standardized,
                                  int gx, int gy, const std::vector<double>& constant_scale) {
  const std::size_t n = w.size(), p = x.cols;
  DoubleDouble sum_w{0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) sum_w = dd_add(sum_w, exact(w[i]));
  const double nf = static_cast<double>(n);
  WideWeightScore out;
  out.g = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
  out.sw = sum_w.hi;
  if (pre_standardized) {
    pre_standardized_score(x, y, w, constant, sum_w, gx, gy, out);
    return out;
  }
  const Standardized ys = standardized([&](std::size_t i) { return y[i]; }, w, sum_w);
  if (ys.constant) return out;
  out.ys = Vec(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) out.ys[static_cast<Eigen::Index>(i)] = ys.values[i].hi;
  // T = Σ_j (Σ_i w_i xs_ij ys_i · n / Σw)², the weights made unit-mean.
  DoubleDouble t{0.0, 0.0};
  for (std::size_t j = 0; j < p; ++j) {
    if (constant[j]) continue;
    const Standardized xs = standardized([&](std::size_t i) { return x(i, j); }, w, sum_w,
                                         constant_scale.empty() ? 0.0 : constant_scale[j]);
    if (xs.constant) continue;
    DoubleDouble u{0.0, 0.0};
    for (std::size_t i = 0; i < n; ++i) {
      const DoubleDouble g = dd_mul(xs.values[i], exact(w[i]));
      out.g(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = g.hi;
      u = dd_add(u, dd_mul(g, ys.values[i]));
    }
    u = dd_div(dd_mul(u, exact(nf)), sum_w);
    t = dd_add(t, dd_mul(u, u));
  }
  out.t = t.hi;
  out.tau = dd_div(dd_mul(t, sum_w), two_prod(nf, nf)).hi;
  return out;
}

}  // namespace vexlor::core::detail
