#pragma once
// Weighted standardisation: the one rule by which every fit, test and refit
// centres and scales its data. Each column is centred on its weighted mean and
// divided by its population standard deviation, with a fallback scale for
// columns that are constant up to rounding. Moments are taken of values
// prescaled by a power of two and summed in a fixed order, so results are
// bit-identical whatever the layout of X (column-major, row-major, strided),
// the row-subset mechanism or the split of the work.
//
// Nothing here returns an error: weights are validated by the callers. A
// violated precondition (lengths, row indices) throws Panic.

#include <cstddef>
#include <optional>
#include <span>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

// Row list: indices into X in the order the rows are to appear; duplicates
// count as rows. nullopt means all rows in order (distinct from an empty list).
using RowList = std::optional<std::span<const std::size_t>>;

// Moments of one column of n values, taken of x_i * prescale.
struct ScaledMoments {
  double unscale = 0.0;   // 2^(e'-1023), undoes the prescale
  double prescale = 0.0;  // 2^(1023-e')
  double scaled_mean = 0.0;
  double centered_sum_sq = 0.0;
  double raw_sum_sq = 0.0;
  bool operator==(const ScaledMoments&) const = default;
};

struct MeanScale {
  double mean = 0.0;
  double scale = 0.0;
};

struct Standardized {
  Mat xs;  // n x p, standardised selected rows (times the per-row factor)
  Vec mean;
  Vec scale;
  double xs_norm = 0.0;  // Frobenius norm of the weighted standardised matrix
};

struct StandardizedNoNorm {
  Mat xs;
  Vec mean;
  Vec scale;
};

struct Standardized1 {
  Vec ys;
  double mean = 0.0;
  double scale = 0.0;
  bool constant = false;  // the scale is the constant-column fallback (counts_as_constant)
};

struct ColumnStandardized {
  Mat xs;  // n x p when materialised, else n x 0
  Vec mean;
  Vec scale;
  Vec norms;  // weighted Euclidean norm of each centred, scaled column
};

// Moments of the first n entries of x, with optional weights (at least n
// entries, used as given). Panics when x or the weights are shorter than n.
ScaledMoments scaled_moments(std::size_t n, const VecView& x,
                             const std::optional<VecView>& weights = std::nullopt);

// Whether a column of n values counts as constant: its sd below the smallest
// normal number, or its centred sum of squares at most (2n 2^-52)² times its
// raw one (a spread at the rounding level of its magnitude).
bool counts_as_constant(const ScaledMoments& m, std::size_t n);

// Mean and scale (population sd, or for a column that counts as constant the
// fallback max(|mean|, 1)) of a column of n values from its moments.
MeanScale scale_from_moments(const ScaledMoments& m, std::size_t n);

// Weighted Euclidean norm of the centred, scaled column: (unscale/scale)*sqrt(css).
double column_norm_from_moments(const ScaledMoments& m, double scale);

// Frobenius norm from column norms: 0 for none, NaN if any is NaN, else an
// overflow-safe m*sqrt(sum (c/m)^2).
double scaled_euclidean_norm(std::span<const double> norms);

// The column kernel. Weights and factor, when given, are contiguous with at
// least n entries and are used as given (weights should be unit-mean).
ColumnStandardized column_standardize(const MatView& x, const RowList& rows,
                                      std::optional<std::span<const double>> weights,
                                      std::optional<std::span<const double>> factor,
                                      bool materialize);

Standardized standardize_with_norm(const MatView& x, const RowList& rows,
                                   std::optional<std::span<const double>> weights,
                                   std::optional<std::span<const double>> factor);

// Over the selected rows; weights (one per selected row) are made unit-mean here.
Standardized standardize_rows_weighted(const MatView& x, std::span<const std::size_t> rows,
                                       const std::optional<VecView>& weights,
                                       const std::optional<VecView>& factor);

// Over all rows; weights (length = rows of X, else Panic) are made unit-mean here.
StandardizedNoNorm standardize_weighted(const MatView& x, const std::optional<VecView>& weights);

// y standardised; weights (length = length of y, else Panic) made unit-mean here.
Standardized1 standardize1_weighted(const VecView& y, const std::optional<VecView>& weights);
// The same with weights already of unit mean, as unit_mean_weights gives them (or none), taken
// as they are. ys is written over `into` when it has y's length (y may view it: each entry is
// read before it is written), else allocated.
Standardized1 standardize1_unit(const VecView& y, const double* unit_weights, Vec into = Vec());

// out[i,j] = ((X[rows[i],j] - mean[j]) / scale[j]) * factor[i].
Mat standardize_rows(const MatView& x, std::span<const std::size_t> rows, const VecView& mean,
                     const VecView& scale, const std::optional<VecView>& factor);

// out[i,j] = (X[i,j] - mean[j]) / scale[j].
Mat standardize_with(const MatView& x, const VecView& mean, const VecView& scale);

// w'_i = (w_i * m) / S, S the left-to-right sum from -0.0. Nothing checked.
Vec unit_mean_weights(const VecView& w);

Mat select_rows(const MatView& x, std::span<const std::size_t> rows);
Vec select_entries(const VecView& v, std::span<const std::size_t> rows);
Vec sqrt_entries(const VecView& v);
Vec column_from_slice(std::span<const double> values);

}  // namespace vexlor::core
