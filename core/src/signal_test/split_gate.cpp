// The split_nb gate, the auto gate and the split_nb_gate diagnostic.

#include "vexlor/core/split_gate.hpp"

#include <algorithm>
#include <vector>

#include "fit/observations.hpp"
#include "linalg/eigen_view.hpp"
#include "linalg/multiply.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/stats.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Rows of the Gram matrix's operand per block: each block is standardised,
// then added to every row of G, a parallel step each.
constexpr std::size_t kBlock = 1024;

// Block [s0, s0 + z.rows) of the smaller side's operand: for a tall X its rows
// standardised (z(i, j) = Xs(s0 + i, j)), else its columns (z(j, i) =
// Xs(i, s0 + j)); the eight parts of the block are cut by its size alone.
void standardized_block(const MatView& x, bool tall, std::size_t s0, const ColumnMoments& mom,
                        detail::Packed& z) {
  const simd::Kernels& k = simd::kernels();
  const double* mean = mom.mean.data();
  const double* scale = mom.scale.data();
  const std::size_t n = x.rows, p = x.cols, h = z.rows;
  detail::run_parts(std::min(kParParts, h), [&](std::size_t part) {
    const std::size_t parts = std::min(kParParts, h);
    const std::size_t r0 = detail::part_begin(part, h, parts);
    const std::size_t r1 = detail::part_begin(part + 1, h, parts);
    if (tall && x.is_row_major()) {
      std::vector<const double*> seg(r1 - r0);
      for (std::size_t i = r0; i < r1; ++i) seg[i - r0] = detail::elem_ptr(x, s0 + i, 0);
      k.standardize_into_rows(seg.data(), r1 - r0, p, mean, scale, nullptr, z.row(r0), z.ld);
    } else if (tall) {
      for (std::size_t j = 0; j < p; ++j)
        for (std::size_t i = r0; i < r1; ++i) z.row(i)[j] = (x(s0 + i, j) - mean[j]) / scale[j];
    } else if (x.is_row_major()) {
      std::vector<const double*> seg(n);
      for (std::size_t i = 0; i < n; ++i) seg[i] = detail::elem_ptr(x, i, s0 + r0);
      k.standardize_rows(seg.data(), n, r1 - r0, mean + s0 + r0, scale + s0 + r0, nullptr,
                         z.row(r0), z.ld);
    } else {
      for (std::size_t j = r0; j < r1; ++j) {
        const double mj = mean[s0 + j], sj = scale[s0 + j];
        for (std::size_t i = 0; i < n; ++i) z.row(j)[i] = (x(i, s0 + j) - mj) / sj;
      }
    }
  });
}

// The Gram matrix of the smaller side of the weighted-standardised X, from
// blocks of standardised values instead of a standardised copy of X: Xs'Xs
// over blocks of rows when n > p, else Xs Xs' over blocks of columns. Every
// entry is the running sum over the other side in order, as gram_of_rows
// forms it. Returns the row-major view of the symmetric result held in g.
MatView standardized_gram(const MatView& x, const std::optional<VecView>& weights,
                          detail::Packed& g) {
  const std::size_t n = x.rows, p = x.cols;
  const bool tall = n > p;
  const std::size_t m = tall ? p : n, len = tall ? n : p;
  g = detail::Packed(m, m);
  if (m == 0) return detail::mirror_lower(g);
  const ColumnMoments mom = column_moments(x, std::nullopt, weights, Par::Parallel);
  detail::Packed z;
  for (std::size_t s0 = 0; s0 < len; s0 += kBlock) {
    const std::size_t h = std::min(kBlock, len - s0);
    if (z.rows != h) z = detail::Packed(h, m);
    standardized_block(x, tall, s0, mom, z);
    detail::gram_add(z, g, Par::Parallel);
  }
  return detail::mirror_lower(g);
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
  detail::Packed g;
  return gram_stable_rank(standardized_gram(x, weights, g));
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
