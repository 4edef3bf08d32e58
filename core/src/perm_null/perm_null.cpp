// The permutation-null driver: checks, working data, the reference fit, and
// the permutations on the route the cost model picks.

#include "vexlor/core/perm_null.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fit/gram_fit_steps.hpp"
#include "fit/observations.hpp"
#include "perm_null/perm_summary.hpp"
#include "signal_test/route_choice.hpp"
#include "simd/kernels.hpp"
#include "vexlor/core/budget.hpp"
#include "vexlor/core/count_tables.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/gram.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/nipals.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Standard deviations at or below this share of the largest reference
// coefficient give no z value: the coefficient does not move under permutation
// beyond rounding. A share, so that X or y on another scale moves no z.
constexpr double kMinSdShare = 0x1p-26;

// Cost-model limits of the dual route, which holds an n x n Gram matrix.
constexpr std::uint64_t kDualMaxRows = 4000;
constexpr std::uint64_t kDualMaxK = 2;

struct ExplicitState {
  double x_norm = 0.0;
};
using RouteState = std::variant<ExplicitState, MultiKState, GramP>;

RouteState prepare_route(PermNullRoute route, const MatView& x) {
  switch (route) {
    case PermNullRoute::Dual:
      return multi_k_state_from_x(x, Par::Parallel);
    case PermNullRoute::Gram:
      return gram_p_new(x, Par::Parallel, /*sequential=*/true);
    case PermNullRoute::Explicit:
      break;
  }
  return ExplicitState{stable_norm(x)};
}

// Consecutive permutations fitted together: on the fast routes they share one
// pass over X (and one product with K per component). Every kernel works
// column by column, so a row has the same bits in any group.
constexpr std::uint64_t kPermGroup = 8;

// y[perm[i]], times s_i when the rows are scaled.
Vec permuted_response(const VecView& y, std::span<const std::uint64_t> perm,
                      const std::optional<VecView>& row_scale) {
  Vec out(static_cast<Eigen::Index>(perm.size()));
  for (std::size_t i = 0; i < perm.size(); ++i) {
    double v = y[static_cast<std::size_t>(perm[i])];
    if (row_scale) v = v * (*row_scale)[i];
    out[static_cast<Eigen::Index>(i)] = v;
  }
  return out;
}

// X'Y from X row by row (row-major, n x p): entry (j, c) is the running sum over the rows
// in order, so a column has the same bits beside any other columns, and the wide kernels
// serve all of a group's responses in one pass over X.
Mat cross_of_rows(const double* x_rows, std::size_t n, std::size_t p, const Mat& ys) {
  const std::size_t g = static_cast<std::size_t>(ys.cols());
  std::vector<double> b(n * g);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < g; ++c)
      b[i * g + c] = ys(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c));
  Mat out = Mat::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(g));
  if (p > 0 && g > 0)
    simd::kernels().multiply_add_cols(x_rows, p, p, n, b.data(), g, g, out.data(), p);
  return out;
}

// Bytes that one group of g permutations holds on its route, saturating: the g
// permutations and permuted responses (and the Gram route's responses row by row, or the
// dual route's k-component fits of each, about 4k + 2 vectors of n), one explicit refit
// at a time, and a few vectors of p per response.
std::uint64_t perm_group_bytes(PermNullRoute route, std::uint64_t n, std::uint64_t p,
                               std::uint64_t k, std::uint64_t g) {
  std::uint64_t per_response = 2;
  if (route == PermNullRoute::Gram) per_response = 3;
  if (route == PermNullRoute::Dual) per_response = sat_add(sat_mul(4, k), 4);
  const std::uint64_t vectors =
      sat_add(sat_mul(per_response, round_up8(n)), sat_mul(sat_add(k, 4), round_up8(p)));
  return sat_add(sat_mul(8, sat_mul(g, vectors)), refit_bytes(p, k, n));
}

void explicit_row(const MatView& x, const Vec& y_perm, std::uint64_t k, double x_norm,
                  std::span<double> row) {
  const NipalsFit fit =
      pls1_nipals_x(x, VecView::of(y_perm), k, std::nullopt, /*sequential=*/true, x_norm);
  std::copy(fit.coef.data(), fit.coef.data() + fit.coef.size(), row.begin());
}

// Fits a group of permuted responses on the route's state and writes each
// one's p coefficients into its row (rows back to back); what a fast route
// cannot settle is refitted explicitly.
void perm_null_fit_rows(const RouteState& state, const MatView& x, const double* x_rows,
                        const std::optional<VecView>& row_scale, const VecView& y,
                        std::span<const std::vector<std::uint64_t>> perms, std::uint64_t k,
                        std::span<double> rows) {
  const std::size_t p = x.cols;
  const auto row = [&](std::size_t g) { return rows.subspan(g * p, p); };
  if (const auto* dual = std::get_if<MultiKState>(&state)) {
    const std::vector<std::uint8_t> done = multi_k_perm_coefficients_batch(*dual, x, y, perms, k, rows);
    for (std::size_t g = 0; g < perms.size(); ++g)
      if (!done[g]) explicit_row(x, permuted_response(y, perms[g], row_scale), k, dual->x_norm, row(g));
    return;
  }
  Mat ys(static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(perms.size()));
  for (std::size_t g = 0; g < perms.size(); ++g)
    ys.col(static_cast<Eigen::Index>(g)) = permuted_response(y, perms[g], row_scale);
  if (const auto* gram = std::get_if<GramP>(&state)) {
    const Mat cross = cross_of_rows(x_rows, x.rows, p, ys);
    // The group's fits component by component, each component's products with G taken
    // together: matmul sums each entry as matvec does, so every fit keeps its bits.
    std::vector<detail::GramFitSteps> fits;
    fits.reserve(perms.size());
    for (std::size_t g = 0; g < perms.size(); ++g) {
      const auto gi = static_cast<Eigen::Index>(g);
      fits.emplace_back(*gram, cross.col(gi), stable_norm(VecView::of(Vec(ys.col(gi)))), k,
                        std::nullopt);
    }
    const auto pi = static_cast<Eigen::Index>(p);
    Mat directions(pi, static_cast<Eigen::Index>(perms.size()));
    std::vector<std::size_t> active;
    for (;;) {
      active.clear();
      for (std::size_t g = 0; g < perms.size(); ++g) {
        if (const Vec* r = fits[g].direction()) {
          directions.col(static_cast<Eigen::Index>(active.size())) = *r;
          active.push_back(g);
        }
      }
      if (active.empty()) break;
      const Mat products =
          matmul(MatView::of(gram->gram),
                 MatView::of(Mat(directions.leftCols(static_cast<Eigen::Index>(active.size())))),
                 Par::Sequential);
      for (std::size_t a = 0; a < active.size(); ++a)
        fits[active[a]].advance(products.col(static_cast<Eigen::Index>(a)));
    }
    for (std::size_t g = 0; g < perms.size(); ++g) {
      const Vec y_perm = ys.col(static_cast<Eigen::Index>(g));
      auto fit = fits[g].finish();
      if (fit) {
        std::copy(fit->coef.data(), fit->coef.data() + fit->coef.size(), row(g).begin());
      } else {
        explicit_row(x, y_perm, k, gram->x_norm, row(g));
      }
    }
    return;
  }
  const double x_norm = std::get<ExplicitState>(state).x_norm;
  for (std::size_t g = 0; g < perms.size(); ++g)
    explicit_row(x, ys.col(static_cast<Eigen::Index>(g)), k, x_norm, row(g));
}

}  // namespace

namespace detail {

PermSummary summarise_perm_table(const Mat& table, const Vec& beta_ref) {
  const auto p = static_cast<std::size_t>(table.rows());
  const auto n_perm = static_cast<std::size_t>(table.cols());
  const auto pi = static_cast<Eigen::Index>(p);
  // Permutation order per coefficient, from -0.0; not to be reassociated.
  Vec sum = Vec::Constant(pi, -0.0), ss = Vec::Constant(pi, -0.0);
  std::vector<std::uint64_t> count(p, 0);
  for (std::size_t b = 0; b < n_perm; ++b) {
    const double* row = table.col(static_cast<Eigen::Index>(b)).data();
    for (std::size_t j = 0; j < p; ++j)
      if (std::isfinite(row[j])) {
        sum[static_cast<Eigen::Index>(j)] = sum[static_cast<Eigen::Index>(j)] + row[j];
        ++count[j];
      }
  }
  PermSummary out;
  out.mean.resize(pi);
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    out.mean[jj] = count[j] == 0 ? 0.0 : sum[jj] / static_cast<double>(count[j]);
  }
  for (std::size_t b = 0; b < n_perm; ++b) {
    const double* row = table.col(static_cast<Eigen::Index>(b)).data();
    for (std::size_t j = 0; j < p; ++j)
      if (std::isfinite(row[j])) {
        const auto jj = static_cast<Eigen::Index>(j);
        const double d = row[j] - out.mean[jj];
        ss[jj] = ss[jj] + d * d;
      }
  }
  double largest = 0.0;
  for (Eigen::Index j = 0; j < beta_ref.size(); ++j)
    largest = std::max(largest, std::abs(beta_ref[j]));
  const double min_sd = kMinSdShare * largest;
  out.sd.resize(pi);
  out.z.resize(pi);
  for (std::size_t j = 0; j < p; ++j) {
    const auto jj = static_cast<Eigen::Index>(j);
    const double sd = count[j] > 1 ? std::sqrt(ss[jj] / static_cast<double>(count[j] - 1)) : 0.0;
    out.sd[jj] = sd;
    out.z[jj] = sd > min_sd ? beta_ref[jj] / sd : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

}  // namespace detail

PermNullRoute choose_perm_null_route(std::uint64_t n, std::uint64_t p, std::uint64_t n_perm,
                                     std::uint64_t k, bool weighted) {
  const double nf = static_cast<double>(n), pf = static_cast<double>(p);
  const double hs = static_cast<double>(sat_mul(n_perm, k));
  if (!weighted && n <= kDualMaxRows && k <= kDualMaxK && k < n && hs * pf > (pf + hs) * nf)
    return PermNullRoute::Dual;
  // The refits of the n_perm permuted responses on all n rows.
  return detail::gram_refits_pay(n, p, n_perm, k, std::nullopt) ? PermNullRoute::Gram
                                                                : PermNullRoute::Explicit;
}

PermNullOutcome perm_null_statistics(PermNullRoute route, const MatView& x, const VecView& y,
                                     std::uint64_t k, const std::optional<VecView>& row_scale,
                                     Vec beta_ref, double n_eff, std::uint64_t n_perm,
                                     bool return_perm_matrix, std::uint64_t seed,
                                     ChaCha8Stream& stream) {
  const std::size_t n = x.rows, p = x.cols;
  constexpr std::uint64_t kMaxEntries =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
  if (sat_mul(n_perm, p) > kMaxEntries)
    panic("the permutation table of " + format_count(n_perm) + " x " + format_count(p) +
          " coefficients exceeds the address space");

  const RouteState state = prepare_route(route, x);
  // The Gram route's products X'Y read X row by row.
  std::vector<double> x_rows;
  if (route == PermNullRoute::Gram) {
    x_rows.resize(n * p);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < p; ++j) x_rows[i * p + j] = x(i, j);
  }
  const std::vector<std::uint64_t> seeds = draw_sub_seeds(stream, n_perm);
  // Rows of weight 0 (row scale 0) take no part: responses are permuted among the others.
  const auto observed = detail::positive_weight_rows(row_scale);
  // Column b is row b of the n_perm x p table: its p coefficients are contiguous.
  Mat table(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(n_perm));

  const std::uint64_t groups = n_perm / kPermGroup + (n_perm % kPermGroup != 0 ? 1 : 0);
  // The groups in batches that the memory budget holds, each an ordered parallel loop; a
  // group writes only its own rows of the table.
  const std::uint64_t batch = batch_size_beside(
      groups, perm_group_bytes(route, n, p, k, std::min(kPermGroup, n_perm)), 0,
      available_threads());
  for (std::uint64_t g0 = 0; g0 < groups; g0 += batch) {
    if (g0 > 0) detail::release_batch_memory();
    parallel_for_ranges(
        IndexRange<std::uint64_t>(g0, std::min(groups, g0 + batch)),
        [&](const IndexRange<std::uint64_t>& range) {
          for (std::uint64_t grp = range.begin(); grp != range.end(); ++grp) {
            const std::uint64_t b0 = grp * kPermGroup;
            const std::uint64_t b1 = std::min(b0 + kPermGroup, n_perm);
            // Permutation b from its own stream, whatever group it is in.
            std::vector<std::vector<std::uint64_t>> perms;
            for (std::uint64_t b = b0; b < b1; ++b) {
              ChaCha8Stream own = stream_from_u64(seeds[b]);
              std::vector<std::uint64_t> perm = random_permutation(n, own);
              if (observed) perm = permute_observed_rows(perm, *observed);
              perms.push_back(std::move(perm));
            }
            std::span<double> rows(table.col(static_cast<Eigen::Index>(b0)).data(),
                                   static_cast<std::size_t>(b1 - b0) * p);
            perm_null_fit_rows(state, x, x_rows.data(), row_scale, y, perms, k, rows);
          }
        });
  }

  detail::PermSummary summary = detail::summarise_perm_table(table, beta_ref);
  PermNullOutcome out;
  out.beta_perm_mean = std::move(summary.mean);
  out.beta_perm_sd = std::move(summary.sd);
  out.beta_perm_z = std::move(summary.z);
  out.beta_ref = std::move(beta_ref);
  if (return_perm_matrix) out.perm_table = std::move(table);
  out.n_perm = n_perm;
  out.k = k;
  out.seed = seed;
  out.n_eff = n_eff;
  return out;
}

Status check_perm_null_counts(std::uint64_t n_perm, std::uint64_t k) {
  if (n_perm < kMinPermNullPerms)
    return fail(CoreError::InvalidArgument{
        fill_template("n_perm must be \u2265 {}, got {}",
                      {format_count(kMinPermNullPerms), format_count(n_perm)})});
  if (k == 0) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  return {};
}

Status check_perm_null_tables(std::uint64_t n_perm, std::uint64_t p) {
  const std::uint64_t per_perm = sat_add(sizeof(std::uint64_t), sat_mul(sizeof(double), p));
  const CountTables counts[] = {{"n_perm", n_perm, sat_mul(n_perm, per_perm)}};
  return check_count_tables(counts);
}

Result<PermNullOutcome> run_pls1_perm_null(const MatView& x, const VecView& y, std::uint64_t k,
                                           const std::optional<VecView>& weights,
                                           const PermNullOpts& opts,
                                           std::optional<std::uint64_t> seed) {
  const std::size_t n = x.rows, p = x.cols;
  if (auto st = check_perm_null_counts(opts.n_perm, k); !st) return fail(st.error());
  if (y.len != n) return fail(CoreError::DimensionMismatch{n, p, y.len});
  if (p < k) return fail(CoreError::KExceedsMax{k, p});
  if (auto st = find_non_finite(x); !st) return fail(st.error());
  if (auto st = find_non_finite(y); !st) return fail(st.error());
  auto prepared = check_weights_for_k(weights, n, k);
  if (!prepared) return fail(std::move(prepared.error()));
  const std::optional<VecView> w = view_of(prepared->weights);
  if (auto st = check_perm_null_tables(opts.n_perm, p); !st) return fail(st.error());

  // Working data: owned unless X is pre-standardised and already column-major.
  std::optional<Mat> x_own;
  Vec y_work;
  if (!opts.pre_standardized) {
    x_own = std::move(standardize_weighted(x, w).xs);
    y_work = std::move(standardize1_weighted(y, w).ys);
  } else {
    x_own = to_col_major(x);
    y_work = as_map(y);
  }
  MatView x_work = x_own ? MatView::of(*x_own) : x;

  const FitOpts ref_opts{
      .keep = std::nullopt, .pre_standardized = true, .strict = false, .sequential = false};
  auto model = pls1_fit_model(x_work, VecView::of(y_work), k, w, ref_opts);
  if (!model) return fail(std::move(model.error()));
  Vec beta_ref = model->beta.head(static_cast<Eigen::Index>(p));

  std::optional<Vec> row_scale;
  std::optional<Mat> x_scaled;
  if (w) {
    row_scale = fit_row_scale(*w);
    x_scaled.emplace(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    for (std::size_t j = 0; j < p; ++j)
      for (std::size_t i = 0; i < n; ++i)
        (*x_scaled)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
            (*row_scale)[static_cast<Eigen::Index>(i)] * x_work(i, j);
    x_own.reset();  // the unscaled copy is no longer read
    x_work = MatView::of(*x_scaled);
  }

  auto master = master_stream(seed);
  if (!master) return fail(std::move(master.error()));
  const PermNullRoute route = choose_perm_null_route(n, p, opts.n_perm, k, w.has_value());
  return perm_null_statistics(route, x_work, VecView::of(y_work), k, view_of(row_scale),
                              std::move(beta_ref), prepared->n_eff, opts.n_perm,
                              opts.return_perm_matrix, master->seed, master->stream);
}

}  // namespace vexlor::core
