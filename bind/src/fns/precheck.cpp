// The checks of a call on its argument headers, before any array is copied:
// the names as call() checks them, each argument as its taker reads it, the
// data shapes, each function's records and options through the same routines
// its wrapper calls, then the values the core refuses first, from what the
// headers hold.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "fns/find_k.hpp"
#include "fns/fns.hpp"
#include "fns/k_mode.hpp"
#include "vexlor/bind/confirmatory_records.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/precheck.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/confirmatory.hpp"
#include "vexlor/core/cross_validation.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/find_k.hpp"
#include "vexlor/core/find_keep.hpp"
#include "vexlor/core/perm_alpha.hpp"
#include "vexlor/core/perm_null.hpp"
#include "vexlor/core/pls3.hpp"
#include "vexlor/core/pls3_confirmatory.hpp"
#include "vexlor/core/rotation_stability.hpp"
#include "vexlor/core/runtime.hpp"
#include "vexlor/core/split_stats.hpp"
#include "vexlor/core/text.hpp"
#include "vexlor/core/weights.hpp"

namespace vexlor::bind {
namespace {

struct Arguments {
  const Record& r;

  const Value* value(std::string_view name) const { return r.find(name); }
  std::optional<std::string_view> str(std::string_view name) const {
    const Value* v = value(name);
    if (v == nullptr || v->if_str() == nullptr) return std::nullopt;
    return v->if_str()->view();
  }
  // A record, or none for Null; false when the value is of another kind.
  bool record(std::string_view name, std::optional<Record>& out) const {
    const Value* v = value(name);
    if (v == nullptr || v->is_null()) return true;
    if (const Record* rec = v->if_record()) {
      out = *rec;
      return true;
    }
    return false;
  }
  std::optional<Dims> matrix(std::string_view name) const {
    const Value* v = value(name);
    if (v == nullptr || v->if_matrix() == nullptr) return std::nullopt;
    return dims_of(*v);
  }
  // A count, number or bool that its taker took (step 2), or the default
  // when absent or Null.
  std::uint64_t count_or(std::string_view name, std::uint64_t otherwise) const {
    const Value* v = value(name);
    return v != nullptr && !v->is_null() ? *value_to_count(*v) : otherwise;
  }
  double number_or(std::string_view name, double otherwise) const {
    const Value* v = value(name);
    return v != nullptr && !v->is_null() ? *value_to_number(*v) : otherwise;
  }
  bool flag(std::string_view name) const {
    const Value* v = value(name);
    return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
  }
};

// The method and counts of a confirmatory test; none where the taker of an
// argument refuses it.
BindResult<std::optional<ConfirmatoryArgs>> confirmatory(const Arguments& a, bool two_block) {
  const auto method = a.str("test_method");
  std::optional<Record> args;
  if (!method || !a.record("args", args)) return std::nullopt;
  auto parsed = two_block ? parse_pls3_confirmatory_args(*method, args_ptr(args))
                          : parse_confirmatory_args(*method, args_ptr(args));
  if (!parsed) return bind_fail(std::move(parsed.error()));
  return *parsed;
}

using SearchOpts = std::optional<fns::KSearchOpts>;

BindResult<SearchOpts> find_k_optimal(const Arguments& a) {
  const auto selector = a.str("selector");
  const Value* diagnostic = a.value("diagnostic");
  std::optional<Record> args;
  if (!selector || !a.record("args", args)) return std::nullopt;
  std::optional<std::string> diagnostic_name;
  if (diagnostic != nullptr && !diagnostic->is_null()) {
    if (diagnostic->if_str() == nullptr) return std::nullopt;
    diagnostic_name = std::string(diagnostic->if_str()->view());
  }
  VEXLOR_ASSIGN_OR_RETURN(auto opts,
                          fns::parse_find_k_optimal_opts(*selector, diagnostic_name, args));
  return opts;
}

BindResult<SearchOpts> find_k_sequence(const Arguments& a) {
  const auto method = a.str("test_method");
  const Value* alpha_value = a.value("alpha");
  std::optional<Record> args;
  if (!method || !a.record("args", args)) return std::nullopt;
  std::optional<double> alpha;
  if (alpha_value != nullptr && !alpha_value->is_null()) {
    auto number = value_to_number(*alpha_value);
    if (!number) return std::nullopt;
    alpha = *number;
  }
  VEXLOR_ASSIGN_OR_RETURN(auto opts, fns::parse_find_k_sequence_opts(*method, alpha, args));
  return opts;
}

// The options of pls1_fit's k mode; none for a whole k.
BindResult<SearchOpts> pls1_fit(const Arguments& a) {
  const Value* k_max = a.value("k_max");
  std::optional<Record> find_k_args;
  if (k_max == nullptr || !a.record("find_k_args", find_k_args)) return std::nullopt;
  const bool has_k_max = !k_max->is_null();
  if (has_k_max && !value_to_count(*k_max)) return std::nullopt;
  if (const auto mode = a.str("k")) {
    VEXLOR_ASSIGN_OR_RETURN(auto opts,
                            fns::check_k_mode_args(*mode, has_k_max, args_ptr(find_k_args)));
    return opts;
  }
  // A whole-number k: the mode's arguments are refused before k is read.
  if (has_k_max || find_k_args) return bind_fail(k_args_need_mode_error());
  if (const Value* k = a.value("k"); k != nullptr && !k->is_null()) {
    if (auto count = value_to_count(*k); !count) return bind_fail(k_arg_error(count.error()));
  }
  return std::nullopt;
}

// The options of the k search a call runs (a k search, or pls1_fit's k
// mode); none for another function.
BindResult<SearchOpts> search_options(std::string_view fn, const Arguments& a) {
  if (fn == "pls1_fit") return pls1_fit(a);
  if (fn == "pls1_find_k_optimal" || fn == "spls1_find_k_optimal") return find_k_optimal(a);
  if (fn == "pls1_find_k_sequence" || fn == "spls1_find_k_sequence") return find_k_sequence(a);
  return std::nullopt;
}

// The keep search's options; none where the taker of args refuses it.
BindResult<std::optional<core::FindKeepOptimalOpts>> keep_search(const Arguments& a) {
  std::optional<Record> args;
  if (!a.record("args", args)) return std::nullopt;
  VEXLOR_ASSIGN_OR_RETURN(auto opts, parse_keep_optimal_args(args_ptr(args), std::nullopt, false));
  return opts;
}

BindStatus rotate(const Arguments& a) {
  const Value* target = a.value("model_or_W");
  std::optional<Record> model;
  if (target != nullptr && target->if_record() != nullptr) {
    VEXLOR_ASSIGN_OR_RETURN(model, fns::rotate_model_record(target->clone()));
    VEXLOR_RETURN_IF_ERROR(fns::check_rotate_weighting(*model));
  } else if (target == nullptr || target->if_matrix() == nullptr) {
    return {};
  }
  const auto method = a.str("method");
  std::optional<Record> args;
  if (!method || !a.record("args", args)) return {};
  VEXLOR_RETURN_IF_ERROR(fns::rotate_options(*method, args_ptr(args)));
  VEXLOR_RETURN_IF_ERROR(
      fns::check_rotation_target(model ? *model->find("W") : *target, a.value("L")));
  // The model's other arrays are read only now (T the largest of them).
  if (model) return refuse_non_finite_arrays(*model, {"T", "P", "Q", "coef", "beta"});
  return {};
}

BindStatus rotation_stability(const Arguments& a) {
  const auto method = a.str("rotation_method");
  std::optional<Record> args;
  if (!method || !a.record("rotation_args", args)) return {};
  VEXLOR_RETURN_IF_ERROR(fns::stability_rotation_options(*method, args_ptr(args)));
  return {};
}

BindStatus predict(const Arguments& a) {
  const Value* model = a.value("model");
  if (model == nullptr) return {};
  VEXLOR_ASSIGN_OR_RETURN(const Record record, fns::predict_model(model->clone()));
  if (const auto x_new = a.matrix("X_new")) {
    VEXLOR_RETURN_IF_ERROR(fns::check_predict_columns(record, *x_new));
  }
  return refuse_non_finite_arrays(record, {"beta"});
}

BindStatus transform(const Arguments& a) {
  const Value* model = a.value("model");
  if (model == nullptr) return {};
  VEXLOR_ASSIGN_OR_RETURN(const Record record, fns::transform_model(model->clone()));
  const auto which_name = a.str("which");
  if (!which_name) return {};
  VEXLOR_ASSIGN_OR_RETURN(const WhichScores which, parse_which(*which_name));
  const Value* x_new = a.value("X_new");
  const Value* y_new = a.value("Y_new");
  // A block of another kind than a matrix is the taker's to refuse.
  for (const Value* block : {x_new, y_new}) {
    if (block != nullptr && !block->is_null() && block->if_matrix() == nullptr) return {};
  }
  VEXLOR_RETURN_IF_ERROR(
      fns::check_transform_columns(record, which, a.matrix("X_new"), a.matrix("Y_new")));
  return refuse_non_finite_arrays(record, {"U", "V", "X_mean", "X_scale", "Y_mean", "Y_scale"});
}

// Step 4 for the function: the routines its wrapper runs on its records and
// options.
BindStatus function_checks(std::string_view fn, const Arguments& a) {
  if (fn == "pls1_predict") return predict(a);
  if (fn == "pls3_transform" || fn == "plssvd_transform") return transform(a);
  if (fn == "rotate") return rotate(a);
  if (fn == "pls1_rotation_stability") return rotation_stability(a);
  if (fn == "pls1_confirmatory_test" || fn == "pls3_confirmatory_test") {
    VEXLOR_RETURN_IF_ERROR(confirmatory(a, fn == "pls3_confirmatory_test"));
  }
  if (fn == "spls1_find_keep_optimal") VEXLOR_RETURN_IF_ERROR(keep_search(a));
  VEXLOR_RETURN_IF_ERROR(search_options(fn, a));
  return {};
}

template <class T>
BindStatus status_of(BindResult<T>&& taken) {
  if (!taken) return bind_fail(std::move(taken.error()));
  return {};
}

// The argument as its taker reads it, from a record of it alone. The
// arguments a wrapper reads by itself (k of pls1_fit, a model, Y of
// preprocess) are left to step 4.
BindStatus take_as_its_kind(const FunctionSpec& fn, const ParamSpec& p, CallArgs& one) {
  switch (p.kind) {
    case ParamKind::Mat:
      // The two-block functions read Y by its own taker; pls1_perm_alpha's Y
      // is a matrix like gram.
      if (p.name == "Y" && fn.find_param("gram") == nullptr) return status_of(take_block_y(one));
      return status_of(take_optional_matrix(one, p.name));
    case ParamKind::Vec:
      if (p.name == "y") return status_of(take_y(one));
      if (p.name == "weights") return status_of(take_weights(one));
      return {};
    case ParamKind::Int:
      return status_of(take_optional_count(one, p.name));
    case ParamKind::Seed:
      return status_of(take_seed(one));
    case ParamKind::Float:
      return status_of(take_optional_number(one, p.name));
    case ParamKind::Bool:
      return status_of(take_bool(one, p.name));
    case ParamKind::Str:
      return status_of(take_optional_string(one, p.name));
    case ParamKind::Args:
      return status_of(take_optional_record(one, p.name));
    default:
      return {};
  }
}

// Step 2, in the registry's order (each wrapper's order of takers).
BindStatus taker_checks(const FunctionSpec& fn, const Record& arguments) {
  for (const ParamSpec& p : fn.params) {
    const Value* v = arguments.find(p.name);
    if (v == nullptr || v->is_null()) continue;
    CallArgs one;
    one.entries.push_back({std::string(p.name), v->clone()});
    one.consumed.assign(1, false);
    one.function_name = fn.name;
    VEXLOR_RETURN_IF_ERROR(take_as_its_kind(fn, p, one));
  }
  return {};
}

template <class T>
BindStatus core_status(core::Result<T>&& st) {
  if (!st) return bind_fail(BindError::from_core(std::move(st.error())));
  return {};
}

BindStatus non_finite_fail() {
  return bind_fail(BindError::from_core(core::CoreError::NonFiniteInput{}));
}

// k (and keep) of a fit against X's columns, in the core's words.
BindStatus fit_counts(std::string_view fn, const Arguments& a) {
  const auto x = a.matrix("X");
  const Value* k = a.value("k");
  if (!x || k == nullptr) return {};
  const auto k_count = value_to_count(*k);
  if (!k_count) return {};  // a mode of pls1_fit
  std::optional<std::uint64_t> keep;
  if (fn == "spls1_fit") {
    const Value* keep_value = a.value("keep");
    if (keep_value == nullptr) return {};
    const auto keep_count = value_to_count(*keep_value);
    if (!keep_count) return {};
    keep = *keep_count;
  }
  return core_status(core::check_fit_args(x->cols, core::VecView{}, *k_count, keep));
}

// What the two-block fits judge before the blocks' values: spls3's keeps and
// options, then weights, refused whatever they hold. The core is asked on
// the headers, whose values it does not read for these.
BindStatus two_block_weights(std::string_view fn, const Arguments& a) {
  const Value* x = a.value("X");
  const Value* y = a.value("Y");
  const Value* weights = a.value("weights");
  if (x == nullptr || y == nullptr || x->if_matrix() == nullptr || y->if_matrix() == nullptr) {
    return {};
  }
  const core::MatView xv = x->if_matrix()->view(), yv = y->if_matrix()->view();
  if (fn == "spls3_fit") {
    const core::Pls3Opts dflt;
    VEXLOR_RETURN_IF_ERROR(core_status(core::check_spls3_opts(
        a.count_or("keep_X", xv.cols), a.count_or("keep_Y", yv.cols), xv.cols, yv.cols,
        a.count_or("max_iter", dflt.max_iter), a.number_or("tol", dflt.tol),
        core::kSpls3FitKeepNames)));
  }
  if (weights == nullptr || weights->if_vector() == nullptr) return {};
  const core::VecView no_values{nullptr, weights->if_vector()->size(), 1};
  const Value* k = a.value("k");
  VEXLOR_RETURN_IF_ERROR(
      core_status(core::pls3_prepare(xv, yv, *value_to_count(*k), no_values, {})));
  core::panic("pls3_prepare took weights");
}

// The data arrays' shapes against each other, once, where the core compares
// them: `done` says whether they have been.
BindStatus shapes(const FunctionSpec& fn, const Arguments& a, bool& done) {
  if (done) return {};
  done = true;
  if (auto mismatch = data_shape_error(fn, a.r)) return bind_fail(std::move(*mismatch));
  return {};
}

// The counts the core judges before anything else it reads, by its own
// checks, around the shapes as its core compares them: the rotation
// diagnostic's k, L and subsample options and the keep search's k after the
// shapes; a k search's keep (sparse) before them and its k_max after;
// pls1_perm_null's n_perm and k before them and k against the columns after.
// Then k at least 1 and at most the columns it may take (the smaller block's
// of a two-block fit), in the cores' words.
BindStatus counts_first(const FunctionSpec& fn, const Arguments& a, bool& shaped) {
  const auto x = a.matrix("X");
  const std::string_view name = fn.find_param("k_max") != nullptr ? "k_max" : "k";
  const Value* k = a.value(name);
  const auto count = k != nullptr ? value_to_count(*k) : std::unexpected(std::string());
  if (!x || !count) return {};
  const auto invalid = [](std::string text) {
    return bind_fail(BindError::from_core(core::CoreError::InvalidArgument{std::move(text)}));
  };
  if (fn.name == "pls1_rotation_stability") {
    VEXLOR_RETURN_IF_ERROR(shapes(fn, a, shaped));
    const auto l = a.matrix("L");
    core::RotationStabilityOpts opts;
    opts.n_boot = a.count_or("n_boot", opts.n_boot);
    opts.m_rate = a.number_or("m_rate", opts.m_rate);
    opts.level = a.number_or("level", opts.level);
    return core_status(core::check_rotation_stability_args(
        *count, x->cols, l ? std::optional(l->cols) : std::nullopt, opts));
  }
  if (fn.name == "pls1_perm_null") {
    VEXLOR_RETURN_IF_ERROR(core_status(
        core::check_perm_null_counts(a.count_or("n_perm", core::PermNullOpts{}.n_perm), *count)));
  }
  if (fn.name == "spls1_find_keep_optimal") {
    VEXLOR_RETURN_IF_ERROR(shapes(fn, a, shaped));
    return core_status(core::check_find_keep_k(*count, x->cols));
  }
  if (name == "k_max") {
    // A sparse k search judges its keep first.
    const Value* keep = a.value("keep");
    if (keep != nullptr && !keep->is_null()) {
      VEXLOR_RETURN_IF_ERROR(core_status(core::check_keep(*value_to_count(*keep), x->cols)));
    }
    VEXLOR_RETURN_IF_ERROR(shapes(fn, a, shaped));
    return core_status(core::check_k_max(*count, x->cols));
  }
  VEXLOR_RETURN_IF_ERROR(shapes(fn, a, shaped));
  if (*count == 0) return invalid(std::string(name) + " must be >= 1");
  std::uint64_t limit = x->cols;
  if (const auto y = a.matrix("Y"); y && fn.find_param("y") == nullptr) {
    limit = std::min(limit, y->cols);
  }
  if (*count > limit) {
    return bind_fail(BindError::from_core(core::CoreError::KExceedsMax{*count, limit}));
  }
  return {};
}

// The k (k_max of a k search) that the weights' effective size is judged
// against: that of the functions with a y; none for the others.
std::optional<std::uint64_t> k_for_rows(const FunctionSpec& fn, const Arguments& a) {
  if (fn.find_param("y") == nullptr) return std::nullopt;
  const bool search =
      fn.find_param("k_max") != nullptr && (fn.find_param("k") == nullptr || a.str("k"));
  const Value* k = a.value(search ? "k_max" : "k");
  const auto count = k != nullptr ? value_to_count(*k) : std::unexpected(std::string());
  if (!count) return std::nullopt;
  return *count;
}

// The rows the weights are counted against: X's, or Y's without X.
std::optional<std::uint64_t> data_rows(const Arguments& a) {
  if (const auto x = a.matrix("X")) return x->rows;
  if (const auto y = a.matrix("Y")) return y->rows;
  if (const Value* y = a.value("Y"); y != nullptr && y->if_vector() != nullptr) {
    return y->if_vector()->size();
  }
  return std::nullopt;
}

// The weights' length against the rows.
BindStatus weights_length(const Arguments& a) {
  const Value* weights = a.value("weights");
  const std::optional<std::uint64_t> n = data_rows(a);
  if (weights == nullptr || weights->if_vector() == nullptr || !n) return {};
  if (weights->if_vector()->size() == *n) return {};
  return bind_fail(BindError::from_core(core::CoreError::InvalidWeights{"length_mismatch"}));
}

// The weights as the core judges them, read in row order from where the
// caller holds them: their length, the first non-finite or negative one,
// all zero, then their effective size against k; without weights, the rows
// against k. The two-block fits refuse weights whatever they hold (earlier).
// The rows of positive weight go to `positive` (n without weights), and to `weighted`
// whether the core keeps the weights (not uniform; kept whenever the headers cannot tell).
BindStatus weights_values(const FunctionSpec& fn, const Arguments& a,
                          std::uint64_t* positive = nullptr, bool* weighted = nullptr) {
  const bool weights_read =
      fn.find_param("y") != nullptr || fn.name == "preprocess" || fn.name == "split_nb_gate";
  const Value* weights = a.value("weights");
  const std::optional<std::uint64_t> k = k_for_rows(fn, a);
  const std::optional<std::uint64_t> n = data_rows(a);
  if (weighted != nullptr) *weighted = weights != nullptr && !weights->is_null();
  if (weights == nullptr || weights->is_null()) {
    if (positive != nullptr && n) *positive = *n;
    if (!k || !n) return {};
    return core_status(core::check_weights_for_k(std::nullopt, *n, *k));
  }
  if (!weights_read || weights->if_vector() == nullptr) return {};
  const Floats& w = *weights->if_vector();
  VEXLOR_RETURN_IF_ERROR(weights_length(a));
  VEXLOR_ASSIGN_OR_RETURN(const auto summary, weights_summary(w));
  if (!summary) {
    // A header made with its Held alone: what it holds, in no order.
    const Held held = w.held();
    if (held.non_finite()) return non_finite_fail();
    if (held.negative < 0.0) {
      return bind_fail(BindError::from_core(core::CoreError::InvalidWeights{"negative"}));
    }
    if (held.all_zero()) {
      return bind_fail(BindError::from_core(core::CoreError::InvalidWeights{"all_zero"}));
    }
    if (positive != nullptr) *positive = w.size();
    return {};
  }
  if (positive != nullptr) *positive = summary->positive;
  if (weighted != nullptr) *weighted = !summary->uniform;
  if (!k) return {};
  return core_status(core::check_effective_n(*summary, *k));
}

BindStatus data_non_finite(const Arguments& a) {
  for (std::string_view name : {"X", "gram", "y", "Y", "X_new", "Y_new"}) {
    const Value* v = a.value(name);
    if (v != nullptr && holds_non_finite(*v)) return non_finite_fail();
  }
  return {};
}

BindStatus fold_count(std::uint64_t n, std::uint64_t n_folds) {
  return core_status(core::check_cv_fold_count(n, n_folds, core::cv_fold_count(n, n_folds)));
}

// The keep a sparse search works with: none for a dense one, or for one that keeps every
// column.
std::optional<std::uint64_t> search_keep(const Arguments& a, Dims x) {
  const Value* keep = a.value("keep");
  if (keep == nullptr || keep->is_null()) return std::nullopt;
  const std::uint64_t count = *value_to_count(*keep);
  if (count == x.cols) return std::nullopt;
  return count;
}

// A k search after k_max, in its core's order: the optimal search's
// diagnostic, the weights, the fold count of the selectors that
// cross-validate, the data's values, then the tables of the diagnostic's
// counts; the sequential search's level, the weights, its method's refusals,
// the data's values, the counts its first test judges, then their tables.
BindStatus search_checks(const fns::KSearchOpts& opts,
                         const FunctionSpec& fn,
                         const Arguments& a,
                         Dims x) {
  if (const auto* optimal = std::get_if<core::FindKOptimalOpts>(&opts)) {
    VEXLOR_RETURN_IF_ERROR(core_status(core::check_find_k_optimal_opts(*optimal, x.rows)));
    bool weighted = false;
    VEXLOR_RETURN_IF_ERROR(weights_values(fn, a, nullptr, &weighted));
    if (optimal->selector != core::KSelector::Bic) {
      VEXLOR_RETURN_IF_ERROR(fold_count(x.rows, optimal->n_folds));
    }
    VEXLOR_RETURN_IF_ERROR(data_non_finite(a));
    return core_status(core::check_find_k_optimal_tables(*optimal, x.rows, x.cols,
                                                         search_keep(a, x), weighted));
  }
  const auto& sequence = std::get<core::FindKSequenceOpts>(opts);
  VEXLOR_RETURN_IF_ERROR(core_status(core::check_search_level(sequence.alpha)));
  std::uint64_t observed = x.rows;
  bool weighted = false;
  VEXLOR_RETURN_IF_ERROR(weights_values(fn, a, &observed, &weighted));
  VEXLOR_RETURN_IF_ERROR(core_status(core::check_find_k_sequence_opts(sequence, x.rows)));
  VEXLOR_RETURN_IF_ERROR(data_non_finite(a));
  VEXLOR_RETURN_IF_ERROR(core_status(
      core::check_find_k_sequence_test_counts(sequence, x.rows, x.cols, observed)));
  return core_status(core::check_find_k_sequence_tables(sequence, x.rows, x.cols,
                                                        search_keep(a, x), weighted));
}

// The confirmatory tests after the data's values: the method's counts and k
// by their cores' checks; the one-block test's weights and options next;
// then the split routes' row count.
BindStatus confirmatory_counts(const FunctionSpec& fn, const Arguments& a, Dims x) {
  const bool two_block = fn.name == "pls3_confirmatory_test";
  const auto y = a.matrix("Y");
  const Value* k = a.value("k");
  VEXLOR_ASSIGN_OR_RETURN(const auto parsed, confirmatory(a, two_block));
  if (!parsed || k == nullptr || (two_block && !y)) return {};
  const core::TestMethodArgs args = core_test_method_args(*parsed);
  const std::uint64_t k_count = *value_to_count(*k);
  if (two_block) {
    core::Pls3ConfirmatoryOpts opts;
    opts.args = args;
    VEXLOR_RETURN_IF_ERROR(
        core_status(core::check_pls3_confirmatory_counts(k_count, x.cols, y->cols, opts)));
    VEXLOR_RETURN_IF_ERROR(core_status(core::check_pls3_confirmatory_tables(args, x.rows)));
    return core_status(core::check_split_rows(x.rows, 1));
  }
  VEXLOR_RETURN_IF_ERROR(
      core_status(core::check_confirmatory_counts(args, x.rows, x.cols, k_count)));
  std::uint64_t observed = x.rows;
  bool weighted = false;
  VEXLOR_RETURN_IF_ERROR(weights_values(fn, a, &observed, &weighted));
  core::ConfirmatoryTestOpts opts;
  opts.args = args;
  opts.ci = a.flag("ci");
  opts.n_boot = a.count_or("n_boot", opts.n_boot);
  opts.m_rate = a.number_or("m_rate", opts.m_rate);
  opts.level = a.number_or("level", opts.level);
  opts.max_failure_rate = a.number_or("max_failure_rate", opts.max_failure_rate);
  opts.max_skip_rate = a.number_or("max_skip_rate", opts.max_skip_rate);
  VEXLOR_RETURN_IF_ERROR(
      core_status(core::check_confirmatory_options(opts, x.rows, x.cols, k_count)));
  VEXLOR_RETURN_IF_ERROR(
      core_status(core::check_confirmatory_tables(opts, x.rows, x.cols, k_count, weighted)));
  return core_status(
      core::check_confirmatory_split_rows(args, x.rows, k_count, observed));
}

// pls1_perm_alpha's k and n_features, which its core judges before the
// shapes, and its rows, after them: all before the values.
BindStatus perm_alpha_counts(const FunctionSpec& fn, const Arguments& a, bool& shaped) {
  const auto gram = a.matrix("gram");
  if (!gram) return {};
  VEXLOR_RETURN_IF_ERROR(core_status(
      core::check_perm_alpha_counts(a.count_or("k", 1), a.count_or("n_features", 0))));
  VEXLOR_RETURN_IF_ERROR(shapes(fn, a, shaped));
  return core_status(core::check_perm_alpha_rows(gram->rows));
}

// The tables of pls1_perm_null's n_perm and pls1_rotation_stability's n_boot, after the
// weights, as their cores check them before any fit.
BindStatus count_tables(const FunctionSpec& fn, const Arguments& a, Dims x) {
  if (fn.name == "pls1_perm_null") {
    return core_status(
        core::check_perm_null_tables(a.count_or("n_perm", core::PermNullOpts{}.n_perm), x.cols));
  }
  if (fn.name == "pls1_rotation_stability") {
    return core_status(core::check_rotation_stability_tables(
        a.count_or("n_boot", core::RotationStabilityOpts{}.n_boot), a.count_or("k", 0)));
  }
  return {};
}

// Step 5, in each core's order: the two-block fits refuse weights first; the
// k searches (pls1_fit's modes among them) judge k_max, then the options,
// weights and data as search_checks says; the permutation null, the rotation
// diagnostic (with its L and options) and the keep search judge k before the
// data. Then a NaN or an infinity in the data arrays (X before the others);
// a whole k of a fit, and of a two-block fit, after them; the confirmatory
// tests' counts and options; the weights; the keep search's fold count.
// rotate's W and L are the rotation's to refuse, after its options (step 4).
BindStatus data_values(const FunctionSpec& fn, const Arguments& a) {
  const auto x = a.matrix("X");
  if (fn.name == "rotate") return {};
  const bool two_block = fn.name == "pls3_fit" || fn.name == "plssvd_fit" || fn.name == "spls3_fit";
  const bool fit = fn.name == "pls1_fit" || fn.name == "spls1_fit";
  VEXLOR_ASSIGN_OR_RETURN(const SearchOpts search, search_options(fn.name, a));
  const bool k_first = search || fn.name == "pls1_perm_null" ||
                       fn.name == "pls1_rotation_stability" || fn.name == "spls1_find_keep_optimal";
  bool shaped = false;
  if (two_block) VEXLOR_RETURN_IF_ERROR(two_block_weights(fn.name, a));
  if (k_first) VEXLOR_RETURN_IF_ERROR(counts_first(fn, a, shaped));
  if (fn.name == "pls1_perm_alpha") VEXLOR_RETURN_IF_ERROR(perm_alpha_counts(fn, a, shaped));
  VEXLOR_RETURN_IF_ERROR(shapes(fn, a, shaped));
  // preprocess compares the weights' length with the shapes, before the values.
  if (fn.name == "preprocess") VEXLOR_RETURN_IF_ERROR(weights_length(a));
  if (search && x) return search_checks(*search, fn, a, *x);
  VEXLOR_RETURN_IF_ERROR(data_non_finite(a));
  if (fit) VEXLOR_RETURN_IF_ERROR(fit_counts(fn.name, a));
  if (two_block) VEXLOR_RETURN_IF_ERROR(counts_first(fn, a, shaped));
  if (x && (fn.name == "pls1_confirmatory_test" || fn.name == "pls3_confirmatory_test")) {
    return confirmatory_counts(fn, a, *x);
  }
  VEXLOR_RETURN_IF_ERROR(weights_values(fn, a));
  if (x) VEXLOR_RETURN_IF_ERROR(count_tables(fn, a, *x));
  // The keep search announces its grid (verbose) before its fold count;
  // refused here, a call that could not be copied prints no line.
  if (fn.name != "spls1_find_keep_optimal" || !x) return {};
  VEXLOR_ASSIGN_OR_RETURN(const auto keep_opts, keep_search(a));
  return keep_opts ? fold_count(x->rows, keep_opts->n_folds) : BindStatus{};
}

}  // namespace

std::span<const std::string_view> model_arrays_read(std::string_view function) {
  static constexpr std::string_view kPredict[] = {"beta"};
  static constexpr std::string_view kTransform[] = {"U",      "V",       "X_mean",
                                                    "X_scale", "Y_mean", "Y_scale"};
  static constexpr std::string_view kRotate[] = {
      "T", "P", "W", "Q", "coef", "beta", "weights", "selection_result.pvalues"};
  if (function == "pls1_predict") return kPredict;
  if (function == "pls3_transform" || function == "plssvd_transform") return kTransform;
  if (function == "rotate") return kRotate;
  return {};
}

bool scans_arrays_first(std::string_view function) {
  return function == "pls1_predict" || function == "pls3_transform" ||
         function == "plssvd_transform";
}

std::span<const std::string_view> model_vectors_checked() {
  static constexpr std::string_view kChecked[] = {"selection_result.pvalues"};
  return kChecked;
}

namespace {

// The functions whose wrapper hands its core to run_in_pool, which reads the
// thread limit and the memory budget before the core judges anything; the
// others run their cores on the calling thread and read neither.
bool runs_in_pool(std::string_view function) {
  return function != "preprocess" && function != "pls1_predict" &&
         function != "pls3_transform" && function != "plssvd_transform" && function != "rotate";
}

}  // namespace

std::optional<BindError> check_argument_headers(std::string_view function, Record headers) {
  std::unordered_set<std::string_view> seen;
  for (const Record::Field& f : headers.fields) {
    if (!seen.insert(f.name).second) return BindError::duplicate_key(f.name);
  }
  const FunctionSpec* spec = find_function(function);
  if (spec == nullptr) return BindError::unknown_function(function);
  if (auto names = check_argument_names(*spec, headers); !names) return std::move(names.error());
  if (auto taken = taker_checks(*spec, headers); !taken) return std::move(taken.error());
  const Arguments arguments{headers};
  if (auto checked = function_checks(spec->name, arguments); !checked) {
    return std::move(checked.error());
  }
  if (runs_in_pool(spec->name)) {
    if (auto limits = core::read_runtime_limits(); !limits) {
      return BindError::from_core(std::move(limits.error()));
    }
  }
  if (auto values = data_values(*spec, arguments); !values) return std::move(values.error());
  return std::nullopt;
}

}  // namespace vexlor::bind
