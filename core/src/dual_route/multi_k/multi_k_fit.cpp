// The multi-k fit: PLS1 in dual form for many response columns, one shared
// product with K per component, implicit deflation and two rounding gates per
// component.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"

namespace vexlor::core {
namespace {

constexpr double kEps = 0x1p-52;  // 2^-52
// Below this a score norm cannot be told apart from nothing.
constexpr double kTiny = 1e-12;

// Dot product in index order from -0.0; not to be reassociated.
double dot(const double* a, const double* b, std::size_t n) {
  double s = -0.0;
  for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// v <- v - c s.
void subtract_scaled(double* v, double c, const double* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) v[i] = v[i] - c * s[i];
}

// The running record of one active column.
struct Column {
  std::size_t index = 0;  // column of Y and of the result
  Vec r;  // residual response
  Mat wn;  // n x k dual weights
  Mat tn;  // n x k scores of the unit-norm weights
  Vec q;  // k response loadings
  std::vector<Vec> s;  // orthogonalised scores, one per finished component
  std::vector<Vec> s_scaled;  // s / ||s||^2
  double y2 = 0.0;  // ||y||^2
  double floor = 0.0;  // max(n, p) e R ||y||
  double tau = 0.0;  // accumulated error term
};

// w <- w minus its projections on the stored scores, last to first.
void orthogonalise_backward(const Column& c, double* w, std::size_t n) {
  for (std::size_t j = c.s.size(); j-- > 0;)
    subtract_scaled(w, dot(c.s_scaled[j].data(), w, n), c.s[j].data(), n);
}

// s <- s minus its projections on the stored scores, first to last.
void orthogonalise_forward(const Column& c, double* s, std::size_t n) {
  for (std::size_t j = 0; j < c.s.size(); ++j)
    subtract_scaled(s, dot(c.s_scaled[j].data(), s, n), c.s[j].data(), n);
}

// The dual coefficients of a column that passed all k components, or
// nothing when they are not finite.
std::optional<Vec> dual_coefficients(const Column& c, std::size_t n, std::uint64_t k) {
  const auto ki = static_cast<Eigen::Index>(k);
  Mat m(ki, ki);
  for (Eigen::Index a = 0; a < ki; ++a)
    for (Eigen::Index b = 0; b < ki; ++b)
      m(a, b) = dot(c.s_scaled[static_cast<std::size_t>(a)].data(), c.tn.col(b).data(), n);
  Mat coef = c.q;
  lu_solve_in_place(MatView::of(m), coef);
  Vec alpha = Vec::Zero(static_cast<Eigen::Index>(n));
  for (Eigen::Index a = 0; a < ki; ++a) {
    const double ca = coef(a, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      alpha[ii] = alpha[ii] + c.wn(ii, a) * ca;
    }
  }
  if (!alpha.allFinite()) return std::nullopt;
  return alpha;
}

}  // namespace

std::vector<MultiKFit> multi_k_fit(const MultiKProblem& problem, const MatView& y,
                                   std::uint64_t k) {
  const std::size_t n = problem.K.rows, m = y.cols;
  std::vector<MultiKFit> out(m);
  if (y.rows != n || problem.K.cols != n) return out;  // every column Unresolved

  const double p = static_cast<double>(problem.n_features);
  const double big = std::max(static_cast<double>(n), p);
  const double R = problem.x_norm, lambda = problem.lambda;
  const double R2 = R * R, R4 = R2 * R2;
  const auto ni = static_cast<Eigen::Index>(n), ki = static_cast<Eigen::Index>(k);

  std::vector<Column> active;
  for (std::size_t j = 0; j < m; ++j) {
    std::size_t first = 0;
    while (first < n && y(first, j) == 0.0) ++first;
    if (first == n) {
      out[j].kind = MultiKFit::Kind::Zero;
      continue;
    }
    if (k == 0 || k >= n) continue;
    Column c;
    c.index = j;
    c.r.resize(ni);
    for (std::size_t i = 0; i < n; ++i) c.r[static_cast<Eigen::Index>(i)] = y(i, j);
    const double y_norm = stable_norm(VecView::of(c.r));
    c.y2 = y_norm * y_norm;
    c.floor = ((big * kEps) * R) * y_norm;
    c.wn = Mat::Zero(ni, ki);
    c.tn = Mat::Zero(ni, ki);
    c.q = Vec::Zero(ki);
    c.s.reserve(static_cast<std::size_t>(k));
    c.s_scaled.reserve(static_cast<std::size_t>(k));
    active.push_back(std::move(c));
  }

  for (std::uint64_t a = 0; a < k && !active.empty(); ++a) {
    const std::uint64_t np2 = sat_mul(a, sat_add(n, 2));
    const double b1 =
        (static_cast<double>(sat_add(sat_add(sat_mul(2, n), problem.n_features), sat_mul(6, np2))) *
         kEps) *
        R2;
    const double b2 = (static_cast<double>(sat_add(sat_add(sat_mul(3, n), sat_mul(2, problem.n_features)),
                                                   sat_mul(10, np2))) *
                       kEps) *
                      R4;

    // Directions of the active columns only: the product is column by column,
    // so leaving out finished columns changes no bit of the others.
    Mat W(ni, static_cast<Eigen::Index>(active.size()));
    for (std::size_t c = 0; c < active.size(); ++c) {
      double* w = W.col(static_cast<Eigen::Index>(c)).data();
      std::copy(active[c].r.data(), active[c].r.data() + n, w);
      orthogonalise_backward(active[c], w, n);
    }
    const Mat T = matmul(problem.K, MatView::of(W), Par::Sequential);

    std::vector<Column> still;
    still.reserve(active.size());
    for (std::size_t c = 0; c < active.size(); ++c) {
      Column& col = active[c];
      const double* w = W.col(static_cast<Eigen::Index>(c)).data();
      const double* t = T.col(static_cast<Eigen::Index>(c)).data();
      const double ab = dot(w, t, n);
      const double g = (8.0 * col.tau) * lambda;
      const double root = std::sqrt(std::max(ab, 0.0));
      // Written so that a NaN fails the gate.
      if (!(ab >= (4.0 * col.y2) * (b1 + g) && root >= kTiny && root >= 4.0 * col.floor)) continue;
      col.tau = col.tau + ((b1 + g) * col.y2) / ab;
      const double rho = 1.0 / std::sqrt(ab);
      Vec tn(ni);
      for (std::size_t i = 0; i < n; ++i) tn[static_cast<Eigen::Index>(i)] = rho * t[i];
      Vec s = tn;
      orthogonalise_forward(col, s.data(), n);
      const double t2 = dot(s.data(), s.data(), n);
      if (!(t2 >= kTiny && ab * t2 >= (4.0 * col.y2) * (g * lambda + b2))) continue;
      const double u = dot(col.r.data(), s.data(), n);
      const double qa = u / t2;
      subtract_scaled(col.r.data(), qa, s.data(), n);
      const auto ai = static_cast<Eigen::Index>(a);
      for (std::size_t i = 0; i < n; ++i) col.wn(static_cast<Eigen::Index>(i), ai) = rho * w[i];
      col.tn.col(ai) = tn;
      col.q[ai] = qa;
      Vec scaled(ni);
      for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<Eigen::Index>(i);
        scaled[ii] = s[ii] / t2;
      }
      col.s.push_back(std::move(s));
      col.s_scaled.push_back(std::move(scaled));
      still.push_back(std::move(col));
    }
    active = std::move(still);
  }

  for (const Column& col : active) {
    if (auto alpha = dual_coefficients(col, n, k)) {
      MultiKFit& f = out[col.index];
      f.kind = MultiKFit::Kind::Ok;
      f.k = k;
      f.alpha = std::move(*alpha);
    }
  }
  return out;
}

MultiKFit multi_k_fit_one(const MultiKProblem& problem, const VecView& y, std::uint64_t k) {
  const MatView column{y.data, y.len, 1, y.stride, 0};
  auto fits = multi_k_fit(problem, column, k);
  return std::move(fits.front());
}

}  // namespace vexlor::core
