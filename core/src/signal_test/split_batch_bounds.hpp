#pragma once
// The acceptance of the batched one-component split route, apart from the data.
//
// Notation. X is standardised once on all n rows: z = (x - g) / s per column. A split has m
// training and n_t held-out rows; over its training rows a column has the sums S = sum z,
// Q = sum z^2 and U = sum z (r - ybar) (r the response as the route holds it, ybar its split
// mean), so mu = S / m, msq = Q / m and v = msq - mu^2. The response's centred sum of
// squares over the training rows is rho. eps = 2^-52; a bound written for a computed value
// bounds its distance to the exact value of the same formula on the exact inputs.
//
// What the refit does in exact arithmetic. It standardises the raw training columns on
// their own moments, xs = (x - mean) / sd with sd = s sqrt(v), and the training response to
// ys = (r - ybar) / scale; a one-component fit predicts a held-out row by
// sum_c xs_test,c (xs_c' ys) times a constant. Since xs_c' ys = U_c / (sqrt(v_c) scale) and
// xs_test,c = (z - mu_c) / sqrt(v_c), that prediction is, up to a constant factor and a
// constant shift (neither moves a correlation), sum_c z_c coef_c with coef_c = U_c / v_c:
// what the batched route computes as Z C.
//
// What is accepted: the certificate of the per-split route (detail::certify) on two sums of
// bounds. `err` bounds the rounding that both routes have in the same form and size: the
// sums of products of standardised values with the centred response, the product Z C and
// the centring of the predictions, plus offset_err below (the whole distance decides the
// spread and the direction). The spread must clear it 8 times over, as in the per-split
// route. `offset_err` bounds what only one route has: our split mean of the
// response and our variance taken as msq - mu^2 (which the refit centres first), the
// refit's column means, whose rounding enters its column weights squared, and its response
// mean, which reaches its products through the columns' sums. Nothing of it is shared, so
// it must move the correlation by less than 2^-30: the spread clears it 2^31 times (the
// angle between the centred predictions moves by at most offset_err / (cn - err), and a
// correlation, the cosine of an angle, by no more than that). The refit also takes
// branches (a column it calls constant, a direction it calls unresolved); those are gated
// with smaller margins, because there only the side of a threshold must be decided, by
// bounds that hold on both routes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexlor::core::detail {

inline constexpr double kSplitEps = 0x1p-52;
// Largest |g| / s that the shared standardisation serves (see shared_scale_serves).
inline constexpr double kSharedMaxOffset = 0x1p16;
// A split's column variance clears its own rounding bound this many times over.
inline constexpr double kVarianceMargin = 8.0;
// ... and the level at which the refit calls a column constant by this factor.
inline constexpr double kConstantMargin = 0x1p12;
// Slack for the rounding of a bound's own sums and square roots (each a few eps relative,
// for sums of fewer than 2^30 terms).
inline constexpr double kBoundSlack = 1.0 + 0x1p-20;

// Whether the shared standardisation serves a column of mean g and scale s. A column that
// varies needs s > 0 and finite. Beyond |g| = 2^16 s the refit's mean of m rows carries a
// rounding of up to (m + 1) eps 2^16 in units of s, whose square enters the refit's column
// weight (split_coefficient's refit terms): at a million rows that already costs most
// splits their certificate, so such a design goes to the per-split route as a whole.
bool shared_scale_serves(double g, double s);

// A split's response mean, the sum of r over the m rows in their order from -0.0 divided
// by m, and the bound of its rounding. When each r_i is itself the response minus a shared
// centre (one rounding, at most eps |r_i|), the sum's rounding is at most
// (m - 1) eps sum |r_i|, the subtraction's adds eps sum |r_i| and the division
// eps |mean| <= eps sum |r_i| / m: err = (m + 1) eps sum |r_i| / m. It must be the sum of
// the magnitudes: |sum r_i| is small exactly when the sum cancels. The same bound holds for
// the refit's mean of the unshifted response in any order of summation.
struct SplitMean {
  double value = 0.0, err = 0.0;
};
SplitMean split_mean(std::span<const double> r, std::span<const std::uint64_t> rows);

// A split's column moments and their rounding bounds, from the computed S and Q of m rows.
struct SplitColumn {
  double mu = 0.0, msq = 0.0, v = 0.0;
  double dmu = 0.0;  // bound of |mu - mu*|
  double dv = 0.0;   // bound of |v - v*|
  double v_lo = 0.0; // v - dv, a lower bound of the exact variance v*
};
// mu: each z carries 2 eps relative (a subtraction and a division), the sum (m - 1) eps, so
//   |S - S*| <= (m + 1) eps sum |z| <= (m + 1) eps sqrt(m Q); divided by m (one more eps of
//   |mu|): dmu = (m + 3) eps sqrt(msq) + eps |mu|, the 2 extra for the rounding of Q and of
//   the square root.
// msq: z^2 carries 5 eps relative, the sum (m - 1) eps and the division one more, so
//   |msq - msq*| <= (m + 5) eps msq; the bound takes (m + 8) to cover the rounding of the
//   bound itself.
// v = msq - mu mu: |mu^2 - mu*^2| <= 2 |mu| dmu + dmu^2 plus the product's eps mu^2, and the
//   subtraction eps |v| <= eps (msq + mu^2): dv = (m + 8) eps msq + 2 |mu| dmu + dmu^2
//   + 3 eps (msq + mu^2).
SplitColumn split_column(double sum, double sum_sq, double m);

// Whether a column of a split is spread clearly enough to be weighted as the refit weights
// it (else the split defers), with off = |g| / s + |mu|:
// - v > 8 dv: the variance is known to 1/8, so v_lo >= 7/8 v is a usable divisor;
// - v > 2^12 (2 m eps)^2 (off^2 + msq): the refit calls a column constant when its centred
//   sum of squares is at most (2 m eps)^2 times its raw one. In units of s^2 per row the
//   raw one is the mean of (g / s + z)^2 <= off^2 + msq and the centred one is v* (the
//   refit's two-pass sum only adds its mean's error squared, and each side carries at most
//   (m + 3) eps relative); with v* >= 7/8 v the refit is far on the side of a live column.
bool split_column_spread(const SplitColumn& col, double off, double m);

// Inputs of one column's coefficient bound (all in the route's units).
struct CoefInputs {
  double m;          // training rows
  double u;          // computed U
  double q;          // computed Q
  double rho;        // computed centred sum of squares of the training response
  double ybar_err;   // split_mean's bound of the response's split mean
  double off;        // |g| / s + |mu|
  double resp_err;   // split_mean's bound of the refit's own response mean
};
struct CoefBound {
  double coef = 0.0;      // U / v
  double shared = 0.0;    // rounding both routes have alike (goes into err)
  double unshared = 0.0;  // what one route has and the other not (goes into offset_err)
};
// coef = U / v; |U/v - U*/v*| <= dU / v_lo + |U| dv / (v_lo v) + eps |coef|.
// Shared: the products of m rows summed, (m + 1) eps sum |z (r - ybar)|, plus each z's
//   2 eps and r - ybar's eps: (m + 4) eps sqrt(Q rho) by Cauchy-Schwarz, over v_lo; and the
//   division's eps |coef|. The refit's product xs' ys has (m + 2) eps sqrt(m) |ys| per unit
//   of xs' ys, at most the same in coef units (coef = (xs' ys) scale / sqrt(v), Q >= m v).
// Unshared, ours:
// - the split mean: U = sum z (r - ybar) is the exact-ybar sum plus m mu (ybar* - ybar), so
//   m |mu| ybar_err / v_lo;
// - the variance: |U| dv / (v_lo v), dv with the cancellation of msq - mu^2;
// Unshared, the refit's:
// - its column mean carries d = (m + 1) eps sqrt(off^2 + msq) (in units of s: the mean of
//   |g / s + z| is at most sqrt(off^2 + msq)); its two-pass centred sum then holds
//   m (v* + d^2), a relative error d^2 / v_lo in the column's weight: |coef| d^2 / v_lo;
// - its response mean carries resp_err, which its centred sum adds squared to the response's
//   scale (common to every column: no correlation moves), and which shifts ys by a
//   constant that reaches xs' ys through the column's sum of xs: m d / sqrt(v) from the
//   mean and 2 eps m from the rounding of xs (sum |xs| <= m), so
//   resp_err m (d / v_lo + 2 eps / sqrt(v_lo)) in coef units.
CoefBound split_coefficient(const SplitColumn& col, const CoefInputs& in);

// A column's share of the squared Frobenius norm of the refit's standardised held-out part,
// (z - mu)^2 / v* summed over the held-out rows: at most (2 Q_test + 2 n_t mu^2) / v_lo, where
// Q_test = Q_all - Q is taken with the rounding bound of both sums ((n + 4) eps Q_all: the
// difference of two sums of the same squares can lose everything to it).
double test_column_share(double q_all, double q, double n, double n_t, const SplitColumn& col);

// The Frobenius norm of the refit's standardised training part, sqrt(m) per live column.
double split_train_norm(double m, double p);

// The refit's floor on its direction: max(m, p) eps |xs| per unit of |ys|. The refit stops
// when |xs' ys| is at most this times |ys|, so the max of the two sizes, never the min.
double split_direction_rounding(double m, double p);

// The shared bound of the predictions from the coefficients' shared bounds: the product
// Z C over p columns ((p + 2) eps |z| |coef| per row, 2 for z's own rounding) and the
// centring of the correlation ((n_t + 2) eps of the uncentred predictions), with z_norm an
// upper bound of the Frobenius norm of the held-out z:
// z_norm (sqrt(dcc) + (p + 4) eps sqrt(cc)) + (n_t + 2) eps pred_norm.
double split_prediction_rounding(double z_norm, double dcc, double cc, double p, double n_t,
                                 double pred_norm);

}  // namespace vexlor::core::detail
