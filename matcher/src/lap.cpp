// Shortest augmenting path assignment for dense square cost matrices. The
// steps, their order and the tie rules below fix which of several optimal
// assignments is returned; keep them as they are.

#include "lap.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vexlor::matcher::detail {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Reduced costs this close to the current minimum join the ready columns.
constexpr double kTieTolerance = 2.220446049250313e-16;  // 2^-52

struct Solver {
  std::span<const double> cost;
  std::size_t n;
  std::vector<double> v;       // column duals
  std::vector<std::size_t> x;  // row -> column
  std::vector<std::size_t> y;  // column -> row

  double c(std::size_t i, std::size_t j) const { return cost[i * n + j]; }

  // Column reduction and the first assignment; returns the rows left free.
  std::vector<std::size_t> reduce() {
    std::vector<bool> unique(n, true);
    for (std::size_t j = 0; j < n; ++j) {
      double best = c(0, j);
      std::size_t arg = 0;
      for (std::size_t i = 1; i < n; ++i) {
        if (c(i, j) < best) {
          best = c(i, j);
          arg = i;
        }
      }
      v[j] = best;
      y[j] = arg;
    }
    for (std::size_t j = n; j-- > 0;) {
      const std::size_t i = y[j];
      if (x[i] == kNone) {
        x[i] = j;
      } else {
        unique[i] = false;
        y[j] = kNone;
      }
    }
    // Reduction transfer: a row that won exactly one column hands that column
    // the slack to its next best one.
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] == kNone) {
        free.push_back(i);
      } else if (unique[i]) {
        const std::size_t j = x[i];
        double least = kInf;
        for (std::size_t j2 = 0; j2 < n; ++j2) {
          if (j2 == j) continue;
          const double r = c(i, j2) - v[j2];
          if (r < least) least = r;
        }
        v[j] = v[j] - least;
      }
    }
    return free;
  }

  // One pass of augmenting row reduction over the free rows; the rows it
  // leaves free are written back to the front of the list.
  void augmenting_row_reduction(std::vector<std::size_t>& free) {
    const std::size_t len = free.size();
    std::size_t current = 0, kept = 0, steps = 0;
    while (current < len) {
      ++steps;
      const std::size_t i = free[current++];
      std::size_t j1 = 0, j2 = kNone;
      double u1 = c(i, 0) - v[0], u2 = kInf;
      for (std::size_t j = 1; j < n; ++j) {
        const double u = c(i, j) - v[j];
        if (u < u2) {
          if (u >= u1) {
            u2 = u;
            j2 = j;
          } else {
            u2 = u1;
            j2 = j1;
            u1 = u;
            j1 = j;
          }
        }
      }
      std::size_t i0 = y[j1];
      const double v_new = v[j1] - (u2 - u1);
      const bool lowers = v_new < v[j1];
      if (steps < current * n) {
        if (lowers) {
          v[j1] = v_new;
        } else if (i0 != kNone && j2 != kNone) {
          j1 = j2;
          i0 = y[j2];
        }
        if (i0 != kNone) {
          if (lowers) {
            free[--current] = i0;  // the displaced row goes next
          } else {
            free[kept++] = i0;
          }
        }
      } else if (i0 != kNone) {
        free[kept++] = i0;
      }
      x[i] = j1;
      y[j1] = i;
    }
    free.resize(kept);
  }

  // Moves the columns of least reduced cost from position lo on to the front
  // of the todo part; returns the new end of the ready part.
  std::size_t find(std::size_t lo,
                   const std::vector<double>& d,
                   std::vector<std::size_t>& cols) const {
    std::size_t hi = lo + 1;
    double mind = d[cols[lo]];
    for (std::size_t k = hi; k < n; ++k) {
      const std::size_t j = cols[k];
      if (d[j] <= mind) {
        if (d[j] < mind) {
          hi = lo;
          mind = d[j];
        }
        std::swap(cols[k], cols[hi]);
        ++hi;
      }
    }
    return hi;
  }

  // Scans the rows of the ready columns; returns a free column reached at the
  // minimum, or kNone.
  std::size_t scan(std::size_t& lo,
                   std::size_t& hi,
                   std::vector<double>& d,
                   std::vector<std::size_t>& cols,
                   std::vector<std::size_t>& pred) const {
    while (lo != hi) {
      const std::size_t j = cols[lo++];
      const std::size_t i = y[j];
      const double mind = d[j];
      const double h = c(i, j) - v[j] - mind;
      for (std::size_t k = hi; k < n; ++k) {
        const std::size_t j2 = cols[k];
        const double cred = c(i, j2) - v[j2] - h;
        if (cred < d[j2]) {
          d[j2] = cred;
          pred[j2] = i;
          if (std::fabs(cred - mind) < kTieTolerance) {
            if (y[j2] == kNone) return j2;
            std::swap(cols[k], cols[hi]);
            ++hi;
          }
        }
      }
    }
    return kNone;
  }

  // The shortest augmenting path from free row f; updates the duals of the
  // ready columns and flips the assignment along the path.
  void augment(std::size_t f) {
    std::vector<std::size_t> cols(n), pred(n, f);
    std::vector<double> d(n);
    for (std::size_t j = 0; j < n; ++j) {
      cols[j] = j;
      d[j] = c(f, j) - v[j];
    }
    std::size_t lo = 0, hi = 0, n_ready = 0, end = kNone;
    while (end == kNone) {
      if (lo == hi) {
        // Every column that turns ready is checked for being free, and a
        // free row leaves a free column, so the list cannot run out, NaN
        // costs included; never read past it.
        if (lo == n) throw std::logic_error("ca: no free column left for a free row");
        n_ready = lo;
        hi = find(lo, d, cols);
        for (std::size_t k = lo; k < hi; ++k) {
          if (y[cols[k]] == kNone) end = cols[k];
        }
      }
      if (end == kNone) end = scan(lo, hi, d, cols, pred);
    }
    const double mind = d[cols[n_ready]];
    for (std::size_t k = 0; k < n_ready; ++k) {
      const std::size_t j = cols[k];
      v[j] = v[j] + d[j] - mind;
    }
    std::size_t j = end;
    for (std::size_t length = 1;; ++length) {
      if (length > n) {
        throw std::logic_error("ca: augmenting path exceeded k steps on a valid square matrix");
      }
      const std::size_t i = pred[j];
      y[j] = i;
      std::swap(j, x[i]);
      if (i == f) break;
    }
  }
};

}  // namespace

std::vector<std::size_t> solve_assignment(std::span<const double> cost, std::size_t n) {
  const bool square = n == 0 ? cost.empty() : cost.size() % n == 0 && cost.size() / n == n;
  if (!square) throw std::logic_error("solve_assignment: the cost matrix is not n x n");
  if (n == 0) return {};
  Solver s{cost,
           n,
           std::vector<double>(n),
           std::vector<std::size_t>(n, kNone),
           std::vector<std::size_t>(n, kNone)};
  std::vector<std::size_t> free = s.reduce();
  for (int pass = 0; pass < 2 && !free.empty(); ++pass) s.augmenting_row_reduction(free);
  for (std::size_t f : free) s.augment(f);
  return std::move(s.y);
}

}  // namespace vexlor::matcher::detail
