#pragma once
// The score form's top eigenvalue on near-perfect fits, without cancellation.
//
// In the weighted metric (every vector below carries the rows' √w, the identity without
// weights) let Zc = D^½ Xs, its columns centred on the weighted means, and v = D^½ ys. The
// form is C = D^½ M D^½ with M = Zc Zc' - τ (I - √w√w'/Σw); without weights C = M, whose
// eigenvalues are μ_j - τ (μ_j those of the cross-product K of Zc's smaller side) and -τ.
// As the fit nears perfection, τ meets μ1 and the top eigenvalue μ1 - τ is the difference
// of two rounded numbers, noise: p was 0 where the exact tail was 2.6e-26, and 1 on
// balanced factorials, whose top singular value several columns share. Here it comes
// instead from the part s of v off a top vector q of K, with no difference of large
// numbers: for any unit q (orthogonal to √w) and α = q'v,
//
//   (μ1 - τ) v'v = μ̂ ||s||² - ||Zc's||² - 2α (Zc'q)'(Zc's) + (μ1 - μ̂) ||s||² + α² D,
//
// μ̂ the computed μ1 and D = μ1 - ||Zc'q||² >= 0 what q misses of the top. Both last terms
// are small whatever the design: the first is μ̂'s rounding times the small share ||s||²,
// the second vanishes on an exact eigenvector, and inverse iteration keeps it at rounding
// however closely other eigenvalues tie with the top (on a tie any vector of the top's
// space is exact). The other eigenvalues of a tied top are μ_j - τ = (μ_j - μ1) + (μ1 - τ),
// each within the rounding of the computed μ's (none on an exactly representable
// orthogonal design, whose cross-product is formed exactly).
//
// With weights, C's top eigenvalue is that of the pencil (M, D⁻¹) near 0, whose null space
// holds √w beside q: to first order (μ1 - τ) / (a - b²/m) (a = q'D⁻¹q, b = q'D⁻¹√w,
// m = √w'D⁻¹√w), and the second and third orders come from M's inverse off that space,
// explicit in the same decomposition. The expansion runs in the top eigenvalue over the
// nearest other ones, about τ times the smallest weight; where that ratio is not small
// (n_eff near 2) the plain spectrum serves, as it does where the fit is not near perfect.

#include <optional>
#include <vector>

#include "vexlor/core/matrix.hpp"

namespace vexlor::core::detail {

// The unweighted-metric inputs: zc (n x p) and v as above (v need not be centred: only its
// part off √w counts), their weights (absent: all 1) and sum sw, and τ in zc's units.
// `tau_offset`: ρ - τ, where ρ = ||Zc'v||² / ||v_c||² (v_c = v centred) is the ratio the
// data give and τ the route's (the same for standardised data; pre-standardised data carry
// their own scale into τ).
struct NearTopInput {
  const Mat* zc = nullptr;
  Vec v;
  std::optional<VecView> weights;
  double sw = 0.0;
  double tau = 0.0;
  double tau_offset = 0.0;
};

// Whether τ lies within the near-top share of the largest eigenvalue that two cheap lower
// bounds give (the columns' norms, col_top, and one power step from u = Zc'v): only then
// does the route pay for a decomposition.
bool near_top_candidate(const Mat& zc, const Vec& u, double tau, double col_top);

// τ within this share of μ1: the top eigenvalue comes from the residual.
inline constexpr double kNearTop = 0x1p-12;

// The gap μ1 - τ and what it rests on. `k` is the cross-product of Zc's smaller side
// (Zc'Zc when p < n, else Zc Zc') and `mu` its ascending eigenvalues as the route computed
// them. nullopt where τ is not near the top or the design leaves nothing to take.
struct TopGap {
  double lambda = 0.0;     // μ1 - τ
  double noise = 0.0;      // a bound on its error
  double tie_noise = 0.0;  // a bound on the error of each μ̂_j - μ̂1 (the other eigenvalues)
  double mu1 = 0.0, mu2 = 0.0;  // the two largest μ̂
  Vec q;                   // the top vector, n entries, unit, orthogonal to √w
  Vec x;                   // K's top eigenvector (p entries where K = Zc'Zc)
};
std::optional<TopGap> top_gap(const NearTopInput& in, const Mat& k, const Vec& mu);

// The weighted form's top eigenvalue and a bound on its error, or nullopt where the
// expansion does not hold (the plain spectrum serves).
struct WeightedTop {
  double lambda = 0.0, noise = 0.0;
};
std::optional<WeightedTop> weighted_top(const NearTopInput& in, const Mat& k, const TopGap& gap);

// How many of K's eigenvalues tie with the top, to the rounding of the computed ones
// (balanced designs: every column of a 2^k factorial, p - 1 of them with one run dropped).
// The tie is taken as exact: each of its eigenvalues less τ is the gap μ1 - τ, within
// 3 tie_noise of the truth where the tie is not exact.
Eigen::Index top_cluster(const Vec& mu, const TopGap& gap);

// A tied top with weights: the form then has one eigenvalue near 0 for each tied one, and
// the pencil (M, D⁻¹) is reduced to the tie's whole space Q and √w instead of q alone: the
// eigenvalues of (Λ, S(ν)), Λ = (λ1 + raise) I M's eigenvalues on Q and S the Schur
// complement onto Q of N'D⁻¹N and its corrections in ν, to the third order or, where the
// weights span widely, solved as it stands (up to 128 rows of positive weight). Λ being a
// multiple of the identity, the small pencil loses no digits. `noise`: a bound on each
// value's error beyond Λ's.
struct ClusterTop {
  std::vector<double> values;
  double noise = 0.0;
};
std::optional<ClusterTop> weighted_cluster_top(const NearTopInput& in, const Mat& k,
                                               const Vec& mu, const TopGap& gap,
                                               Eigen::Index size, double raise);

}  // namespace vexlor::core::detail
