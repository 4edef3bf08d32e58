// The sequential component tests: resolve the method once, then per component
// deflate, draw its seed and run a one-component confirmatory test.

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "sequential/stop_rule.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/fit.hpp"
#include "vexlor/core/linalg.hpp"
#include "vexlor/core/moments.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/sequential.hpp"
#include "vexlor/core/standardize.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::core {
namespace {

// Each component's test runs without intervals; this only fills the option.
constexpr double kMaxSkipRate = 0.01;

// The arguments of each component's confirmatory test before the gates speak.
TestMethodArgs requested_args(const SequentialTestSpec& spec) {
  TestMethodArgs args;
  args.n_perm = spec.n_perm;
  args.n_splits = spec.n_splits;
  args.n_folds = kSequentialRawPermFolds;
  switch (spec.method) {
    case SequentialMethod::RawPerm:
      args.method = TestMethod::RawPerm;
      break;
    case SequentialMethod::SplitNb:
      args.method = TestMethod::SplitNb;
      args.force = spec.force;
      break;
    case SequentialMethod::SplitExact:
      args.method = TestMethod::SplitExact;
      break;
    case SequentialMethod::E:
      args.method = TestMethod::E;
      break;
    case SequentialMethod::Auto:
      args.method = TestMethod::Auto;
      break;
  }
  return args;
}

// The standardised data every component starts from.
struct WorkingData {
  Mat x_copy;  // empty when x is used in place
  MatView x;
  Vec y;
};

WorkingData working_data(const MatView& x,
                         const VecView& y,
                         const std::optional<VecView>& weights,
                         bool pre_standardized) {
  WorkingData d;
  if (pre_standardized) {
    if (std::optional<Mat> copy = to_col_major(x)) {
      d.x_copy = std::move(*copy);
      d.x = MatView::of(d.x_copy);
    } else {
      d.x = x;
    }
    d.y = as_map(y);
  } else {
    d.x_copy = standardize_weighted(x, weights).xs;
    d.x = MatView::of(d.x_copy);
    d.y = standardize1_weighted(y, weights).ys;
  }
  return d;
}

struct Residual {
  Mat x;
  Vec y;
};

// X_std and y_std less the part a fit of `k` components explains. The fit's
// scores belong to the rows scaled by sqrt(w); 1/sqrt(w) takes the scaling back
// out, and a row of weight 0 (factor 0) stays as it is.
Result<Residual> deflate(const WorkingData& d,
                         std::uint64_t k,
                         const std::optional<VecView>& weights,
                         std::optional<std::uint64_t> keep) {
  const FitOpts opts{.keep = keep, .pre_standardized = true, .strict = false, .sequential = false};
  auto fit = pls1_fit_model(d.x, VecView::of(d.y), k, weights, opts);
  if (!fit) return fail(std::move(fit.error()));
  const std::size_t n = d.x.rows, p = d.x.cols;
  const Par par = fit_par(n, p, k, false);
  Residual r{matmul(MatView::of(fit->T), transposed(MatView::of(fit->P)), par),
             matvec(MatView::of(fit->T), VecView::of(fit->Q), par)};
  Vec f = Vec::Ones(static_cast<Eigen::Index>(n));
  if (fit->weights) {
    const Vec& w = *fit->weights;
    for (Eigen::Index i = 0; i < f.size(); ++i) f[i] = w[i] > 0 ? 1.0 / std::sqrt(w[i]) : 0.0;
  }
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i), cc = static_cast<Eigen::Index>(c);
      r.x(ii, cc) = d.x(i, c) - f[ii] * r.x(ii, cc);
    }
  }
  for (Eigen::Index i = 0; i < r.y.size(); ++i) r.y[i] = d.y[i] - f[i] * r.y[i];
  return r;
}

}  // namespace

std::optional<SequentialMethod> sequential_form(TestMethod method) {
  switch (method) {
    case TestMethod::RawPerm:
      return SequentialMethod::RawPerm;
    case TestMethod::SplitNb:
      return SequentialMethod::SplitNb;
    case TestMethod::SplitExact:
      return SequentialMethod::SplitExact;
    case TestMethod::E:
      return SequentialMethod::E;
    case TestMethod::Auto:
      return SequentialMethod::Auto;
    case TestMethod::Score:
      break;
  }
  return std::nullopt;
}

Status check_raw_perm_rows(std::string_view subject, std::uint64_t n) {
  if (n > kSequentialRawPermFolds) return {};
  const std::string folds = format_count(kSequentialRawPermFolds);
  return fail(CoreError::InvalidArgument{fill_template(
      "{}='raw_perm' uses {}-fold CV and needs n > {} (got n={}): with n_folds >= n every "
      "validation fold is a single row, so the pooled CV R\u00b2 is undefined",
      {subject, folds, folds, format_count(n)})});
}

Result<SequentialTestOutcome> run_sequential_tests(const MatView& x,
                                                   const VecView& y,
                                                   std::uint64_t k_max,
                                                   const std::optional<VecView>& weights,
                                                   double n_eff,
                                                   const SequentialTestSpec& spec) {
  const std::uint64_t n = x.rows, p = x.cols;
  if (k_max > p) return fail(CoreError::KExceedsMax{k_max, p});
  if (spec.method == SequentialMethod::RawPerm) {
    if (auto st = check_raw_perm_rows("test_method", n); !st) return fail(std::move(st.error()));
  }

  // The gates run once on the caller's X (not standardised, not deflated); the
  // automatic choice is that of one component, too wide counting only without a keep.
  const GatedMethod resolved =
      resolve_gated_method(x, requested_args(spec), weights, n_eff, !spec.keep);
  const TestMethodArgs& args = resolved.args;
  auto master = master_stream(spec.seed);
  if (!master) return fail(std::move(master.error()));

  SequentialTestOutcome out;
  out.stable_rank = resolved.stable_rank;
  out.test_method = std::string(test_method_name(args.method));
  out.pvalues =
      Vec::Constant(static_cast<Eigen::Index>(k_max), std::numeric_limits<double>::quiet_NaN());
  out.seed = master->seed;

  const WorkingData data = working_data(x, y, weights, spec.pre_standardized);
  for (std::uint64_t j = 1; j <= k_max; ++j) {
    Residual residual;
    MatView xj = data.x;
    VecView yj = VecView::of(data.y);
    if (j > 1) {
      auto r = deflate(data, j - 1, weights, spec.keep);
      if (!r) return fail(std::move(r.error()));
      residual = std::move(*r);
      xj = MatView::of(residual.x);
      yj = VecView::of(residual.y);
    }

    // Two draws per component; the second seeds its test.
    (void)master->stream.next_u64();
    const std::uint64_t component_seed = master->stream.next_u64();

    const ConfirmatoryData test_data{.x = xj, .y = yj, .k = 1, .weights = weights};
    ConfirmatoryTestOpts opts;
    opts.seed = component_seed;
    opts.ci = false;
    opts.keep = spec.keep;
    opts.args = args;
    opts.max_skip_rate = kMaxSkipRate;
    opts.pre_standardized = true;
    opts.verbose = spec.verbose;
    auto test = run_pls1_confirmatory_test(test_data, opts, true);
    if (!test) return fail(std::move(test.error()));

    if (!detail::record_component(out, j, test->pvalue, spec.alpha, spec.test_all)) break;
  }
  return out;
}

}  // namespace vexlor::core
