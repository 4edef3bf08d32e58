#pragma once
// The pieces every split test shares: the training size of a random split, the splits
// themselves, the Fisher z, the corrected split t-test and rho_hat over per-split holdout
// correlations, the permutation p-value, and the rules that size and schedule split work.
//
// Contract: make_splits touches the master stream only for its n_splits sub-seeds, on the
// calling thread, before any split is drawn; split i then depends on sub-seed i alone, so
// the splits never depend on the thread count. The statistics are pure and sum in index
// order. Byte estimates saturate at 2^64 - 1.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/rng.hpp"

namespace vexlor::core {

// m = min(max(floor(n / 2), k + 2), n - 3), with n - 3 counted as 0 when n < 3.
std::uint64_t split_train_size(std::uint64_t n, std::uint64_t k);

// 0.5 log1p(2c / (1 - c)) with c = r clamped to [-0.9999, 0.9999]; NaN stays NaN.
double fisher_z(double r);

// invalid_argument "n={} too small for k={} under split methods (need n ≥ k+5)".
CoreError split_too_small_error(std::uint64_t n, std::uint64_t k);

// split_too_small_error when n < k + 5: too few rows to split.
Status check_split_rows(std::uint64_t n, std::uint64_t k);

// n_splits random splits of n rows into split_train_size(n, k) training rows and the rest.
// Fails, before drawing anything, as check_split_rows.
Result<std::vector<RowSplit>> make_splits(std::uint64_t n,
                                          std::uint64_t k,
                                          std::uint64_t n_splits,
                                          ChaCha8Stream& master);

// The bytes make_splits holds for n_splits splits of n rows, saturating: per split its
// sub-seed, its slot in the ordered collect and its n row indices.
std::uint64_t drawn_splits_bytes(std::uint64_t n_splits, std::uint64_t n);

// splits[i]; an index beyond the list panics.
const RowSplit& split_at(std::span<const RowSplit> splits, std::uint64_t i);

// 1 - s^2 (m_test - 3) clamped to [0, 1], s^2 the sample variance of the Fisher z values;
// none when m_test < 4; NaN (not clamped) for a single correlation or NaN input.
std::optional<double> estimate_rho_hat(std::span<const double> correlations, std::uint64_t m_test);

struct CorrectedTTest {
  double pvalue = 0.0;  // upper tail of Student's t with df degrees of freedom
  double rho = 0.0;     // tanh of the mean Fisher z
  double t = 0.0;
  double df = 0.0;  // J - 1
};

// The split t-test with the n_test / n_train variance correction; never fails (J < 2 gives
// a NaN p-value).
CorrectedTTest corrected_split_t_test(std::span<const double> correlations,
                                      std::uint64_t n_train,
                                      std::uint64_t n_test);

// n_splits >= 2, then (when uses_perm) n_perm >= 1, each else invalid_argument.
Status check_split_test_counts(bool uses_perm, std::uint64_t n_perm, std::uint64_t n_splits);

// The element-wise mean of the vectors (each at most len long, else Panic); NaN entries when
// there is none.
Vec mean_of_vectors(std::uint64_t len, std::span<const Vec> vectors);

// The largest over the splits of 8 p ceil8(|first|) + 8 p ceil8(|rest|); 0 for no split.
std::uint64_t split_rows_bytes(std::span<const RowSplit> splits, std::uint64_t p);

// (1 + #{b >= 1 : stats[b] >= stats[0], or stats[b] not finite}) / (n_perm + 1) with
// n_perm = stats.size() - 1 (at least 1). A non-finite observed stats[0] gives 1: every
// permuted statistic counts as at least as extreme as a failed observed one.
double permutation_pvalue(std::span<const double> stats);

// The power of two D = 2^(1023 - e) that brings max |y_i| (NaN ignored) into [1, 2); e is
// the biased exponent of the maximum, 1 for zero or subnormal, at most 2045.
double response_prescale(const VecView& y);

// Width of the column batches inside one split of the split_exact routes: the thread count
// (available_threads) when m p k (saturating) exceeds 999,999, else every column at once. The
// columns then run through map_in_batches with that width (at most 1: one after another).
std::uint64_t split_column_width(std::uint64_t m,
                                 std::uint64_t p,
                                 std::uint64_t k,
                                 std::uint64_t n_columns,
                                 std::uint64_t threads);

}  // namespace vexlor::core
