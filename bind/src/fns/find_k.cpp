// Wrappers of the four k searches (pls1_ and spls1_find_k_optimal, pls1_ and
// spls1_find_k_sequence), their drivers and their result records.

#include "fns/find_k.hpp"

#include <span>
#include <utility>

#include "fns/fns.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/reroute.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind::fns {
namespace {

// These labels name the caller in args errors: kOptimalLabel for the optimal search's keys and
// counts, kSequenceLabel for the sequence search's allowed-keys check, and kForceLabel for the
// force key, which only the split_nb diagnostic reads.
constexpr std::string_view kOptimalLabel = "method='optimal'";
constexpr std::string_view kSequenceLabel = "method='sequence'";
constexpr std::string_view kForceLabel = "diagnostic='split_nb'";

// Compares the name exactly with core::k_selector_name of R2Se, R2Max and Bic in turn and returns
// the first match. A name that matches none fails with invalid_args "unknown selector: {name}".
BindResult<core::KSelector> parse_selector(std::string_view name) {
  for (core::KSelector s : {core::KSelector::R2Se, core::KSelector::R2Max, core::KSelector::Bic}) {
    if (name == core::k_selector_name(s)) return s;
  }
  return bind_fail(BindError::invalid_args(core::fill_template("unknown selector: {}", {name})));
}

// The args keys each test method takes in a sequential search.
std::span<const std::string_view> sequence_arg_keys(TestMethod method) {
  // The arrays are static, so the span returned by this function stays valid after it returns.
  // raw_perm allows only n_perm, split_nb allows n_splits and force, and split_exact and auto
  // allow n_perm and n_splits.
  static constexpr std::string_view kNPerm[] = {"n_perm"};
  static constexpr std::string_view kSplitNb[] = {"n_splits", "force"};
  static constexpr std::string_view kSplitExact[] = {"n_perm", "n_splits"};
  switch (method) {
    case TestMethod::RawPerm:
      return kNPerm;
    case TestMethod::SplitNb:
      return kSplitNb;
    case TestMethod::SplitExact:
    case TestMethod::Auto:
      return kSplitExact;
    case TestMethod::Score:
    case TestMethod::E:
      break;
  }
  // Score and E get an empty list of allowed keys. parse_find_k_sequence_opts refuses Score before
  // it asks for this list.
  return {};
}

// The leading arguments of every k search: X, y, k_max and, for the sparse
// searches, keep.
struct SearchData {
  Matrix x;
  Floats y;
  // keep stays empty for the dense searches. Whether it is present is what later sends the drivers
  // to the sparse core entry.
  std::uint64_t k_max = 0;
  std::optional<std::uint64_t> keep;
};

// Takes X, y, k_max and, when sparse, keep, in that order. The first taker that fails ends the
// call with its error, so a bad X is reported before a bad y.
BindResult<SearchData> take_search_data(CallArgs& args, bool sparse) {
  SearchData d;
  VEXLOR_ASSIGN_OR_RETURN(d.x, take_matrix(args, "X"));
  VEXLOR_ASSIGN_OR_RETURN(d.y, take_y(args));
  VEXLOR_ASSIGN_OR_RETURN(d.k_max, take_count(args, "k_max"));
  if (sparse) {
    VEXLOR_ASSIGN_OR_RETURN(d.keep, take_count(args, "keep"));
  }
  return d;
}

// Every argument is taken, and finish_args runs, before any option is parsed or any search runs.
// So a bad argument is reported ahead of an unknown selector or a bad args key.
BindResult<CallOutput> find_k_optimal_wrapper(CallArgs& args, bool sparse) {
  VEXLOR_ASSIGN_OR_RETURN(const SearchData d, take_search_data(args, sparse));
  VEXLOR_ASSIGN_OR_RETURN(const std::string selector, take_optional_string(args, "selector"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<std::string> diagnostic, take_diagnostic(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> method_args,
                          take_optional_record(args, "args"));
  VEXLOR_ASSIGN_OR_RETURN(const FindKFlags flags, take_find_k_flags(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  // The final false returns a k_star of 0 as a result instead of failing. The keep in d, present
  // only for the sparse wrapper, selects the sparse core search.
  VEXLOR_ASSIGN_OR_RETURN(FindKOptimalRun run,
                          run_find_k_optimal(d.x.view(),
                                             d.y.column(),
                                             optional_column(weights),
                                             d.k_max,
                                             d.keep,
                                             selector,
                                             diagnostic,
                                             method_args,
                                             flags,
                                             false));
  // The record holds only the search's output; the rerouting warning, if any, travels beside it in
  // the CallOutput.
  return CallOutput::with_warning(build_find_k_optimal_result(run.output), std::move(run.warning));
}

// Takes arguments in the same order as the optimal wrapper, with test_method and alpha in place of
// selector and diagnostic.
BindResult<CallOutput> find_k_sequence_wrapper(CallArgs& args, bool sparse) {
  VEXLOR_ASSIGN_OR_RETURN(const SearchData d, take_search_data(args, sparse));
  VEXLOR_ASSIGN_OR_RETURN(const std::string test_method, take_optional_string(args, "test_method"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<double> alpha, take_optional_number(args, "alpha"));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Record> method_args,
                          take_optional_record(args, "args"));
  VEXLOR_ASSIGN_OR_RETURN(const FindKFlags flags, take_find_k_flags(args));
  VEXLOR_ASSIGN_OR_RETURN(const std::optional<Floats> weights, take_weights(args));
  VEXLOR_RETURN_IF_ERROR(finish_args(args));

  VEXLOR_ASSIGN_OR_RETURN(FindKSequenceRun run,
                          run_find_k_sequence(d.x.view(),
                                              d.y.column(),
                                              optional_column(weights),
                                              d.k_max,
                                              d.keep,
                                              test_method,
                                              alpha,
                                              method_args,
                                              flags,
                                              false));
  return CallOutput::with_warning(build_find_k_sequence_result(run.output), std::move(run.warning));
}

// An absent score map becomes Null instead of an empty map, so the result record always has the
// key.
Value optional_intmap(const std::optional<core::ScoreMap>& m) {
  return m ? intmap_value(*m) : Value::null();
}

}  // namespace

// Takes pre_standardized, then seed, then verbose. The first failing taker's error is returned,
// and the later flags are not taken.
BindResult<FindKFlags> take_find_k_flags(CallArgs& args) {
  FindKFlags flags;
  VEXLOR_ASSIGN_OR_RETURN(flags.pre_standardized, take_bool(args, "pre_standardized"));
  VEXLOR_ASSIGN_OR_RETURN(flags.seed, take_seed(args));
  VEXLOR_ASSIGN_OR_RETURN(flags.verbose, take_bool(args, "verbose"));
  return flags;
}

BindResult<core::FindKOptimalOpts> parse_find_k_optimal_opts(
    std::string_view selector,
    const std::optional<std::string>& diagnostic,
    const std::optional<Record>& args) {
  // opts starts from the core's defaults, so each args_count or args_bool below falls back to the
  // value already in opts when its key is absent.
  core::FindKOptimalOpts opts;
  VEXLOR_ASSIGN_OR_RETURN(opts.selector, parse_selector(selector));
  if (diagnostic) {
    VEXLOR_ASSIGN_OR_RETURN(opts.diagnostic, parse_test_method(*diagnostic));
  }
  const Record* a = args_ptr(args);
  // A key other than n_folds, n_perm, n_splits or force is refused before any value is read.
  VEXLOR_RETURN_IF_ERROR(
      check_allowed_args(kOptimalLabel, a, {"n_folds", "n_perm", "n_splits", "force"}));
  // n_folds is read before the bic check, so a malformed n_folds is reported as malformed even
  // under bic.
  VEXLOR_ASSIGN_OR_RETURN(opts.n_folds, args_count(a, kOptimalLabel, "n_folds", opts.n_folds));
  // Under bic, n_folds is refused whenever it is present, whatever its value. The R2Se and R2Max
  // selectors accept it.
  if (opts.selector == core::KSelector::Bic && find_arg(a, "n_folds") != nullptr) {
    return bind_fail(BindError::invalid_args("selector='bic' does not accept arg 'n_folds'"));
  }
  // Keys that only the diagnostic reads.
  using enum TestMethod;
  // Each of the three checks refuses a key given with a diagnostic that does not read it: n_perm
  // needs raw_perm or split_exact, n_splits needs split_nb or split_exact, and force needs
  // split_nb. For example, diagnostic='split_nb' with args {n_perm: 100} fails at this first
  // check.
  VEXLOR_RETURN_IF_ERROR(check_diagnostic_only_arg(args,
                                                   opts.diagnostic,
                                                   "n_perm",
                                                   {RawPerm, SplitExact},
                                                   "diagnostic in {raw_perm, split_exact}"));
  VEXLOR_RETURN_IF_ERROR(check_diagnostic_only_arg(args,
                                                   opts.diagnostic,
                                                   "n_splits",
                                                   {SplitNb, SplitExact},
                                                   "diagnostic in {split_nb, split_exact}"));
  VEXLOR_RETURN_IF_ERROR(
      check_diagnostic_only_arg(args, opts.diagnostic, "force", {SplitNb}, kForceLabel));
  // Values are read only after the placement checks pass, so a key that is both misplaced and
  // malformed is reported as misplaced.
  VEXLOR_ASSIGN_OR_RETURN(opts.n_perm, args_count(a, kOptimalLabel, "n_perm", opts.n_perm));
  VEXLOR_ASSIGN_OR_RETURN(opts.n_splits, args_count(a, kOptimalLabel, "n_splits", opts.n_splits));
  VEXLOR_ASSIGN_OR_RETURN(opts.force, args_bool(a, kForceLabel, "force", opts.force));
  return opts;
}

BindResult<FindKOptimalRun> run_find_k_optimal(const core::MatView& x,
                                               const core::VecView& y,
                                               const std::optional<core::VecView>& weights,
                                               std::uint64_t k_max,
                                               std::optional<std::uint64_t> keep,
                                               std::string_view selector,
                                               const std::optional<std::string>& diagnostic,
                                               const std::optional<Record>& args,
                                               const FindKFlags& flags,
                                               bool for_pls1_fit) {
  // The flags are copied in after parsing because the parser leaves seed, pre_standardized and
  // verbose at their defaults.
  VEXLOR_ASSIGN_OR_RETURN(core::FindKOptimalOpts opts,
                          parse_find_k_optimal_opts(selector, diagnostic, args));
  opts.seed = flags.seed;
  opts.pre_standardized = flags.pre_standardized;
  opts.verbose = flags.verbose;

  // With keep, the unwrapped count goes to sparse_find_k_optimal; otherwise the dense search
  // receives keep, which is empty there. Both run through core::run_in_pool, and that runner's
  // errors and the search's arrive through out alike.
  auto out = keep
                 ? core::run_in_pool(core::sparse_find_k_optimal, x, y, k_max, *keep, weights, opts)
                 : core::run_in_pool(core::find_k_optimal, x, y, k_max, keep, weights, opts);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  // Only the pls1_fit k modes pass true. For them a search that selects no component fails,
  // because the fit needs a k; a direct search call returns k_star 0.
  if (for_pls1_fit && out->k_star == 0) {
    return bind_fail(BindError::from_core(core::CoreError::OptimalNoComponent{}));
  }
  // requested is the diagnostic the caller asked for, and actual is the one the output reports.
  // Each stays empty when that side has none. Both go to reroute_warning with stable_rank and
  // n_eff, which yields the optional warning record.
  std::optional<std::string_view> requested, actual;
  if (diagnostic) requested = *diagnostic;
  if (out->diagnostic) actual = *out->diagnostic;
  std::optional<Record> warning =
      reroute_warning(requested, actual, core::kRerouteNPerm, out->stable_rank, out->n_eff);
  return FindKOptimalRun{std::move(*out), std::move(warning)};
}

BindResult<core::FindKSequenceOpts> parse_find_k_sequence_opts(std::string_view test_method,
                                                               std::optional<double> alpha,
                                                               const std::optional<Record>& args) {
  core::FindKSequenceOpts opts;
  // Score is refused by name only after the name parses. So an unknown name is reported as
  // unknown, while 'score' is reported as having no sequential variant.
  VEXLOR_ASSIGN_OR_RETURN(opts.test_method, parse_test_method(test_method));
  if (opts.test_method == TestMethod::Score) {
    return bind_fail(
        BindError::invalid_args(core::fill_template("test_method='{}' has no sequential variant",
                                                    {core::test_method_name(TestMethod::Score)})));
  }
  const Record* a = args_ptr(args);
  // The allowed keys follow the parsed method through sequence_arg_keys. For example, raw_perm
  // with args {n_splits: 4} is refused here.
  VEXLOR_RETURN_IF_ERROR(
      check_allowed_args(kSequenceLabel, a, sequence_arg_keys(opts.test_method)));
  // Value errors name the method as the caller spelled it, e.g. "test_method='raw_perm'", rather
  // than kSequenceLabel.
  const std::string label = core::fill_template("test_method='{}'", {test_method});
  VEXLOR_ASSIGN_OR_RETURN(opts.n_perm, args_count(a, label, "n_perm", opts.n_perm));
  VEXLOR_ASSIGN_OR_RETURN(opts.n_splits, args_count(a, label, "n_splits", opts.n_splits));
  // Each of these three reads keeps the default in opts when its key is absent. A key the method
  // does not allow was already refused above.
  VEXLOR_ASSIGN_OR_RETURN(opts.force, args_bool(a, label, "force", opts.force));
  opts.alpha = alpha.value_or(opts.alpha);  // absent: the core's default
  return opts;
}

BindResult<FindKSequenceRun> run_find_k_sequence(const core::MatView& x,
                                                 const core::VecView& y,
                                                 const std::optional<core::VecView>& weights,
                                                 std::uint64_t k_max,
                                                 std::optional<std::uint64_t> keep,
                                                 std::string_view test_method,
                                                 std::optional<double> alpha,
                                                 const std::optional<Record>& args,
                                                 const FindKFlags& flags,
                                                 bool for_pls1_fit) {
  VEXLOR_ASSIGN_OR_RETURN(core::FindKSequenceOpts opts,
                          parse_find_k_sequence_opts(test_method, alpha, args));
  opts.seed = flags.seed;
  opts.pre_standardized = flags.pre_standardized;
  // The flags are copied in after parsing, as in the optimal driver, because the parser leaves
  // these three fields at their defaults.
  opts.verbose = flags.verbose;

  // Routing works as in the optimal driver: with keep the search is sparse_find_k_sequence,
  // otherwise find_k_sequence with the empty keep.
  auto out =
      keep ? core::run_in_pool(core::sparse_find_k_sequence, x, y, k_max, *keep, weights, opts)
           : core::run_in_pool(core::find_k_sequence, x, y, k_max, keep, weights, opts);
  if (!out) return bind_fail(BindError::from_core(std::move(out.error())));
  if (for_pls1_fit && out->k_star == 0) {
    // The error carries opts.alpha, which is the alpha in effect, whether given or the core's
    // default.
    return bind_fail(BindError::from_core(core::CoreError::SequenceNoRejection{opts.alpha}));
  }
  // Unlike the optimal run, a requested method is always passed here: the name as given, next to
  // the method the output reports running.
  std::optional<Record> warning = reroute_warning(
      test_method, out->test_method, core::kRerouteNPerm, out->stable_rank, out->n_eff);
  return FindKSequenceRun{std::move(*out), std::move(warning)};
}

Record build_find_k_optimal_result(const core::FindKOptimalOutput& out) {
  // Fields the search may leave empty (the three score maps, pvalues, diagnostic and stable_rank)
  // are written as Null rather than omitted, so every FindKOptimalResult has the same keys. k_star
  // passes through saturating_int.
  Record record = Record::typed("FindKOptimalResult");
  record.with("k_star", saturating_int(out.k_star))
      .with("selector", Value::str(out.selector))
      .with("cv_scores", optional_intmap(out.cv_scores))
      .with("cv_scores_se", optional_intmap(out.cv_scores_se))
      .with("bic_scores", optional_intmap(out.bic_scores))
      .with("pvalues", out.pvalues ? vector_value(*out.pvalues) : Value::null())
      .with("diagnostic", out.diagnostic ? Value::str(*out.diagnostic) : Value::null())
      .with("seed", Value::uinteger(out.seed))
      .with("n_eff", Value::number(out.n_eff))
      .with("stable_rank", out.stable_rank ? Value::number(*out.stable_rank) : Value::null());
  return record;
}

Record build_find_k_sequence_result(const core::FindKSequenceOutput& out) {
  // A sequence result always has pvalues, test_method and alpha; only stable_rank may be Null.
  Record record = Record::typed("FindKSequenceResult");
  record.with("k_star", saturating_int(out.k_star))
      .with("pvalues", vector_value(out.pvalues))
      .with("test_method", Value::str(out.test_method))
      .with("alpha", Value::number(out.alpha))
      .with("seed", Value::uinteger(out.seed))
      .with("n_eff", Value::number(out.n_eff))
      .with("stable_rank", out.stable_rank ? Value::number(*out.stable_rank) : Value::null());
  return record;
}

// The four entries differ only in the kind of search and in the sparse flag, which adds the keep
// argument and routes to the sparse core entry.
BindResult<CallOutput> pls1_find_k_optimal(CallArgs& args) {
  return find_k_optimal_wrapper(args, false);
}
BindResult<CallOutput> spls1_find_k_optimal(CallArgs& args) {
  return find_k_optimal_wrapper(args, true);
}
BindResult<CallOutput> pls1_find_k_sequence(CallArgs& args) {
  return find_k_sequence_wrapper(args, false);
}
BindResult<CallOutput> spls1_find_k_sequence(CallArgs& args) {
  return find_k_sequence_wrapper(args, true);
}

}  // namespace vexlor::bind::fns
