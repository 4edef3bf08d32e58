// The checks of a call on its argument headers, before any array is copied:
// the names as call() checks them, each argument as its taker reads it, the
// data shapes, each function's records and options through the same routines
// its wrapper calls, then the values the core refuses first, from what the
// headers hold.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fns/find_k.hpp"
#include "fns/fns.hpp"
#include "fns/k_mode.hpp"
#include "vexlor/bind/method_args.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/precheck.hpp"
#include "vexlor/bind/takers.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/core/perm_null.hpp"
#include "vexlor/core/pls3.hpp"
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
};

BindStatus confirmatory(const Arguments& a, bool two_block) {
  const auto method = a.str("test_method");
  std::optional<Record> args;
  if (!method || !a.record("args", args)) return {};
  auto parsed = two_block ? parse_pls3_confirmatory_args(*method, args_ptr(args))
                          : parse_confirmatory_args(*method, args_ptr(args));
  if (!parsed) return bind_fail(std::move(parsed.error()));
  return {};
}

BindStatus find_k_optimal(const Arguments& a) {
  const auto selector = a.str("selector");
  const Value* diagnostic = a.value("diagnostic");
  std::optional<Record> args;
  if (!selector || !a.record("args", args)) return {};
  std::optional<std::string> diagnostic_name;
  if (diagnostic != nullptr && !diagnostic->is_null()) {
    if (diagnostic->if_str() == nullptr) return {};
    diagnostic_name = std::string(diagnostic->if_str()->view());
  }
  VEXLOR_RETURN_IF_ERROR(fns::parse_find_k_optimal_opts(*selector, diagnostic_name, args));
  return {};
}

BindStatus find_k_sequence(const Arguments& a) {
  const auto method = a.str("test_method");
  const Value* alpha_value = a.value("alpha");
  std::optional<Record> args;
  if (!method || !a.record("args", args)) return {};
  std::optional<double> alpha;
  if (alpha_value != nullptr && !alpha_value->is_null()) {
    auto number = value_to_number(*alpha_value);
    if (!number) return {};
    alpha = *number;
  }
  VEXLOR_RETURN_IF_ERROR(fns::parse_find_k_sequence_opts(*method, alpha, args));
  return {};
}

BindStatus pls1_fit(const Arguments& a) {
  const Value* k_max = a.value("k_max");
  std::optional<Record> find_k_args;
  if (k_max == nullptr || !a.record("find_k_args", find_k_args)) return {};
  const bool has_k_max = !k_max->is_null();
  if (has_k_max && !value_to_count(*k_max)) return {};
  if (const auto mode = a.str("k")) {
    return fns::check_k_mode_args(*mode, has_k_max, args_ptr(find_k_args));
  }
  // A whole-number k: the mode's arguments are refused before k is read.
  if (has_k_max || find_k_args) return bind_fail(k_args_need_mode_error());
  if (const Value* k = a.value("k"); k != nullptr && !k->is_null()) {
    if (auto count = value_to_count(*k); !count) return bind_fail(k_arg_error(count.error()));
  }
  return {};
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
  if (fn == "pls1_fit") return pls1_fit(a);
  if (fn == "pls1_predict") return predict(a);
  if (fn == "pls3_transform" || fn == "plssvd_transform") return transform(a);
  if (fn == "rotate") return rotate(a);
  if (fn == "pls1_rotation_stability") return rotation_stability(a);
  if (fn == "pls1_confirmatory_test") return confirmatory(a, false);
  if (fn == "pls3_confirmatory_test") return confirmatory(a, true);
  if (fn == "pls1_find_k_optimal" || fn == "spls1_find_k_optimal") return find_k_optimal(a);
  if (fn == "pls1_find_k_sequence" || fn == "spls1_find_k_sequence") return find_k_sequence(a);
  if (fn == "spls1_find_keep_optimal") {
    std::optional<Record> args;
    if (!a.record("args", args)) return {};
    VEXLOR_RETURN_IF_ERROR(parse_keep_optimal_args(args_ptr(args), std::nullopt, false));
  }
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
  if (auto st = core::check_fit_args(x->cols, core::VecView{}, *k_count, keep); !st) {
    return bind_fail(BindError::from_core(std::move(st.error())));
  }
  return {};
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
    auto count = [&](std::string_view name, std::uint64_t otherwise) {
      const Value* v = a.value(name);
      return v != nullptr && !v->is_null() ? *value_to_count(*v) : otherwise;
    };
    const Value* tol = a.value("tol");
    const double tol_value = tol != nullptr && !tol->is_null() ? *value_to_number(*tol) : dflt.tol;
    if (auto st = core::check_spls3_opts(count("keep_X", xv.cols), count("keep_Y", yv.cols),
                                         xv.cols, yv.cols, count("max_iter", dflt.max_iter),
                                         tol_value);
        !st) {
      return bind_fail(BindError::from_core(std::move(st.error())));
    }
  }
  if (weights == nullptr || weights->if_vector() == nullptr) return {};
  const core::VecView no_values{nullptr, weights->if_vector()->size(), 1};
  const Value* k = a.value("k");
  if (auto prepared = core::pls3_prepare(xv, yv, *value_to_count(*k), no_values, {}); !prepared) {
    return bind_fail(BindError::from_core(std::move(prepared.error())));
  }
  core::panic("pls3_prepare took weights");
}

// The counts the core judges before anything else it reads: n_perm of
// pls1_perm_null, the keep of a sparse k search, then k (k_max of a k
// search) at least 1 and at most the
// columns it may take (the smaller block's of a two-block fit), in the
// core's words (and the rotation diagnostic's k of 1). Whether the values
// may be judged next: not when the core refuses k by a rule of its own
// first (the rotation diagnostic's k above 7), which is left to the call.
BindResult<bool> counts_first(const FunctionSpec& fn, const Arguments& a) {
  const auto x = a.matrix("X");
  const std::string_view name = fn.find_param("k_max") != nullptr ? "k_max" : "k";
  const Value* k = a.value(name);
  const auto count = k != nullptr ? value_to_count(*k) : std::unexpected(std::string());
  if (!x || !count) return true;
  const auto invalid = [](std::string text) {
    return bind_fail(BindError::from_core(core::CoreError::InvalidArgument{std::move(text)}));
  };
  if (const Value* n_perm = a.value("n_perm"); fn.name == "pls1_perm_null" && n_perm != nullptr &&
                                               !n_perm->is_null()) {
    if (const std::uint64_t n = *value_to_count(*n_perm); n < core::kMinPermNullPerms) {
      return invalid(core::fill_template(
          "n_perm must be \u2265 {}, got {}",
          {core::format_count(core::kMinPermNullPerms), core::format_count(n)}));
    }
  }
  // A sparse k search judges its keep first.
  const Value* keep = a.value("keep");
  if (keep != nullptr && !keep->is_null() && name == "k_max") {
    if (auto st = core::check_keep(*value_to_count(*keep), x->cols); !st) {
      return bind_fail(BindError::from_core(std::move(st.error())));
    }
  }
  if (*count == 0) return invalid(std::string(name) + " must be >= 1");
  std::uint64_t limit = x->cols;
  if (const auto y = a.matrix("Y"); y && fn.find_param("y") == nullptr) {
    limit = std::min(limit, y->cols);
  }
  if (*count > limit) {
    return bind_fail(BindError::from_core(core::CoreError::KExceedsMax{*count, limit}));
  }
  if (fn.name != "pls1_rotation_stability") return true;
  if (*count == 1) {
    return invalid("k=1: rotation indeterminacy diagnostic is meaningless on a 1-D subspace");
  }
  // The signed permutations of the diagnostic are enumerated up to k = 7.
  constexpr std::uint64_t kMaxRotationK = 7;
  return *count <= kMaxRotationK;
}

// The level of a sequential k search (alpha, or find_k_args['alpha'] of
// pls1_fit's 'sequence'), which its core judges after k_max: a number in
// (0, 1), in the core's words.
BindStatus search_level(const Arguments& a) {
  const Value* alpha = a.value("alpha");
  std::optional<Record> find_k_args;
  if (a.str("k") == "sequence" && a.record("find_k_args", find_k_args) && find_k_args) {
    alpha = find_arg(&*find_k_args, "alpha");
  }
  const auto level = alpha != nullptr && !alpha->is_null() ? value_to_number(*alpha)
                                                           : std::unexpected(std::string());
  if (!level || (*level > 0.0 && *level < 1.0)) return {};
  const std::string text = core::format_shortest(*level);
  return bind_fail(BindError::from_core(core::CoreError::InvalidArgument{
      std::isnan(*level) ? "alpha must be a number, got " + text
                         : "alpha must satisfy 0 < alpha < 1, got " + text}));
}

// The weights' values, as the core judges them: non-finite, negative, all
// zero. The two-block fits refuse weights whatever they hold (earlier).
BindStatus weights_values(const FunctionSpec& fn, const Arguments& a) {
  const bool weights_read =
      fn.find_param("y") != nullptr || fn.name == "preprocess" || fn.name == "split_nb_gate";
  const Value* weights = a.value("weights");
  if (!weights_read || weights == nullptr || weights->if_vector() == nullptr) return {};
  const Held held = weights->if_vector()->held();
  if (held.non_finite()) return non_finite_fail();
  if (held.negative < 0.0) {
    return bind_fail(BindError::from_core(core::CoreError::InvalidWeights{"negative"}));
  }
  if (held.all_zero()) {
    return bind_fail(BindError::from_core(core::CoreError::InvalidWeights{"all_zero"}));
  }
  return {};
}

// Step 5, in each core's order: the two-block fits refuse weights first; the
// k searches (pls1_fit's modes among them) judge k_max and then the weights
// before the data's values; the permutation null, the rotation diagnostic and
// the keep search judge k before them. Then a NaN or an infinity in the data
// arrays (X before the others); a whole k of a fit, and k of the confirmatory
// test and of a two-block fit, after them; then the weights. rotate's W and
// L are the rotation's to refuse, after its options (step 4).
BindStatus data_values(const FunctionSpec& fn, const Arguments& a) {
  if (fn.name == "rotate") return {};
  const bool two_block = fn.name == "pls3_fit" || fn.name == "plssvd_fit" || fn.name == "spls3_fit";
  const bool fit = fn.name == "pls1_fit" || fn.name == "spls1_fit";
  const bool search = fn.find_param("k_max") != nullptr && (!fit || a.str("k"));
  const bool k_first = search || fn.name == "pls1_perm_null" ||
                       fn.name == "pls1_rotation_stability" || fn.name == "spls1_find_keep_optimal";
  if (two_block) VEXLOR_RETURN_IF_ERROR(two_block_weights(fn.name, a));
  if (k_first) {
    VEXLOR_ASSIGN_OR_RETURN(const bool go_on, counts_first(fn, a));
    if (!go_on) return {};
  }
  if (search) {
    VEXLOR_RETURN_IF_ERROR(search_level(a));
    VEXLOR_RETURN_IF_ERROR(weights_values(fn, a));
  }
  for (std::string_view name : {"X", "gram", "y", "Y", "X_new", "Y_new"}) {
    const Value* v = a.value(name);
    if (v != nullptr && holds_non_finite(*v)) return non_finite_fail();
  }
  if (fit && !search) VEXLOR_RETURN_IF_ERROR(fit_counts(fn.name, a));
  if (two_block || fn.name == "pls1_confirmatory_test") {
    VEXLOR_RETURN_IF_ERROR(counts_first(fn, a));
  }
  if (!search) VEXLOR_RETURN_IF_ERROR(weights_values(fn, a));
  return {};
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

std::span<const std::string_view> model_vectors_checked() {
  static constexpr std::string_view kChecked[] = {"selection_result.pvalues"};
  return kChecked;
}

std::optional<BindError> check_argument_headers(std::string_view function, Record headers) {
  std::unordered_set<std::string_view> seen;
  for (const Record::Field& f : headers.fields) {
    if (!seen.insert(f.name).second) return BindError::duplicate_key(f.name);
  }
  const FunctionSpec* spec = find_function(function);
  if (spec == nullptr) return BindError::unknown_function(function);
  if (auto names = check_argument_names(*spec, headers); !names) return std::move(names.error());
  if (auto taken = taker_checks(*spec, headers); !taken) return std::move(taken.error());
  if (auto mismatch = data_shape_error(*spec, headers)) return mismatch;
  const Arguments arguments{headers};
  if (auto checked = function_checks(spec->name, arguments); !checked) {
    return std::move(checked.error());
  }
  if (auto values = data_values(*spec, arguments); !values) return std::move(values.error());
  return std::nullopt;
}

}  // namespace vexlor::bind
