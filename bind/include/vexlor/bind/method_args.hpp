#pragma once
// Method names and their option records.
//
// Several functions take a method name (test_method, diagnostic, method,
// which) and a free record of method options whose allowed keys depend on the
// method. These parsers turn a name into its code, refuse keys the method does
// not take, read each option with its default and return a typed record. The
// args record is only read: nothing is taken, moved or marked consumed.
//
// Every failure is kind "invalid_args" with empty details; the first failure
// ends a parse. Order within a parse: the method name, then keys outside the
// allowed list (in the record's order), then the fields in table order.
// Counts are not bounded here (0 passes); the cores judge them.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/takers.hpp"  // TestMethod
#include "vexlor/bind/value.hpp"
#include "vexlor/core/find_keep.hpp"
#include "vexlor/core/varimax.hpp"

namespace vexlor::bind {

// "raw_perm", "split_nb", "split_exact", "score", "e", "auto"; the one table of
// method names lives in the core.
using core::test_method_name;

// The options of each test method. Field defaults are the method's defaults.
struct RawPermArgs {
  std::uint64_t n_perm = 1000;
  std::uint64_t n_folds = 5;
  bool operator==(const RawPermArgs&) const = default;
};
struct SplitNbArgs {
  std::uint64_t n_splits = 50;
  bool force = false;
  bool operator==(const SplitNbArgs&) const = default;
};
struct SplitExactArgs {
  std::uint64_t n_perm = 1000;
  std::uint64_t n_splits = 50;
  bool operator==(const SplitExactArgs&) const = default;
};
struct ScoreArgs {
  bool operator==(const ScoreArgs&) const = default;
};
struct EArgs {
  bool operator==(const EArgs&) const = default;
};
struct AutoArgs {
  std::uint64_t n_perm = 1000;
  std::uint64_t n_splits = 50;
  bool operator==(const AutoArgs&) const = default;
};

// A parsed test method and its options: the variant index is the TestMethod
// code.
struct ConfirmatoryArgs {
  using Payload =
      std::variant<RawPermArgs, SplitNbArgs, SplitExactArgs, ScoreArgs, EArgs, AutoArgs>;
  Payload args;

  TestMethod method() const { return static_cast<TestMethod>(args.index()); }
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&args);
  }
  bool operator==(const ConfirmatoryArgs&) const = default;
};

// Options of method 'varimax', owned by the rotation core.
using core::RotationOpts;

// Options of the keep search (the core's record; its k travels apart). seed
// and verbose are the wrapper's arguments passed through.
using core::FindKeepOptimalOpts;

// The side of the scores a two-block transform returns.
enum class WhichScores : std::uint8_t { XScores = 0, YScores = 1, Both = 2 };

// Exact, case-sensitive match of the whole name; else "unknown method: {name}".
BindResult<TestMethod> parse_test_method(std::string_view name);

// Absent args pass. Otherwise the first key (in record order) not in `allowed`
// fails with "{label} does not accept arg '{key}'; allowed: ['a', 'b']",
// whatever its value (a null value is refused too).
BindStatus check_allowed_args(std::string_view label,
                              const Record* args,
                              std::span<const std::string_view> allowed);
BindStatus check_allowed_args(std::string_view label,
                              const Record* args,
                              std::initializer_list<std::string_view> allowed);

// args[key] as a count (value_to_count) or a Bool; absent args, an absent key
// or a Null value give the default. Failure: "args['{key}'] for {label} {detail}".
BindResult<std::uint64_t> args_count(const Record* args,
                                     std::string_view label,
                                     std::string_view key,
                                     std::uint64_t dflt);
BindResult<bool> args_bool(const Record* args,
                           std::string_view label,
                           std::string_view key,
                           bool dflt);

// The method's code, its allowed keys, then its fields in table order.
BindResult<ConfirmatoryArgs> parse_confirmatory_args(std::string_view name, const Record* args);
// Only "auto", "split_nb" and "split_exact"; any other name (known or not)
// fails with "test_method='{}' is not available for pls3_confirmatory_test;
// allowed: ['split_exact', 'split_nb', 'auto']".
BindResult<ConfirmatoryArgs> parse_pls3_confirmatory_args(std::string_view name,
                                                          const Record* args);
// Keys max_iter, tol, kaiser_normalize under the label "method='varimax'".
BindResult<RotationOpts> parse_varimax_args(const Record* args);
// Key n_folds under the label "spls1_find_keep_optimal".
BindResult<FindKeepOptimalOpts> parse_keep_optimal_args(const Record* args,
                                                        std::optional<std::uint64_t> seed,
                                                        bool verbose);
// "x_scores", "y_scores", "both"; else "unknown which: {}; allowed: [...]".
BindResult<WhichScores> parse_which(std::string_view name);

// Conveniences for an args record held by a taker's optional.
inline const Record* args_ptr(const std::optional<Record>& args) { return args ? &*args : nullptr; }

// args[key] when args is present and holds key with a value other than Null;
// else null. Absent and Null mean the same to every args reader.
const Value* find_arg(const Record* args, std::string_view key);

}  // namespace vexlor::bind
