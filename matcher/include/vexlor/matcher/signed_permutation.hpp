#pragma once
// Matching of loading matrices up to the order and the signs of their columns.
//
// Loadings from different fits describe the same axes only up to a signed
// permutation of their columns. match_signed_permutation finds, for `a` and a
// `reference` of the same shape p x k, the column of `a` and the sign that go
// with each reference column so that the total absolute inner product is
// largest, which is the signed permutation that brings `a` closest to the
// reference in Frobenius norm.
//
// Contract: both matrices are read through their views and never written. The
// result depends on the values alone: inner products are summed over the rows
// in order, the search for k <= 3 visits every permutation in Heap's order
// (the first of equal totals wins), and from k = 4 on a shortest augmenting
// path assignment solver takes over. The library depends on nothing of the
// project but Eigen, so its one broken invariant (an augmenting path longer
// than k, impossible on a square matrix) throws std::logic_error; the callers'
// guards report it like any other panic. Non-finite entries are refused only
// with check_finite; otherwise they give a valid permutation, signs of -1 where
// an inner product is NaN, and a NaN residual, never a perfect match.

#include <Eigen/Core>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace vexlor::matcher {

// A read-only p x k matrix of any strides, column-major maps and matrices
// bound without a copy.
using MatrixRef =
    Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

struct SignedPermutationMatch {
  // perm[j]: the column of `a` matched to reference column j; a permutation
  // of 0 .. k-1.
  std::vector<std::uint64_t> perm;
  // signs[j]: +1.0 when column perm[j] of `a` has a non-negative inner product
  // with reference column j, else -1.0 (also for NaN).
  std::vector<double> signs;
  // Frobenius distance between the signed, permuted `a` and the reference.
  double residual = 0.0;

  bool operator==(const SignedPermutationMatch&) const = default;
};

struct ProcrustesError {
  struct DimensionMismatch {
    std::uint64_t a_rows, a_cols, reference_rows, reference_cols;
  };
  struct EmptyInput {};
  struct NonFinite {};
  using Kind = std::variant<DimensionMismatch, EmptyInput, NonFinite>;
  Kind kind;

  // "dimension mismatch: a is {}×{}, reference is {}×{}", "empty input: rows
  // or columns is zero", "non-finite value in input".
  std::string message() const;
};

// Errors, in this order: shapes that differ, no rows or no columns, and with
// check_finite a NaN or infinite entry of `a` or of the reference.
std::expected<SignedPermutationMatch, ProcrustesError> match_signed_permutation(MatrixRef a,
                                                                                MatrixRef reference,
                                                                                bool check_finite);

}  // namespace vexlor::matcher
