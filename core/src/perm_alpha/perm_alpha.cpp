// pls1_perm_alpha: the Gram-matrix checks, then one multi-k fit with k = 1
// per response column.

#include "vexlor/core/perm_alpha.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "vexlor/core/budget.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/multi_k.hpp"
#include "vexlor/core/parallel.hpp"
#include "vexlor/core/resample.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::core {
namespace {

// Machine epsilon of double, 2^-52; every rounding allowance in check_gram is a multiple of it.
constexpr double kEps = 0x1p-52;

CoreError invalid_input(std::string message) { return CoreError::InvalidInput{std::move(message)}; }

std::string num(double v) { return format_shortest(v); }
std::string count(std::uint64_t v) { return format_count(v); }

// The checks that gram is, up to rounding, X X' of n rows of p centred
// columns with sums of squares at most n each. Each loop runs in the stated
// order: the first offending entry is the one reported.
Status check_gram(const MatView& g, double p) {
  // Callers have already checked that gram is square, so n is both dimensions.
  const std::size_t n = g.rows;
  const double nf = static_cast<double>(n);
  Vec s(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double d = g(i, i);
    // A negative diagonal fails here, before any square root is taken, so every later s[i] is a
    // real norm.
    if (d < 0.0)
      return fail(invalid_input(fill_template(
          "gram[{}, {}] = {} is negative; the diagonal of a Gram matrix is a sum of squares",
          {count(i), count(i), num(d)})));
    s[static_cast<Eigen::Index>(i)] = std::sqrt(d);
  }
  const auto si = [&](std::size_t i) { return s[static_cast<Eigen::Index>(i)]; };
  // Relative tolerance that grows with the feature count; for example, p = 3 gives 8 * 4 * 2^-52 =
  // 2^-47.
  const double tol = (8.0 * (p + 1.0)) * kEps;

  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double diff = std::abs(g(j, i) - g(i, j));
      // The allowed asymmetry scales with the two diagonal norms, so two zero diagonal entries
      // allow no difference at all.
      const double bound = (si(j) * tol) * si(i);
      if (diff > bound)
        return fail(invalid_input(fill_template(
            "gram is not symmetric: gram[{}, {}] and gram[{}, {}] differ by {}, more than the "
            "rounding of a Gram matrix allows ({})",
            {count(j), count(i), count(i), count(j), num(diff), num(bound)})));
    }

  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double a = std::abs(g(j, i));
      // Cauchy–Schwarz, |g_ij| <= sqrt(g_ii g_jj), relaxed by (1 + tol). Only the lower triangle
      // is read here; the upper triangle already matches it within the symmetry bound.
      const double bound = ((1.0 + tol) * si(j)) * si(i);
      // A bound that overflows to infinity is rejected as well, because it could not bound
      // anything.
      if (a > bound || !std::isfinite(bound))
        return fail(invalid_input(fill_template(
            "|gram[{}, {}]| = {} exceeds sqrt(gram[{}, {}] * gram[{}, {}]) = {} by more than the "
            "rounding of a Gram matrix allows (bound {}): gram is not the Gram matrix of real "
            "columns",
            {count(j), count(i), num(a), count(j), count(j), count(i), count(i),
             num(si(i) * si(j)), num(bound)})));
    }

  const double tr = trace(n, g);
  const double np = nf * p;
  // The trace is the sum of squares of all p columns, each at most n, so it is at most n * p plus
  // rounding. For example, n = 10 and p = 2 allow 20 * (1 + 4 * 2^-52 * 28).
  if (tr > ((1.0 + (4.0 * kEps) * (2.0 * nf + p + 6.0)) * nf) * p)
    return fail(invalid_input(fill_template(
        "trace(gram) = {} exceeds n * n_features = {} by more than rounding: the columns summed "
        "into gram have sums of squares above n, or n_features is smaller than the number of "
        "columns summed into gram",
        {num(tr), num(np)})));

  // Allowance for a row sum of a centred Gram matrix, which is exactly zero. It grows with sqrt(p)
  // and n, and is multiplied below by the row's own norm.
  const double R = (((std::sqrt(p) * nf) * (1e6 * nf + 2.0 * nf + p + 2.0)) * 4.0) * kEps;
  for (std::size_t i = 0; i < n; ++i) {
    // Index order from -0.0; not to be reassociated.
    double sum = -0.0;
    // Summed in index order, so the result does not depend on how the loop is vectorised.
    for (std::size_t j = 0; j < n; ++j) sum = sum + g(i, j);
    const double bound = si(i) * R;
    if (std::abs(sum) > bound)
      return fail(invalid_input(fill_template(
          "row {} of gram sums to {}, more than rounding allows ({}): gram must be the Gram "
          "matrix of centred columns",
          {count(i), num(sum), num(bound)})));
  }
  return {};
}

// Column-major scan that stops at the first nonzero; -0.0 compares equal to 0.0 and so counts as
// zero.
bool all_zero(const MatView& g) {
  for (std::size_t j = 0; j < g.cols; ++j)
    for (std::size_t i = 0; i < g.rows; ++i)
      if (g(i, j) != 0.0) return false;
  return true;
}

// One column's result: alpha has n entries, and k_used is the number of components the fit
// actually used (0 for a zero fit).
struct ColumnFit {
  Vec alpha;
  std::uint64_t k_used = 0;
};

// Column j standardised and fitted alone; nothing when the fit is unresolved.
std::optional<ColumnFit> perm_alpha_column_fit(const MultiKState& state, const MatView& y,
                                               std::size_t j, std::uint64_t k) {
  // A column index out of range is a programming error, so it panics rather than returning an
  // error.
  if (j >= y.cols) panic("perm_alpha_column_fit: column " + std::to_string(j) + " of " + std::to_string(y.cols));
  // Strided view of column j of y; nothing is copied.
  const VecView column{y.data + static_cast<std::ptrdiff_t>(j) * y.col_stride, y.rows, y.row_stride};
  // Each response column is standardised on its own, without weights.
  const Vec ys = standardize1_weighted(column, std::nullopt).ys;
  MultiKFit fit = multi_k_fit_one(MultiKProblem::of(state), VecView::of(ys), k);
  switch (fit.kind) {
    case MultiKFit::Kind::Ok:
      return ColumnFit{std::move(fit.alpha), fit.k};
    case MultiKFit::Kind::Zero:
      // A zero fit is resolved, with all-zero coefficients and k_used = 0.
      return ColumnFit{Vec::Zero(static_cast<Eigen::Index>(y.rows)), 0};
    case MultiKFit::Kind::Unresolved:
      break;
  }
  // Only an unresolved fit reaches here; the caller then fills the column with NaN.
  return std::nullopt;
}

}  // namespace

// k is checked before n_features, so when both are invalid the k error is the one reported.
Status check_perm_alpha_counts(std::uint64_t k, std::uint64_t n_features) {
  if (k == 0) return fail(CoreError::InvalidArgument{"k must be >= 1"});
  if (k > 1)
    return fail(CoreError::InvalidArgument{
        fill_template("pls1_perm_alpha supports k = 1 only, got k = {}", {count(k)})});
  if (n_features == 0) return fail(CoreError::InvalidArgument{"n_features must be >= 1"});
  if (n_features > kMaxPermAlphaFeatures)
    return fail(CoreError::InvalidArgument{fill_template(
        "n_features must be <= {}, got {}", {count(kMaxPermAlphaFeatures), count(n_features)})});
  return {};
}

Status check_perm_alpha_rows(std::uint64_t n) {
  // With one row or none, no component can be fitted, so this is reported as k = 1 exceeding a
  // maximum of 0.
  if (n <= 1) return fail(CoreError::KExceedsMax{1, 0});
  return {};
}

Result<PermAlphaOutcome> run_pls1_perm_alpha(const MatView& gram, const MatView& y,
                                             std::uint64_t k, std::uint64_t n_features) {
  // The order of the checks below decides which error a caller sees: counts, shapes, row count,
  // non-finite values, then the Gram checks.
  if (auto st = check_perm_alpha_counts(k, n_features); !st) return fail(st.error());
  const std::size_t n = gram.rows, m = y.cols;
  if (gram.cols != n)
    return fail(CoreError::ShapeMismatch{
        fill_template("gram must be square, got {} x {}", {count(n), count(gram.cols)})});
  if (y.rows != n)
    return fail(CoreError::ShapeMismatch{
        fill_template("Y has {} rows, gram is {} x {}", {count(y.rows), count(n), count(n)})});
  if (auto st = check_perm_alpha_rows(n); !st) return fail(st.error());
  if (auto st = find_non_finite(gram); !st) return fail(st.error());
  if (auto st = find_non_finite(y); !st) return fail(st.error());
  if (auto st = check_gram(gram, static_cast<double>(n_features)); !st) return fail(st.error());

  PermAlphaOutcome out;
  out.k = k;
  out.n_features = n_features;
  out.alpha = Mat::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
  out.k_used.assign(m, 0);
  // An all-zero gram (possible only when every column of X is zero) resolves every column to zero
  // coefficients without building the fitting state.
  if (all_zero(gram)) {
    out.resolved.assign(m, 1);
    return out;
  }
  // Resolution flags start at 0 and are set to 1 only by a successful column fit.
  out.resolved.assign(m, 0);
  const MultiKState state = multi_k_state_from_gram(gram, n_features);
  // A column's fit holds its standardised response, its dual coefficients and, per
  // component, two n x k matrices and two stored vectors of n.
  const std::uint64_t column_bytes =
      sat_mul(8, sat_mul(sat_add(sat_mul(4, k), 4), round_up8(n)));
  // Number of columns fitted per batch, chosen so the batch fits the memory budget with the
  // available threads.
  const std::size_t batch = batch_size_beside(m, column_bytes, 0, available_threads());
  for (std::size_t j0 = 0; j0 < m; j0 += batch) {
    // Memory is released between batches but not before the first one.
    if (j0 > 0) detail::release_batch_memory();
    parallel_for_ranges(IndexRange<std::size_t>(j0, std::min(m, j0 + batch)),
                        [&](const IndexRange<std::size_t>& range) {
                          // Each column index belongs to exactly one range, so every iteration
                          // writes only its own alpha column, k_used entry and resolved entry.
                          for (std::size_t j = range.begin(); j != range.end(); ++j) {
                            auto fit = perm_alpha_column_fit(state, y, j, k);
                            auto col = out.alpha.col(static_cast<Eigen::Index>(j));
                            if (!fit) {
                              // An unresolved column becomes all NaN, and its k_used and resolved
                              // entries keep their initial 0.
                              col.setConstant(std::numeric_limits<double>::quiet_NaN());
                              continue;
                            }
                            if (fit->alpha.size() != static_cast<Eigen::Index>(n))
                              panic("perm_alpha: a column's alpha has the wrong length");
                            col = fit->alpha;
                            out.k_used[j] = fit->k_used;
                            out.resolved[j] = 1;
                          }
                        });
  }
  return out;
}

}  // namespace vexlor::core
