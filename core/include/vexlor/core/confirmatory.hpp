#pragma once
// The confirmatory test of the first k PLS1 components: do they carry signal?
//
// run_pls1_confirmatory_test checks the data and options in a fixed order (the first
// failure is returned), resolves the requested method into one of five routes (the split_nb
// gate and the automatic choice may change it), starts the master stream, runs the route,
// and optionally adds subsample confidence intervals.
//
// Draw order of the master stream, which fixes every seeded result: the route's draws first
// (the split routes: n_splits sub-seeds; split_exact then its permutation sub-seeds, or on
// the no-refit route every split and then every permutation straight from the master
// stream), then one next_u64 that seeds the intervals' own stream. Replicates, splits and
// columns run in ordered parallel collects, so the outcome depends on the seed alone, never
// on the thread count or the memory budget.
//
// X, y and the weights are read, never written, and must outlive the call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vexlor/core/count_tables.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/matrix.hpp"
#include "vexlor/core/rng.hpp"
#include "vexlor/core/subsample.hpp"
#include "vexlor/core/test_method.hpp"

namespace vexlor::core {

// The parsed test method and its counts. Which counts a method reads: raw_perm n_perm and
// n_folds; split_nb n_splits and force; split_exact and auto n_perm and n_splits.
struct TestMethodArgs {
  TestMethod method = TestMethod::Auto;
  bool force = false;
  std::uint64_t n_perm = 1000;
  std::uint64_t n_folds = 5;
  std::uint64_t n_splits = 50;
};

// The method a request runs as once its gate has spoken, and the stable rank of the gate
// that ran (absent when none did).
struct GatedMethod {
  TestMethodArgs args;
  std::optional<double> stable_rank;
};

// The count a split_nb request that its gate blocks runs split_exact with.
inline constexpr std::uint64_t kRerouteNPerm = 1000;

// auto resolves by auto_gate (split_nb on its first verdict, else split_exact with auto's
// counts); split_nb runs as split_exact with kRerouteNPerm when its gate blocks; any other
// method is kept without a gate. weights are unit-mean; small_k: one component without a
// keep.
GatedMethod resolve_gated_method(const MatView& x,
                                 const TestMethodArgs& args,
                                 const std::optional<VecView>& weights,
                                 double n_eff,
                                 bool small_k);

struct ConfirmatoryData {
  MatView x;                       // n x p, any layout
  VecView y;                       // n values
  std::uint64_t k = 1;             // components tested
  std::optional<VecView> weights;  // observation weights as given
};

struct ConfirmatoryTestOpts {
  std::optional<std::uint64_t> seed;  // none: 8 bytes of OS entropy
  bool ci = false;                    // add subsample confidence intervals
  // Subsample options, read only when ci is set.
  std::uint64_t n_boot = 1000;
  double m_rate = 0.7;
  double level = 0.95;
  double max_failure_rate = 0.01;
  std::optional<std::uint64_t> keep;  // sparse keep (sequential tests only)
  TestMethodArgs args;
  double max_skip_rate = 0.01;    // read only when ci is set
  bool pre_standardized = false;  // reaches the score route and the intervals
  bool verbose = false;           // carried, never read
};

// What every route returns.
struct RouteResult {
  std::optional<double> rho_hat;  // split_nb only
  double pvalue = 0.0;
  double statistic = 0.0;
  // score only: the inversion missed its error bound, or the statistic lies within rounding
  // of its largest value, and pvalue is the conservative bound that stands in for the tail.
  bool pvalue_is_bound = false;
  // score only: standardisation counted y as constant (counts_as_constant), so T = 0, p = 1.
  bool response_constant = false;
};

struct ConfirmatoryTestOutcome {
  std::optional<std::uint64_t> n_perm;    // raw_perm and split_exact
  std::optional<std::uint64_t> n_splits;  // split_nb and split_exact
  std::optional<double> rho_hat;
  std::optional<double> stable_rank;  // from the gate that ran
  std::string test_method;            // the route that ran, never "auto"
  std::optional<SubsampleCiOutput> ci;
  double pvalue = 0.0;
  double statistic = 0.0;
  std::uint64_t k = 0;
  std::uint64_t seed = 0;  // the seed actually used
  double n_eff = 0.0;
  bool pvalue_is_bound = false;    // as RouteResult's
  bool response_constant = false;  // as RouteResult's
};

// The checks of run_pls1_confirmatory_test that read only counts and options, each in its
// place below; a front end may make them before it copies the data. check_confirmatory_counts:
// invalid_argument for the method's counts (n_folds against the n rows), then "k must be
// >= 1" and k_exceeds_max (k against the p columns). check_confirmatory_options: the keep
// check and the keep-with-ci refusal, or with ci the subsample options and m.
Status check_confirmatory_counts(const TestMethodArgs& args,
                                 std::uint64_t n,
                                 std::uint64_t p,
                                 std::uint64_t k);
Status check_confirmatory_options(const ConfirmatoryTestOpts& opts,
                                  std::uint64_t n,
                                  std::uint64_t p,
                                  std::uint64_t k);
// The first refusal of the routes that split the rows (split_nb, split_exact and auto,
// whatever their gates choose, on the n rows; e on the `observed` rows of positive
// weight, n without weights): check_split_rows, after every check above. The weights
// alone count the rows e splits, so a front end may make it before it copies the data.
Status check_confirmatory_split_rows(const TestMethodArgs& args,
                                     std::uint64_t n,
                                     std::uint64_t k,
                                     std::uint64_t observed);

// The counts' tables (count_tables.hpp), after check_confirmatory_options and before the
// gates and any draw or fit, but judged after check_confirmatory_split_rows (which names its
// fault first): the method's counts as its args list them, then n_boot with ci;
// auto counts as the larger of split_nb and split_exact, and split_nb, unless forced, as the
// larger of itself and split_exact with kRerouteNPerm, since their gates choose from the
// data. weighted: unit-mean weights remain after the flatness rule.
Status check_confirmatory_tables(const ConfirmatoryTestOpts& opts,
                                 std::uint64_t n,
                                 std::uint64_t p,
                                 std::uint64_t k,
                                 bool weighted);
// The counts of a split test as asked (split_nb, split_exact or auto; none for another
// method) in the order of their args, with the bytes of their tables: split_nb's splits with
// a correlation each, split_exact's as split_exact(n_perm, n_splits) gives them. A route that
// a gate may choose instead counts as the larger of the two: auto as split_nb or
// split_exact, split_nb unless forced also as split_exact with kRerouteNPerm.
std::vector<CountTables> split_test_count_tables(
    const TestMethodArgs& args,
    std::uint64_t n,
    const std::function<std::uint64_t(std::uint64_t n_perm, std::uint64_t n_splits)>&
        split_exact);
// The tables alone for the one-component tests of a k search (k = 1, the keep of the
// search), whose fold count is the search's own: raw_perm's folds count with n_perm.
Status check_search_test_tables(const TestMethodArgs& args,
                                std::uint64_t n,
                                std::uint64_t p,
                                std::optional<std::uint64_t> keep,
                                bool weighted);

// Errors in check order: dimension_mismatch (y length); non_finite_input (X, then y);
// check_confirmatory_counts; the weight check for k; check_confirmatory_options;
// check_confirmatory_tables; then the route's own errors (check_confirmatory_split_rows
// first) and those of the intervals.
// method_resolved: the caller has resolved the method already, so no gate runs and
// stable_rank stays absent.
Result<ConfirmatoryTestOutcome> run_pls1_confirmatory_test(const ConfirmatoryData& data,
                                                           const ConfirmatoryTestOpts& opts,
                                                           bool method_resolved);

// The internal route of split_exact: 0 the no-refit route (k = 1 without a keep); 1 direct
// refits, 2 multi-k refits, 3 Gram-form refits, by the cost model of the split sizes.
std::uint8_t choose_split_perm_route(std::uint64_t n,
                                     std::uint64_t p,
                                     std::uint64_t n_perm,
                                     std::uint64_t k,
                                     std::optional<std::uint64_t> keep,
                                     bool weighted);

// The routes. Each is handed X, y and k validated by run_pls1_confirmatory_test, the
// unit-mean weights (none when unweighted) and, where listed, the master stream.
Result<RouteResult> run_raw_perm_test(const MatView& x,
                                      const VecView& y,
                                      std::uint64_t k,
                                      std::uint64_t n_perm,
                                      std::uint64_t n_folds,
                                      const std::optional<VecView>& weights,
                                      std::optional<std::uint64_t> keep,
                                      ChaCha8Stream& master);
Result<RouteResult> run_split_nb_test(const MatView& x,
                                      const VecView& y,
                                      std::uint64_t k,
                                      std::uint64_t n_splits,
                                      const std::optional<VecView>& weights,
                                      std::optional<std::uint64_t> keep,
                                      ChaCha8Stream& master);
Result<RouteResult> run_split_perm_nr(const MatView& x,
                                      const VecView& y,
                                      std::uint64_t k,
                                      std::uint64_t n_perm,
                                      std::uint64_t n_splits,
                                      const std::optional<VecView>& weights,
                                      std::optional<std::uint64_t> keep,
                                      ChaCha8Stream& master);
// route_code is choose_split_perm_route's answer 1, 2 or 3; another code, or code 2 with
// weights or a keep (which that choice never gives), is a broken invariant (Panic).
Result<RouteResult> run_split_perm(std::uint8_t route_code,
                                   const MatView& x,
                                   const VecView& y,
                                   std::uint64_t k,
                                   std::uint64_t n_perm,
                                   std::uint64_t n_splits,
                                   const std::optional<VecView>& weights,
                                   std::optional<std::uint64_t> keep,
                                   ChaCha8Stream& master);
Result<RouteResult> run_score_test(const MatView& x,
                                   const VecView& y,
                                   const std::optional<VecView>& weights,
                                   bool pre_standardized);
Result<RouteResult> run_e_test(const MatView& x,
                               const VecView& y,
                               std::uint64_t k,
                               const std::optional<VecView>& weights,
                               std::optional<std::uint64_t> keep,
                               ChaCha8Stream& master);

}  // namespace vexlor::core
