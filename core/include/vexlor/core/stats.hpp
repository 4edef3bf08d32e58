#pragma once
// Numeric helpers of the inference code: percentile intervals over replicate
// values, stable ranks and symmetric eigenvalues. Pure functions; none reports an error.

#include <cstddef>
#include <optional>
#include <span>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

struct IntervalSummary {
  double point = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double sd = 0.0;
};

// Type-7 quantile of ascending values (m >= 2), probability clamped to [0, 1].
double quantile_type7(std::span<const double> sorted, double prob);

// Sorts `values` in place (stable), bounds at alpha/2 and 1 - alpha/2 and the
// sample sd. No values: {point, NaN, NaN, NaN}; one: {point, v, v, 0}.
// Expects no NaN.
IntervalSummary percentile_interval(double point, std::span<double> values, double alpha);

// Basic-bootstrap interval: NaN draws dropped, the rest centred on `point`,
// reflected and scaled by s.
IntervalSummary centered_percentile_interval(std::span<const double> draws, double point, double s,
                                             double level);

// trace(G)/lambda_max(G) of the Gram matrix of Z's smaller side; 0 for an
// empty Z.
double compute_stable_rank(const MatView& z);

// trace(G)/lambda_max(G) of a symmetric G (read in full): 0 for m = 0 or
// lambda_max <= 0, NaN for a non-finite G. lambda_max comes from Lanczos
// iterations (linalg/largest_eigenvalue.hpp), the same bits everywhere.
double gram_stable_rank(const MatView& g);

// Ascending eigenvalues of symmetric G (its lower triangle is read), or nullopt when the
// eigensolver does not converge (as for a G that holds NaN or infinity).
std::optional<Vec> symmetric_eigenvalues(const MatView& g);

// Ascending eigenvalues of symmetric G, or m zeros when the eigensolver fails.
Vec eigenvalues_or_zero(const MatView& g);

}  // namespace vexlor::core
