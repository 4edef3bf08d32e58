#pragma once
// Dense linear assignment by shortest augmenting paths: column reduction,
// reduction transfer, two passes of augmenting row reduction, then one
// shortest path per row left free.

#include <cstddef>
#include <span>
#include <vector>

namespace vexlor::matcher::detail {

// The assignment of least total cost of an n x n cost matrix stored row by row
// (cost[i * n + j] is row i, column j): entry j of the result is the row
// assigned to column j, a permutation of 0 .. n-1. Ties are broken by the
// fixed order of the steps, so equal input gives equal output. NaN or infinite
// costs still give a permutation (not an optimal one). A cost span of another
// size than n * n, or an augmenting path longer than n, throws
// std::logic_error.
std::vector<std::size_t> solve_assignment(std::span<const double> cost, std::size_t n);

}  // namespace vexlor::matcher::detail
