// Sums run in index order as written; do not reassociate them.

#include "signal_test/weight_groups.hpp"

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "vexlor/core/linalg.hpp"

namespace vexlor::core::detail {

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

Eigen::Index grouped_order(const WeightGroups& gr, Eigen::Index m) {
  Eigen::Index order = 0;
  for (std::size_t k = 0; k + 1 < gr.starts.size(); ++k)
    order += std::min<Eigen::Index>(static_cast<Eigen::Index>(gr.starts[k + 1] - gr.starts[k]), m);
  return order;
}

std::optional<SpectrumForm> grouped_spectrum(const Mat& g, const Vec& w, double sw,
                                             const WeightGroups& gr, double tau) {
  const Eigen::Index p = g.cols(), m = p + 1;
  const double f = std::sqrt(tau / sw);
  const std::size_t groups = gr.starts.size() - 1;

  // R and the weight of each of its rows; the complements' eigenvalues and multiplicities.
  std::vector<Vec> r_rows;
  std::vector<double> r_weight;
  Vec values(static_cast<Eigen::Index>(groups));
  std::vector<double> mult(groups, 0.0);
  for (std::size_t k = 0; k < groups; ++k) {
    const std::size_t first = gr.starts[k], size = gr.starts[k + 1] - first;
    const double wk = w[gr.rows[first]];
    values[static_cast<Eigen::Index>(k)] = -tau * wk;
    auto u_row = [&](std::size_t at) {
      const Eigen::Index i = gr.rows[first + at];
      Vec row(m);
      for (Eigen::Index j = 0; j < p; ++j) row[j] = g(i, j);
      row[p] = f * w[i];
      return row;
    };
    if (static_cast<Eigen::Index>(size) <= m) {
      for (std::size_t a = 0; a < size; ++a) {
        r_rows.push_back(u_row(a));
        r_weight.push_back(wk);
      }
      continue;
    }
    // U_g = Q R_g, so R_g'R_g = U_g'U_g, whatever U_g's rank.
    Mat ug(static_cast<Eigen::Index>(size), m);
    for (std::size_t a = 0; a < size; ++a) ug.row(static_cast<Eigen::Index>(a)) = u_row(a).transpose();
    const Eigen::HouseholderQR<Mat> qr(ug);
    for (Eigen::Index j = 0; j < m; ++j) {
      Vec row = Vec::Zero(m);
      row.tail(m - j) = qr.matrixQR().row(j).tail(m - j).transpose();
      r_rows.push_back(row);
      r_weight.push_back(wk);
    }
    mult[k] = static_cast<double>(static_cast<Eigen::Index>(size) - m);
  }

  const auto order = static_cast<Eigen::Index>(r_rows.size());
  Mat r(order, m);
  for (Eigen::Index a = 0; a < order; ++a)
    r.row(a) = r_rows[static_cast<std::size_t>(a)].transpose();
  Mat dense = gram_of_rows(MatView::of(r), Par::Parallel);
  for (Eigen::Index a = 0; a < order; ++a)
    dense(a, a) = dense(a, a) - tau * r_weight[static_cast<std::size_t>(a)];
  const std::optional<Vec> inner = symmetric_eigenvalues_by_order(std::move(dense));
  if (!inner) return std::nullopt;

  Vec all(order + static_cast<Eigen::Index>(groups));
  std::vector<double> all_mult(static_cast<std::size_t>(all.size()), 1.0);
  all.head(order) = *inner;
  all.tail(static_cast<Eigen::Index>(groups)) = values;
  std::copy(mult.begin(), mult.end(), all_mult.begin() + order);
  return SpectrumForm(all, all_mult);
}

}  // namespace vexlor::core::detail
