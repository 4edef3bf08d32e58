// The split_nb gate, the auto gate and the split_nb_gate diagnostic.

#include "vexlor/core/split_gate.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "fit/observations.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// The n x n Gram matrix of the standardised X, accumulated block by block: the
// standardisation is per column, so the blocks' product sum is that of the whole.
Mat blocked_gram(const MatView& x, const std::optional<VecView>& weights) {
  const std::size_t n = x.rows, p = x.cols;
  Mat g = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  // No rows: the Gram matrix is empty however many columns there are.
  if (n == 0) return g;
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // Columns of n values per block of about 2 MiB: the held-out row blocks' rule.
  const std::uint64_t width = cv_row_block(n);
  for (std::size_t j0 = 0; j0 < p; j0 += width) {
    const std::size_t w = std::min<std::size_t>(width, p - j0);
    const MatView block{
        x.data + static_cast<std::ptrdiff_t>(j0) * x.col_stride, n, w, x.row_stride, x.col_stride};
    const Standardized b = standardize_rows_weighted(block, rows, weights, std::nullopt);
    g.noalias() += b.xs * b.xs.transpose();
  }
  return g;
}

}  // namespace

double standardized_stable_rank(const MatView& x, const std::optional<VecView>& weights) {
  // Rows of weight 0 are no observations: the rank is that of the other rows alone.
  if (auto rows = detail::positive_weight_rows(weights)) {
    const detail::RowCopy xc(x, *rows);
    const Vec wc = select_entries(*weights, *rows);
    auto prepared = prepare_weights(VecView::of(wc), rows->size());
    return standardized_stable_rank(xc.view(),
                                    prepared ? view_of(prepared->weights) : std::nullopt);
  }
  if (x.rows > x.cols) {
    const StandardizedNoNorm s = standardize_weighted(x, weights);
    return compute_stable_rank(MatView::of(s.xs));
  }
  const Mat g = blocked_gram(x, weights);
  return gram_stable_rank(MatView::of(g));
}

SplitNbGate evaluate_split_nb_gate(const MatView& x,
                                   const std::optional<VecView>& weights,
                                   double n_eff,
                                   bool force) {
  SplitNbGate gate;
  gate.stable_rank = standardized_stable_rank(x, weights);
  // Written so that a NaN stable rank fires and a NaN n_eff does not.
  gate.fires = n_eff < kGateMinNeff || x.cols < kGateMinFeatures ||
               !(gate.stable_rank >= kGateMinStableRank);
  gate.blocks = gate.fires && !force;
  return gate;
}

AutoGate auto_gate(const MatView& x,
                   const std::optional<VecView>& weights,
                   double n_eff,
                   bool small_k) {
  AutoGate out;
  const auto rows = detail::positive_weight_rows(weights);
  const std::uint64_t n = rows ? rows->size() : x.rows;
  const bool too_wide = small_k && x.cols > sat_mul(kAutoMaxFeaturesPerRow, n);
  if (n_eff < kAutoMinNeff || x.cols < kGateMinFeatures || too_wide) return out;
  const SplitNbGate gate = evaluate_split_nb_gate(x, weights, n_eff, false);
  out.verdict = gate.fires ? AutoVerdict::SplitExact : AutoVerdict::SplitNb;
  out.stable_rank = gate.stable_rank;
  return out;
}

Result<SplitNbGateOutcome> run_split_nb_gate(const MatView& x,
                                             const std::optional<VecView>& weights) {
  if (auto st = find_non_finite(x); !st) return fail(st.error());
  auto prepared = prepare_weights(weights, x.rows);
  if (!prepared) return fail(std::move(prepared.error()));
  const std::optional<VecView> w = view_of(prepared->weights);
  const SplitNbGate gate = evaluate_split_nb_gate(x, w, prepared->n_eff, false);
  return SplitNbGateOutcome{gate.stable_rank, prepared->n_eff, gate.fires};
}

}  // namespace vexlor::core
