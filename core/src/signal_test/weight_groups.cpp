// Sums run in index order as written; do not reassociate them.

#include "signal_test/weight_groups.hpp"

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "vexlor/core/linalg.hpp"

namespace vexlor::core::detail {

// The stable sort keeps equal weights in index order, and each change of weight opens a group. For
// example, w = {2, 1, 2, 1} gives rows {1, 3, 0, 2} and starts {0, 2, 4}. An empty w leaves only
// the closing start, 0, so there are no groups.
WeightGroups weight_groups(const Vec& w) {
  WeightGroups out;
  out.rows.resize(static_cast<std::size_t>(w.size()));
  std::iota(out.rows.begin(), out.rows.end(), Eigen::Index{0});
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [&](Eigen::Index a, Eigen::Index b) { return w[a] < w[b]; });
  for (std::size_t i = 0; i < out.rows.size(); ++i)
    if (i == 0 || w[out.rows[i]] != w[out.rows[i - 1]]) out.starts.push_back(i);
  out.starts.push_back(out.rows.size());
  return out;
}

// For example, groups of 5 and 1 rows with m = 3 give order 3 + 1 = 4.
Eigen::Index grouped_order(const WeightGroups& gr, Eigen::Index m) {
  Eigen::Index order = 0;
  for (std::size_t k = 0; k + 1 < gr.starts.size(); ++k)
    order += std::min<Eigen::Index>(static_cast<Eigen::Index>(gr.starts[k + 1] - gr.starts[k]), m);
  return order;
}

std::optional<SpectrumForm> grouped_spectrum(const Mat& g, const Vec& w, double sw,
                                             const WeightGroups& gr, double tau) {
  const Eigen::Index p = g.cols(), m = p + 1;
  // f puts sqrt(τ/Σw)·w into U's last column.
  const double f = std::sqrt(tau / sw);
  const std::size_t groups = gr.starts.size() - 1;

  // R and the weight of each of its rows; the complements' eigenvalues and multiplicities.
  const Eigen::Index order = grouped_order(gr, m);
  Mat r = Mat::Zero(order, m);
  std::vector<double> r_weight;
  r_weight.reserve(static_cast<std::size_t>(order));
  Vec values(static_cast<Eigen::Index>(groups));
  std::vector<double> mult(groups, 0.0);
  Eigen::Index at = 0;
  for (std::size_t k = 0; k < groups; ++k) {
    const std::size_t first = gr.starts[k], size = gr.starts[k + 1] - first;
    const double wk = w[gr.rows[first]];
    values[static_cast<Eigen::Index>(k)] = -tau * wk;
    // U_g's rows, into R itself when they fit, else for its QR decomposition.
    const bool fits = static_cast<Eigen::Index>(size) <= m;
    // A group that fits allocates no rows here and writes straight into R at offset at.
    Mat ug(fits ? 0 : static_cast<Eigen::Index>(size), m);
    Mat& rows = fits ? r : ug;
    const Eigen::Index row0 = fits ? at : 0;
    for (std::size_t a = 0; a < size; ++a) {
      const Eigen::Index i = gr.rows[first + a], to = row0 + static_cast<Eigen::Index>(a);
      rows.row(to).head(p) = g.row(i);
      rows(to, p) = f * w[i];
    }
    if (!fits) {
      // U_g = Q R_g, so R_g'R_g = U_g'U_g, whatever U_g's rank.
      const Eigen::HouseholderQR<Mat> qr(ug);
      // The upper triangle of matrixQR's first m rows is R_g; triangularView drops the Householder
      // vectors stored below it.
      r.block(at, 0, m, m) = qr.matrixQR().topRows(m).triangularView<Eigen::Upper>();
      // Groups that fit keep multiplicity 0, so their -τw value adds nothing to the spectrum.
      mult[k] = static_cast<double>(static_cast<Eigen::Index>(size) - m);
    }
    const Eigen::Index taken = fits ? static_cast<Eigen::Index>(size) : m;
    r_weight.insert(r_weight.end(), static_cast<std::size_t>(taken), wk);
    at += taken;
  }

  // The R R' rows' Gram matrix, minus τ times each row's group weight on the diagonal, is the
  // dense problem.
  Mat dense = gram_of_rows(MatView::of(r), Par::Parallel);
  for (Eigen::Index a = 0; a < order; ++a)
    dense(a, a) = dense(a, a) - tau * r_weight[static_cast<std::size_t>(a)];
  const std::optional<Vec> inner = symmetric_eigenvalues_by_order(std::move(dense));
  if (!inner) return std::nullopt;

  // The dense eigenvalues, each with multiplicity 1, are followed by one -τw_k per group with its
  // multiplicity.
  Vec all(order + static_cast<Eigen::Index>(groups));
  std::vector<double> all_mult(static_cast<std::size_t>(all.size()), 1.0);
  all.head(order) = *inner;
  all.tail(static_cast<Eigen::Index>(groups)) = values;
  std::copy(mult.begin(), mult.end(), all_mult.begin() + order);
  return SpectrumForm(all, all_mult);
}

}  // namespace vexlor::core::detail
