// The bound terms are formed operation by operation as written; they decide which splits
// are accepted, so do not reassociate them.

#include "signal_test/split_batch_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace vexlor::core::detail {

bool shared_scale_serves(double g, double s) {
  return s > 0.0 && std::isfinite(s) && std::fabs(g) <= kSharedMaxOffset * s;
}

SplitMean split_mean(std::span<const double> r, std::span<const std::uint64_t> rows) {
  double sum = -0.0, abs_sum = -0.0;
  for (std::uint64_t i : rows) {
    sum = sum + r[i];
    abs_sum = abs_sum + std::fabs(r[i]);
  }
  const double m = static_cast<double>(rows.size());
  return {sum / m, (m + 1.0) * kSplitEps * abs_sum / m};
}

SplitColumn split_column(double sum, double sum_sq, double m) {
  SplitColumn c;
  c.mu = sum / m;
  c.msq = sum_sq / m;
  // v can come out zero or negative when msq and mu^2 cancel; dv is never negative, so
  // split_column_spread then rejects the column.
  c.v = c.msq - c.mu * c.mu;
  c.dmu = (m + 3.0) * kSplitEps * std::sqrt(c.msq) + kSplitEps * std::fabs(c.mu);
  c.dv = (m + 8.0) * kSplitEps * c.msq + 2.0 * std::fabs(c.mu) * c.dmu + c.dmu * c.dmu +
         3.0 * kSplitEps * (c.msq + c.mu * c.mu);
  // v_lo is used as a divisor only after split_column_spread accepts the column, where v > 8 dv
  // keeps it at least 7/8 v.
  c.v_lo = c.v - c.dv;
  return c;
}

bool split_column_spread(const SplitColumn& col, double off, double m) {
  // Example: m = 1000 gives level = 2000 eps.
  const double level = 2.0 * m * kSplitEps;
  return col.v > kVarianceMargin * col.dv &&
         col.v > kConstantMargin * (level * level) * (off * off + col.msq);
}

CoefBound split_coefficient(const SplitColumn& col, const CoefInputs& in) {
  CoefBound b;
  const double v = col.v, v_lo = col.v_lo;
  // The coefficient itself divides by the computed v; only its bounds divide by the smaller v_lo,
  // which keeps them conservative.
  b.coef = in.u / v;
  const double abs_coef = std::fabs(b.coef);
  b.shared = (in.m + 4.0) * kSplitEps * std::sqrt(in.q * in.rho) / v_lo + kSplitEps * abs_coef;
  const double d = (in.m + 1.0) * kSplitEps * std::sqrt(in.off * in.off + col.msq);
  b.unshared = in.m * std::fabs(col.mu) * in.ybar_err / v_lo +
               std::fabs(in.u) * col.dv / (v_lo * v) + abs_coef * ((d * d) / v_lo) +
               in.resp_err * in.m * (d / v_lo + 2.0 * kSplitEps / std::sqrt(v_lo));
  return b;
}

double test_column_share(double q_all, double q, double n, double n_t, const SplitColumn& col) {
  // The subtraction q_all - q may cancel to zero or below. The added (n + 4) eps q_all term keeps
  // q_test an upper bound of the held-out sum anyway.
  const double q_test = (q_all - q) + (n + 4.0) * kSplitEps * q_all;
  return (2.0 * q_test + 2.0 * n_t * (col.mu * col.mu)) / col.v_lo;
}

double split_train_norm(double m, double p) { return std::sqrt(m * p) * kBoundSlack; }

double split_direction_rounding(double m, double p) {
  // Example: m = 100 and p = 10 give 100 eps sqrt(1000) (1 + 2^-20).
  return std::max(m, p) * kSplitEps * split_train_norm(m, p);
}

double split_prediction_rounding(double z_norm, double dcc, double cc, double p, double n_t,
                                 double pred_norm) {
  // The first term scales with z_norm, the norm over all rows, which is never below that of the
  // held-out rows.
  return z_norm * (std::sqrt(dcc) + (p + 4.0) * kSplitEps * std::sqrt(cc)) * kBoundSlack +
         (n_t + 2.0) * kSplitEps * pred_norm;
}

}  // namespace vexlor::core::detail
