// The selector bic: the Bayesian information criterion of each prefix of the
// components of one full-data fit.

#include <cmath>
#include <limits>

#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/standardize.hpp"
#include "linalg/fixed_math.hpp"

namespace vexlor::core {

Result<BicScores> score_bic(const MatView& x,
                            const VecView& y,
                            std::uint64_t k_max,
                            const std::optional<VecView>& weights,
                            double n_eff,
                            std::optional<std::uint64_t> keep) {
  const FitOpts opts{.keep = keep, .pre_standardized = false, .strict = false, .sequential = false};
  auto model = pls1_fit_model(x, y, k_max, weights, opts);
  if (!model) return fail(std::move(model.error()));
  BicScores out;
  if (model->k_used == 0) return out;

  const std::optional<VecView> w = view_of(model->weights);
  // The residual of the fit's own (row-scaled) standardised response.
  Vec r = standardize1_weighted(y, w).ys;
  if (w) r = (r.array() * sqrt_entries(*w).array()).matrix();

  const double log_n = detail::fixed_log(n_eff);
  double best = std::numeric_limits<double>::infinity();
  out.k_star = 1;
  for (std::uint64_t k = 1; k <= model->k_used; ++k) {
    const auto a = static_cast<Eigen::Index>(k - 1);
    // Left to right from -0.0; the order is part of the result.
    double rss = -0.0;
    for (Eigen::Index i = 0; i < r.size(); ++i) {
      r[i] = r[i] - model->T(i, a) * model->Q[a];
      rss = rss + r[i] * r[i];
    }
    const double bic = static_cast<double>(k) * log_n + n_eff * detail::fixed_log(rss / n_eff);
    out.bic[k] = bic;
    // Strictly below: ties keep the smaller k, and NaN never wins.
    if (bic < best) {
      best = bic;
      out.k_star = k;
    }
  }
  return out;
}

}  // namespace vexlor::core
