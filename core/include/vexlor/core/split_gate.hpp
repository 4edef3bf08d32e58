#pragma once
// The split_nb gate and the automatic choice of test method.
//
// The split_nb route takes its p-value from a corrected t-test over random splits, which is
// trusted only when the weighted-standardised design is well spread (stable rank >= 3), has
// at least 5 features and an effective sample of at least 25. The gate measures that; the
// auto gate first asks whether split_nb is worth considering at all (n_eff >= 250, p >= 5,
// and for one component without a keep p <= 100 n) and then asks the gate.
//
// The gates read X and the weights and never fail: numerical trouble shows as a NaN stable
// rank, which fires. For n <= p the stable rank comes from the n x n Gram matrix accumulated
// over column blocks of about 2 MiB, so the memory used is O(n^2 + n c), never O(n p).
// Only the library products inside may run in parallel; results never depend on the
// thread count.

#include <cstdint>
#include <optional>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"

namespace vexlor::core {

inline constexpr double kGateMinNeff = 25.0;
inline constexpr double kGateMinStableRank = 3.0;
inline constexpr std::uint64_t kGateMinFeatures = 5;
inline constexpr double kAutoMinNeff = 250.0;
inline constexpr std::uint64_t kAutoMaxFeaturesPerRow = 100;

struct SplitNbGate {
  double stable_rank = 0.0;  // of the weighted-standardised X
  bool fires = false;        // n_eff < 25, p < 5, or not (stable rank >= 3)
  bool blocks = false;       // fires and not force
};

enum class AutoVerdict : std::uint8_t { SplitNb = 1, SplitExact = 2 };

struct AutoGate {
  AutoVerdict verdict = AutoVerdict::SplitExact;
  std::optional<double> stable_rank;  // present exactly when the split_nb gate ran
};

struct SplitNbGateOutcome {
  double stable_rank = 0.0;
  double n_eff = 0.0;
  bool fires = false;
};

// Stable rank trace(G) / lambda_max(G) of Xs'Xs, Xs the columns of X standardised with the
// unit-mean weights (rows are not re-weighted). An eigensolver that fails panics.
double standardized_stable_rank(const MatView& x, const std::optional<VecView>& weights);

SplitNbGate evaluate_split_nb_gate(const MatView& x,
                                   const std::optional<VecView>& weights,
                                   double n_eff,
                                   bool force);

// small_k: one component is tested without a keep.
AutoGate auto_gate(const MatView& x,
                   const std::optional<VecView>& weights,
                   double n_eff,
                   bool small_k);

// The diagnostic: X finite (non_finite_input), the weights prepared (invalid_weights,
// non_finite_input), then the gate with force false.
Result<SplitNbGateOutcome> run_split_nb_gate(const MatView& x,
                                             const std::optional<VecView>& weights);

}  // namespace vexlor::core
