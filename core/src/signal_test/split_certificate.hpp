#pragma once
// The certificate of the one-component split replicate, apart from the data: the rounding
// bound of a replicate's held-out predictions, and the test that accepts a column's
// correlation under such a bound or leaves it pending for the refit.

#include <cstddef>

#include "vexlor/core/fold.hpp"

namespace vexlor::core::detail {

// The constants of one replicate's bound, for m training and n_t held-out rows of p columns
// whose parts have Frobenius norms x_train_norm and x_test_norm after standardisation, and
// the training part's centring residual resid = sum_j (sum_i f_i xs_train[i, j])^2.
struct SplitBound {
  double big_f;     // sqrt(sum f_i^2) over the training rows; sqrt(m) without weights
  double centring;  // centring_rounding of the held-out predictions, weighted or not
  double b_prod;    // rounding of the products, per unit of the training response
  double b_ctr;     // of the centring of x_train, per unit of the response mean
  double b_w;       // of the fit's direction
  double b_off;     // of what the refit does not have, per unit of the response mean
};

SplitBound split_bound(std::size_t m,
                       std::size_t p,
                       std::size_t n_t,
                       const FoldWeights& fw,
                       double x_train_norm,
                       double x_test_norm,
                       double resid);

// The rounding bound of one column's held-out predictions: abs_mean = |weighted mean| of the
// training response, ytr_f_norm the norm of its factored values, pred_norm that of the
// predictions.
double prediction_error(const SplitBound& b, double abs_mean, double ytr_f_norm, double pred_norm);

// One column's quantities that decide whether its correlation is accepted.
struct CertificateTerms {
  double cn;               // centred norm of the held-out predictions
  double err;              // their rounding bound
  double scale;            // the training response's scale
  double x_test_norm;      // norm of the standardised held-out part
  double b_w;              // SplitBound::b_w
  double a_c;              // norm of the standardised (factored) training response
  double offset_err;       // the share of err the refit does not have
  bool constant_prediction;  // the predictions are numerically constant
};

// True when the predictions' spread clears its rounding bound 8 times over, the fit's
// direction is resolved to 1e-12 and clears its own rounding 8 times over, the share the
// refit lacks is 2^-31 of the spread, and the predictions are not constant.
bool certify(const CertificateTerms& t);

}  // namespace vexlor::core::detail
