// Method names and their option records.

#include "vexlor/bind/method_args.hpp"

#include <array>
#include <string>

#include "vexlor/bind/format.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {
namespace {

// Builds the shared message shape for a bad key inside an args record, so the text names both the
// key and the method or function it was given to, e.g. "args['n_perm'] for test_method='auto' "
// followed by the converter's detail.
BindError arg_error(std::string_view key, std::string_view label, std::string_view detail) {
  return BindError::invalid_args(core::fill_template("args['{}'] for {} {}", {key, label, detail}));
}

}  // namespace

// An absent key and a key bound to null read the same: both give nullptr, so every caller falls
// back to its default in either case. A null record, meaning no args were passed at all, also
// gives nullptr.
const Value* find_arg(const Record* args, std::string_view key) {
  if (args == nullptr) return nullptr;
  const Value* v = args->find(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// Name matching is left to core::test_method_from_name; any name it does not recognise becomes an
// invalid_args error that quotes the name.
BindResult<TestMethod> parse_test_method(std::string_view name) {
  if (auto method = core::test_method_from_name(name)) return *method;
  return bind_fail(BindError::invalid_args(core::fill_template("unknown method: {}", {name})));
}

// A null record passes. Otherwise the first field whose name is not in allowed fails, and the
// message lists every allowed name. A field bound to null is still checked by name, so an unknown
// key with a null value is rejected too.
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

// Overload for brace lists such as {"n_perm", "n_folds"}. The list's backing array lives until the
// end of the full call expression, so the span built from it stays valid through the forwarded
// call.
BindStatus check_allowed_args(std::string_view label,
                              const Record* args,
                              std::initializer_list<std::string_view> allowed) {
  return check_allowed_args(
      label, args, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// Absent or null gives dflt unchanged. Otherwise value_to_count decides what is a valid count, and
// its error text is wrapped with the key and the label.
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

// Only a real bool is accepted. A number such as 0 or 1 is rejected, and the message describes the
// value that was received.
BindResult<bool> args_bool(const Record* args,
                           std::string_view label,
                           std::string_view key,
                           bool dflt) {
  const Value* v = find_arg(args, key);
  if (v == nullptr) return dflt;
  if (const bool* b = v->if_bool()) return *b;
  return bind_fail(arg_error(key, label, "must be a bool, got " + describe_value(*v)));
}

// The method name is resolved first, so an unknown name is reported before any key. Each branch
// then checks the allowed keys before reading any value, so an unknown key is reported before a
// bad value.
BindResult<ConfirmatoryArgs> parse_confirmatory_args(std::string_view name, const Record* args) {
  VEXLOR_ASSIGN_OR_RETURN(const TestMethod code, parse_test_method(name));
  const std::string label = core::fill_template("test_method='{}'", {name});

  // Reads two counts (or a count and a bool) in table order, stopping at the
  // first failure.
  auto two_counts = [&](std::string_view k1,
                        std::uint64_t d1,
                        std::string_view k2,
                        std::uint64_t d2) -> BindResult<std::pair<std::uint64_t, std::uint64_t>> {
    VEXLOR_RETURN_IF_ERROR(check_allowed_args(label, args, {k1, k2}));
    VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t a, args_count(args, label, k1, d1));
    VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t b, args_count(args, label, k2, d2));
    return std::pair{a, b};
  };

  switch (code) {
    case TestMethod::RawPerm: {
      // E.g. args {n_perm: 200} gives RawPermArgs{200, 5}, because n_folds falls back to 5.
      VEXLOR_ASSIGN_OR_RETURN(const auto r, two_counts("n_perm", 1000, "n_folds", 5));
      return ConfirmatoryArgs{RawPermArgs{r.first, r.second}};
    }
    case TestMethod::SplitNb: {
      // This method pairs a count with a bool, so it is read by hand in the same order: keys
      // checked, then n_splits (default 50), then force (default false).
      VEXLOR_RETURN_IF_ERROR(check_allowed_args(label, args, {"n_splits", "force"}));
      VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t n_splits,
                              args_count(args, label, "n_splits", 50));
      VEXLOR_ASSIGN_OR_RETURN(const bool force, args_bool(args, label, "force", false));
      return ConfirmatoryArgs{SplitNbArgs{n_splits, force}};
    }
    case TestMethod::SplitExact: {
      VEXLOR_ASSIGN_OR_RETURN(const auto r, two_counts("n_perm", 1000, "n_splits", 50));
      return ConfirmatoryArgs{SplitExactArgs{r.first, r.second}};
    }
    case TestMethod::Auto: {
      VEXLOR_ASSIGN_OR_RETURN(const auto r, two_counts("n_perm", 1000, "n_splits", 50));
      return ConfirmatoryArgs{AutoArgs{r.first, r.second}};
    }
    case TestMethod::Score:
    case TestMethod::E: {
      // These two methods take no args. The empty allowed list makes any field of a non-null
      // record an error, while a missing record passes.
      VEXLOR_RETURN_IF_ERROR(check_allowed_args(label, args, std::span<const std::string_view>{}));
      if (code == TestMethod::Score) return ConfirmatoryArgs{ScoreArgs{}};
      return ConfirmatoryArgs{EArgs{}};
    }
  }
  // Reached only if code holds a value outside the listed enumerators, because every named case
  // returns above.
  core::panic("parse_confirmatory_args: unknown test method code");
}

BindResult<ConfirmatoryArgs> parse_pls3_confirmatory_args(std::string_view name,
                                                          const Record* args) {
  // Only these three names go on to the shared parser. Any other name fails here with the list of
  // the three, whether or not parse_test_method would know it.
  if (name == "auto" || name == "split_nb" || name == "split_exact")
    return parse_confirmatory_args(name, args);
  return bind_fail(BindError::invalid_args(core::fill_template(
      "test_method='{}' is not available for pls3_confirmatory_test; allowed: {}",
      {name, format_allowed_list({"split_exact", "split_nb", "auto"})})));
}

// Defaults come from a default-constructed RotationOpts, and each key that is present replaces one
// field. tol goes through value_to_number rather than args_count, so it may be fractional.
BindResult<RotationOpts> parse_varimax_args(const Record* args) {
  constexpr std::string_view label = "method='varimax'";
  VEXLOR_RETURN_IF_ERROR(check_allowed_args(label, args, {"max_iter", "tol", "kaiser_normalize"}));
  RotationOpts opts;
  VEXLOR_ASSIGN_OR_RETURN(opts.max_iter, args_count(args, label, "max_iter", opts.max_iter));
  // tol has no helper of its own. Its absence or null leaves opts.tol as constructed.
  if (const Value* tol = find_arg(args, "tol")) {
    auto x = value_to_number(*tol);
    if (!x) return bind_fail(arg_error("tol", label, x.error()));
    opts.tol = *x;
  }
  VEXLOR_ASSIGN_OR_RETURN(opts.kaiser_normalize,
                          args_bool(args, label, "kaiser_normalize", opts.kaiser_normalize));
  return opts;
}

// seed and verbose come from the caller's own arguments. Only n_folds (default 5) is read from the
// args record.
BindResult<FindKeepOptimalOpts> parse_keep_optimal_args(const Record* args,
                                                        std::optional<std::uint64_t> seed,
                                                        bool verbose) {
  // The function has no method argument: its args are named by the function.
  constexpr std::string_view label = "spls1_find_keep_optimal";
  VEXLOR_RETURN_IF_ERROR(check_allowed_args(label, args, {"n_folds"}));
  VEXLOR_ASSIGN_OR_RETURN(const std::uint64_t n_folds, args_count(args, label, "n_folds", 5));
  return FindKeepOptimalOpts{seed, n_folds, verbose};
}

// Exact, case-sensitive match on the three names. Anything else, including an empty name, fails
// with the list.
BindResult<WhichScores> parse_which(std::string_view name) {
  if (name == "x_scores") return WhichScores::XScores;
  if (name == "y_scores") return WhichScores::YScores;
  if (name == "both") return WhichScores::Both;
  return bind_fail(BindError::invalid_args(
      core::fill_template("unknown which: {}; allowed: ['x_scores', 'y_scores', 'both']", {name})));
}

}  // namespace vexlor::bind
