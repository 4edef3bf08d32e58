// Method names and their option records.

#include "vexlor/bind/method_args.hpp"

#include <array>
#include <string>

#include "vexlor/bind/format.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {
namespace {

const Value* find_arg(const Record* args, std::string_view key) {
  if (args == nullptr) return nullptr;
  const Value* v = args->find(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

BindError arg_error(std::string_view key, std::string_view label, std::string_view detail) {
  return BindError::invalid_args(core::fill_template("args['{}'] for {} {}", {key, label, detail}));
}

}  // namespace

BindResult<TestMethod> parse_test_method(std::string_view name) {
  if (auto method = core::test_method_from_name(name)) return *method;
  return bind_fail(BindError::invalid_args(core::fill_template("unknown method: {}", {name})));
}

BindStatus check_allowed_args(std::string_view label,
                              const Record* args,
                              std::span<const std::string_view> allowed) {
  if (args == nullptr) return {};
  for (const auto& field : args->fields) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == field.name;
    if (!known) {
      return bind_fail(BindError::invalid_args(
          core::fill_template("{} does not accept arg '{}'; allowed: {}",
                              {label, field.name, format_allowed_list(allowed)})));
    }
  }
  return {};
}

BindStatus check_allowed_args(std::string_view label,
                              const Record* args,
                              std::initializer_list<std::string_view> allowed) {
  return check_allowed_args(
      label, args, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

BindResult<std::uint64_t> args_count(const Record* args,
                                     std::string_view label,
                                     std::string_view key,
                                     std::uint64_t dflt) {
  const Value* v = find_arg(args, key);
  if (v == nullptr) return dflt;
  auto count = value_to_count(*v);
  if (!count) return bind_fail(arg_error(key, label, count.error()));
  return *count;
}

BindResult<bool> args_bool(const Record* args,
                           std::string_view label,
                           std::string_view key,
                           bool dflt) {
  const Value* v = find_arg(args, key);
  if (v == nullptr) return dflt;
  if (const bool* b = v->if_bool()) return *b;
  return bind_fail(arg_error(key, label, "must be a bool, got " + describe_value(*v)));
}

BindResult<ConfirmatoryArgs> parse_confirmatory_args(std::string_view name, const Record* args) {
  auto code = parse_test_method(name);
  if (!code) return bind_fail(std::move(code.error()));
  const std::string label = core::fill_template("test_method='{}'", {name});

  // Reads two counts (or a count and a bool) in table order, stopping at the
  // first failure.
  auto two_counts = [&](std::string_view k1,
                        std::uint64_t d1,
                        std::string_view k2,
                        std::uint64_t d2) -> BindResult<std::pair<std::uint64_t, std::uint64_t>> {
    if (auto ok = check_allowed_args(label, args, {k1, k2}); !ok)
      return bind_fail(std::move(ok.error()));
    auto a = args_count(args, label, k1, d1);
    if (!a) return bind_fail(std::move(a.error()));
    auto b = args_count(args, label, k2, d2);
    if (!b) return bind_fail(std::move(b.error()));
    return std::pair{*a, *b};
  };

  switch (*code) {
    case TestMethod::RawPerm: {
      auto r = two_counts("n_perm", 1000, "n_folds", 5);
      if (!r) return bind_fail(std::move(r.error()));
      return ConfirmatoryArgs{RawPermArgs{r->first, r->second}};
    }
    case TestMethod::SplitNb: {
      if (auto ok = check_allowed_args(label, args, {"n_splits", "force"}); !ok) {
        return bind_fail(std::move(ok.error()));
      }
      auto n_splits = args_count(args, label, "n_splits", 50);
      if (!n_splits) return bind_fail(std::move(n_splits.error()));
      auto force = args_bool(args, label, "force", false);
      if (!force) return bind_fail(std::move(force.error()));
      return ConfirmatoryArgs{SplitNbArgs{*n_splits, *force}};
    }
    case TestMethod::SplitExact: {
      auto r = two_counts("n_perm", 1000, "n_splits", 50);
      if (!r) return bind_fail(std::move(r.error()));
      return ConfirmatoryArgs{SplitExactArgs{r->first, r->second}};
    }
    case TestMethod::Auto: {
      auto r = two_counts("n_perm", 1000, "n_splits", 50);
      if (!r) return bind_fail(std::move(r.error()));
      return ConfirmatoryArgs{AutoArgs{r->first, r->second}};
    }
    case TestMethod::Score:
    case TestMethod::E: {
      if (auto ok = check_allowed_args(label, args, std::span<const std::string_view>{}); !ok) {
        return bind_fail(std::move(ok.error()));
      }
      if (*code == TestMethod::Score) return ConfirmatoryArgs{ScoreArgs{}};
      return ConfirmatoryArgs{EArgs{}};
    }
  }
  core::panic("parse_confirmatory_args: unknown test method code");
}

BindResult<ConfirmatoryArgs> parse_pls3_confirmatory_args(std::string_view name,
                                                          const Record* args) {
  if (name == "auto" || name == "split_nb" || name == "split_exact")
    return parse_confirmatory_args(name, args);
  return bind_fail(BindError::invalid_args(core::fill_template(
      "test_method='{}' is not available for pls3_confirmatory_test; allowed: {}",
      {name, format_allowed_list({"split_exact", "split_nb", "auto"})})));
}

BindResult<RotationOpts> parse_varimax_args(const Record* args) {
  constexpr std::string_view label = "method='varimax'";
  if (auto ok = check_allowed_args(label, args, {"max_iter", "tol", "kaiser_normalize"}); !ok) {
    return bind_fail(std::move(ok.error()));
  }
  RotationOpts opts;
  auto max_iter = args_count(args, label, "max_iter", opts.max_iter);
  if (!max_iter) return bind_fail(std::move(max_iter.error()));
  opts.max_iter = *max_iter;
  if (const Value* tol = find_arg(args, "tol")) {
    auto x = value_to_number(*tol);
    if (!x) return bind_fail(arg_error("tol", label, x.error()));
    opts.tol = *x;
  }
  auto kaiser = args_bool(args, label, "kaiser_normalize", opts.kaiser_normalize);
  if (!kaiser) return bind_fail(std::move(kaiser.error()));
  opts.kaiser_normalize = *kaiser;
  return opts;
}

BindResult<FindKeepOptimalOpts> parse_keep_optimal_args(const Record* args,
                                                        std::optional<std::uint64_t> seed,
                                                        bool verbose) {
  constexpr std::string_view label = "method='keep_optimal'";
  if (auto ok = check_allowed_args(label, args, {"n_folds"}); !ok)
    return bind_fail(std::move(ok.error()));
  auto n_folds = args_count(args, label, "n_folds", 5);
  if (!n_folds) return bind_fail(std::move(n_folds.error()));
  return FindKeepOptimalOpts{seed, *n_folds, verbose};
}

BindResult<WhichScores> parse_which(std::string_view name) {
  if (name == "x_scores") return WhichScores::XScores;
  if (name == "y_scores") return WhichScores::YScores;
  if (name == "both") return WhichScores::Both;
  return bind_fail(BindError::invalid_args(
      core::fill_template("unknown which: {}; allowed: ['x_scores', 'y_scores', 'both']", {name})));
}

}  // namespace vexlor::bind
