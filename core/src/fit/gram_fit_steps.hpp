#pragma once
// One Gram-form PLS1 fit taken a component at a time, so that several fits on one GramP can
// share each product with G: direction() gives the vector r whose product G r the next
// component needs, advance() takes that product and completes the component, and finish()
// gives what pls1_nipals_gram_from_cross gives. The steps are that fit's, operation by
// operation: driven with G r from matvec, a fit has its bits.

#include <cstdint>
#include <optional>

#include "gram_p/gram_fit_state.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

class GramFitSteps {
 public:
  // c = X'y, y_norm = ||y||; gp must outlive the steps. Panics when c.size() differs from p.
  GramFitSteps(
      const GramP& gp, Vec c, double y_norm, std::uint64_t k, std::optional<std::uint64_t> keep);

  // The direction of the next component, valid until advance(); nullptr once the fit has
  // ended (k components, an early stop, or a component that cannot be resolved).
  const Vec* direction();
  // Completes the component of the last direction() with gu = G r. Panics when no
  // direction is waiting for its product.
  void advance(Vec gu);
  // nullopt when a component was unresolved, or when the fit stopped after at least one and
  // fewer than k components.
  std::optional<GramFit> finish() const;

 private:
  enum class Phase : std::uint8_t { Direction, Product, Stopped, Unresolved };

  const GramP* gp_;
  Vec c_;
  std::uint64_t k_, keep_eff_;
  std::optional<std::uint64_t> keep_;
  double raw_floor_ = 0.0, floor_ = 0.0;
  GramFitState st_;
  Mat r_all_, p_all_, w_all_;
  Vec q_all_;
  Vec w_, r_;
  std::uint64_t j_ = 0, k_used_ = 0;
  Phase phase_ = Phase::Direction;
};

}  // namespace vexlor::core::detail
