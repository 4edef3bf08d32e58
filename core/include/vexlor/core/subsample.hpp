#pragma once
// Subsamples of rows, PLS1 refits on row subsets, and the m-out-of-n subsample confidence
// intervals of a PLS1 fit (coefficients, leverages, holdout correlation).
//
// X is read through its view (row-major, column-major or strided) and never written; y and
// the weights likewise. Every random number of subsample_ci comes from the stream passed in
// (exactly n_boot next_u64 draws), so the output depends on that stream alone, not on the
// thread count or the memory budget.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/stats.hpp"

namespace vexlor::core {

// The in-sample subsample (first, m rows) and its holdout (rest); the same RowSplit that
// random_split gives for the same stream state. m > n panics.
RowSplit draw_subsample(std::uint64_t n, std::uint64_t m, ChaCha8Stream& stream);

// A PLS1 refit on a subset of rows. beta is on the subset's standardised scale; the
// coefficient on the caller's scale is beta[j] * y_scale / x_scale[j].
struct SubsetRefit {
  Mat W;        // p x k weight vectors (a successful refit has exactly k)
  Vec beta;     // p coefficients on the standardised scale
  Vec x_mean;   // subset's weighted column means (zeros when pre-standardised)
  Vec x_scale;  // subset's weighted column scales (ones when pre-standardised)
  double y_scale = 1.0;
};

// Refits k components on the rows listed in `rows` (in that order; duplicates count as
// rows). The subset is standardised with its own weighted means and scales unless
// pre_standardized, then fitted strict and pre-standardised, so a refit either has k
// components or fails. Weights (one per row of X) are taken at the listed rows and
// rescaled to mean 1 over the subset. Errors of the weight preparation and of the fit are
// returned unchanged (e.g. invalid_weights "all_zero" / "insufficient_effective_n",
// invalid_input for a truncated fit). A row index beyond X or y panics.
Result<SubsetRefit> refit_on_rows(const MatView& x,
                                  const VecView& y,
                                  std::span<const std::uint64_t> rows,
                                  std::uint64_t k,
                                  bool pre_standardized,
                                  const std::optional<VecView>& weights);

// The same refit returning W alone (same steps, same W).
Result<Mat> refit_w_on_rows(const MatView& x,
                            const VecView& y,
                            std::span<const std::uint64_t> rows,
                            std::uint64_t k,
                            bool pre_standardized,
                            const std::optional<VecView>& weights);

struct SubsampleCiOpts {
  std::uint64_t n_boot = 1000;     // replicates
  double m_rate = 0.7;             // m = ceil(n^m_rate)
  double level = 0.95;             // confidence level of every interval
  double max_failure_rate = 0.01;  // tolerated share without a usable holdout correlation
  double max_skip_rate = 0.01;     // tolerated share of skipped replicates
  bool pre_standardized = false;   // handed to every refit; not checked
};

// invalid_argument for the first option out of range, in this order: 0.5 < m_rate < 0.95,
// 0.5 <= level <= 0.99, n_boot >= 100, max_failure_rate and max_skip_rate in [0, 1]. NaN
// fails every test.
Status check_ci_options(const SubsampleCiOpts& opts);

// ceil(n^m_rate) as a count: 2^64 and above give 2^64 - 1, NaN, zero and negative values 0.
std::uint64_t subsample_size(std::uint64_t n, double m_rate);

// m = subsample_size(n, m_rate). invalid_argument when m >= n (no holdout) or m < k + 2.
Result<std::uint64_t> resolve_subsample_m(std::uint64_t n, std::uint64_t k, double m_rate);

// One successful replicate: hat values of the rows of W of the refit on n rows drawn with
// replacement, coefficients of the in-sample refit on the data's scale, and the holdout
// correlation of its predictions (NaN when undefined).
struct SubsampleReplicate {
  Vec leverages;
  Vec beta;
  double holdout_corr = 0.0;
};
// A refit failed with invalid_weights "insufficient_effective_n".
struct ReplicateSkipped {};
// A refit failed with any other error.
struct ReplicateFailed {};
using ReplicateOutcome = std::variant<SubsampleReplicate, ReplicateSkipped, ReplicateFailed>;

// The read-only inputs every replicate shares.
struct SubsampleInputs {
  MatView x;
  VecView y;
  std::uint64_t k = 0;
  std::uint64_t m = 0;
  bool pre_standardized = false;
  std::optional<VecView> weights;
};

// Replicate i: its own stream from seeds[i] (i beyond seeds panics), a subsample of m rows
// with its holdout, then n rows drawn with replacement from the same stream; refits on
// both (a failure of the first ends the replicate).
ReplicateOutcome subsample_replicate(const SubsampleInputs& in,
                                     std::uint64_t i,
                                     std::span<const std::uint64_t> seeds);

// Working-memory estimate of one replicate (saturating): its two row blocks of X, the
// subsample's and the bootstrap's row lists, and the fits' vectors and model parts:
// 16 (round_up8(n) p) + 16 round_up8(n) + refit_bytes(p, k, n).
std::uint64_t subsample_replicate_bytes(std::uint64_t n, std::uint64_t p, std::uint64_t k);

struct SubsampleCiOutput {
  std::uint64_t n_boot = 0;
  std::uint64_t m = 0;
  double m_rate = 0.0;
  double level = 0.0;
  Vec beta_sign_z;         // |beta_sign_z_signed|
  Vec beta_sign_z_signed;  // coefficient / its standard error
  Vec leverage_ci_lower;   // within [0, 1]
  Vec leverage_ci_upper;   // within [0, 1]
  Vec leverage_se;
  Vec beta_ci_lower;
  Vec beta_ci_upper;
  Vec beta_se;
  IntervalSummary holdout_corr;
  std::uint64_t n_boot_finite = 0;               // successful replicates
  std::uint64_t n_boot_finite_holdout_corr = 0;  // ... whose holdout correlation is not NaN
};

// The subsample confidence intervals of a PLS1 fit of k components on X (n x p) and y.
// beta_obs: the full-data fit's beta (p entries); leverage_obs: leverages of its W (p
// entries); fewer entries panic. Errors: the option checks, the two m checks,
// resampling_degenerate when the skip rate exceeds max_skip_rate, and
// resample_failure_rate_exceeded when the share of replicates without a usable holdout
// correlation exceeds max_failure_rate. The stream advances by exactly n_boot next_u64 draws
// once the checks pass.
Result<SubsampleCiOutput> subsample_ci(const MatView& x,
                                       const VecView& y,
                                       std::uint64_t k,
                                       const VecView& beta_obs,
                                       const VecView& leverage_obs,
                                       const SubsampleCiOpts& opts,
                                       const std::optional<VecView>& weights,
                                       ChaCha8Stream& stream);

}  // namespace vexlor::core
