// The signed-permutation match: inner products of every column pair, the best
// assignment (exhaustive for k <= 3, the solver beyond), then signs and the
// residual. Sums run over rows, or over reference columns, in index order;
// do not reassociate.

#include "vexlor/matcher/signed_permutation.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "lap.hpp"

namespace vexlor::matcher {
namespace {

// Up to this many columns every permutation is scored (at most 3! = 6).
constexpr Eigen::Index kExhaustiveMaxColumns = 3;

bool all_finite(const MatrixRef& m) {
  for (Eigen::Index j = 0; j < m.cols(); ++j) {
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
      if (!std::isfinite(m(i, j))) return false;
    }
  }
  return true;
}

// Inner products, row h of the result for column h of `a`: M[h][j] = a_h . ref_j.
struct Products {
  std::size_t k;
  std::vector<double> m;  // k x k, row by row
  std::vector<double> a_norms;
  std::vector<double> reference_norms;

  double at(std::size_t h, std::size_t j) const { return m[h * k + j]; }
};

double dot(const MatrixRef& a, Eigen::Index h, const MatrixRef& b, Eigen::Index j) {
  double s = 0.0;
  for (Eigen::Index r = 0; r < a.rows(); ++r) s = s + a(r, h) * b(r, j);
  return s;
}

Products products(const MatrixRef& a, const MatrixRef& reference) {
  const auto k = static_cast<std::size_t>(a.cols());
  Products out{k, std::vector<double>(k * k), std::vector<double>(k), std::vector<double>(k)};
  for (std::size_t h = 0; h < k; ++h) {
    const auto he = static_cast<Eigen::Index>(h);
    for (std::size_t j = 0; j < k; ++j) {
      out.m[h * k + j] = dot(a, he, reference, static_cast<Eigen::Index>(j));
    }
    out.a_norms[h] = dot(a, he, a, he);
    out.reference_norms[h] = dot(reference, he, reference, he);
  }
  return out;
}

double score(const Products& pr, const std::vector<std::uint64_t>& q) {
  double s = 0.0;
  for (std::size_t j = 0; j < pr.k; ++j) s = s + std::fabs(pr.at(q[j], j));
  return s;
}

// Heap's algorithm over the first `size` entries of q, scoring each
// permutation; only a strictly greater score replaces the best.
void enumerate_permutations(std::size_t size,
                            std::vector<std::uint64_t>& q,
                            const Products& pr,
                            double& best_score,
                            std::vector<std::uint64_t>& best) {
  if (size == 1) {
    const double s = score(pr, q);
    if (s > best_score) {
      best_score = s;
      best = q;
    }
    return;
  }
  enumerate_permutations(size - 1, q, pr, best_score, best);
  for (std::size_t i = 0; i + 1 < size; ++i) {
    std::swap(q[size % 2 == 0 ? i : 0], q[size - 1]);
    enumerate_permutations(size - 1, q, pr, best_score, best);
  }
}

std::vector<std::uint64_t> best_permutation(const Products& pr) {
  std::vector<std::uint64_t> q(pr.k);
  std::iota(q.begin(), q.end(), std::uint64_t{0});
  if (static_cast<Eigen::Index>(pr.k) <= kExhaustiveMaxColumns) {
    // The identity stands when every score is NaN.
    std::vector<std::uint64_t> best = q;
    double best_score = -std::numeric_limits<double>::infinity();
    enumerate_permutations(pr.k, q, pr, best_score, best);
    return best;
  }
  // Least total of -|M| is greatest total of |M|.
  std::vector<double> cost(pr.m.size());
  for (std::size_t t = 0; t < cost.size(); ++t) cost[t] = -std::fabs(pr.m[t]);
  const std::vector<std::size_t> rows = detail::solve_assignment(cost, pr.k);
  return std::vector<std::uint64_t>(rows.begin(), rows.end());
}

}  // namespace

std::string ProcrustesError::message() const {
  if (const auto* d = std::get_if<DimensionMismatch>(&kind)) {
    return "dimension mismatch: a is " + std::to_string(d->a_rows) + "\u00d7" +
           std::to_string(d->a_cols) + ", reference is " + std::to_string(d->reference_rows) +
           "\u00d7" + std::to_string(d->reference_cols);
  }
  if (std::holds_alternative<EmptyInput>(kind)) return "empty input: rows or columns is zero";
  return "non-finite value in input";
}

std::expected<SignedPermutationMatch, ProcrustesError> match_signed_permutation(MatrixRef a,
                                                                                MatrixRef reference,
                                                                                bool check_finite) {
  if (a.rows() != reference.rows() || a.cols() != reference.cols()) {
    return std::unexpected(ProcrustesError{
        ProcrustesError::DimensionMismatch{static_cast<std::uint64_t>(a.rows()),
                                           static_cast<std::uint64_t>(a.cols()),
                                           static_cast<std::uint64_t>(reference.rows()),
                                           static_cast<std::uint64_t>(reference.cols())}});
  }
  if (a.rows() == 0 || a.cols() == 0) {
    return std::unexpected(ProcrustesError{ProcrustesError::EmptyInput{}});
  }
  if (check_finite && (!all_finite(a) || !all_finite(reference))) {
    return std::unexpected(ProcrustesError{ProcrustesError::NonFinite{}});
  }

  const Products pr = products(a, reference);
  SignedPermutationMatch out;
  out.perm = best_permutation(pr);
  out.signs.resize(pr.k);
  double total = 0.0;
  for (std::size_t j = 0; j < pr.k; ++j) {
    const std::size_t h = out.perm[j];
    const double mj = pr.at(h, j);
    out.signs[j] = mj >= 0.0 ? 1.0 : -1.0;
    total = total + (pr.a_norms[h] - 2.0 * std::fabs(mj) + pr.reference_norms[j]);
  }
  // A NaN total stays NaN: it must not read as a perfect match.
  out.residual = std::isnan(total) ? total : std::sqrt(total < 0.0 ? 0.0 : total);
  return out;
}

}  // namespace vexlor::matcher
