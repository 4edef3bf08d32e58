// The dual form of a predictor block: K = X X', the cross-Gram of a split,
// and the power bound on the largest eigenvalue of K.

#include <cmath>
#include <string>

#include "vexlor/core/error.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"

namespace vexlor::core {
namespace {

// The power iteration stops once the Rayleigh quotient moves by at most this
// fraction of itself, or after kPowerSteps products.
constexpr double kPowerTolerance = 0.001;
constexpr int kPowerSteps = 50;

}  // namespace

Mat dual_gram(const MatView& x, Par par) { return gram_of_rows(x, par); }

Mat cross_gram(const MatView& a, const MatView& b, Par par) {
  if (a.cols != b.cols)
    panic("cross_gram: A has " + std::to_string(a.cols) + " columns, B has " +
          std::to_string(b.cols));
  return matmul(a, transposed(b), par);
}

Vec gram_times_vector(const MatView& k, const VecView& v) {
  if (v.len != k.cols)
    panic("gram_times_vector: v has " + std::to_string(v.len) + " entries, K has " +
          std::to_string(k.cols) + " columns");
  const Vec vc = as_map(v);
  Mat kv = matmul(k, MatView::col_major(vc.data(), v.len, 1), Par::Sequential);
  return kv.col(0);
}

double multi_k_lambda_bound(const MatView& k, double x_norm) {
  const double x = x_norm * x_norm;
  const std::size_t n = k.rows;
  if (n == 0) return x;
  // Sums in index order from -0.0; not to be reassociated.
  double sq = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = static_cast<double>(i + 1);
    sq = sq + c * c;
  }
  const double root = std::sqrt(sq);
  Vec v(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) v[static_cast<Eigen::Index>(i)] = static_cast<double>(i + 1) / root;

  double h = 0.0, h_prev = 0.0;
  for (int step = 0; step < kPowerSteps; ++step) {
    const Vec w = gram_times_vector(k, VecView::of(v));
    h = -0.0;
    for (Eigen::Index i = 0; i < w.size(); ++i) h = h + v[i] * w[i];
    const double d = stable_norm(VecView::of(w));
    if (!(d > 0.0)) break;
    for (Eigen::Index i = 0; i < w.size(); ++i) v[i] = w[i] / d;
    if (kPowerTolerance * h >= std::abs(h - h_prev)) break;
    h_prev = h;
  }
  const double twice = 2.0 * h;
  return (0.0 < twice && twice < x) ? twice : x;
}

MultiKState multi_k_state_from_x(const MatView& x, Par par) {
  MultiKState s;
  s.K = dual_gram(x, par);
  s.x_norm = stable_norm(x);
  s.lambda = multi_k_lambda_bound(MatView::of(s.K), s.x_norm);
  s.n_features = x.cols;
  return s;
}

MultiKState multi_k_state_from_gram(const MatView& g, std::uint64_t n_features) {
  MultiKState s;
  s.K = as_col_major_map(g);
  s.x_norm = g.rows == 0 ? 0.0 : std::sqrt(trace(g.rows, g));
  s.lambda = multi_k_lambda_bound(MatView::of(s.K), s.x_norm);
  s.n_features = n_features;
  return s;
}

MultiKFoldState multi_k_fold_state(const MatView& x_train, const MatView& x_test, Par par) {
  MultiKFoldState f;
  f.train = multi_k_state_from_x(x_train, par);
  f.cross = cross_gram(x_test, x_train, par);
  return f;
}

}  // namespace vexlor::core
