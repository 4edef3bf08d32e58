// Method names and their option records.

#include "vexlor/bind/method_args.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vexlor::bind {
namespace {

// Appends each pair with Record::with, keeping the given order.
Record args_of(std::vector<std::pair<std::string, Value>> entries) {
  Record r;
  for (auto& [name, value] : entries) r.with(name, std::move(value));
  return r;
}

// Requires a failure of kind invalid_args with no details and returns its message. On an
// unexpected success it records a failure and returns an empty string, so the caller's comparison
// fails too.
template <class T>
std::string error_of(const BindResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().kind, "invalid_args");
  EXPECT_TRUE(r.error().details.empty());
  return r.error().message;
}

// Only the six exact lowercase names parse, and test_method_name maps each code back to its name.
// Other casing, hyphens, surrounding spaces and the empty string are refused, and the input is
// echoed after 'unknown method: '.
TEST(ParseTestMethod, NamesMatchExactly) {
  const std::vector<std::pair<std::string, TestMethod>> known = {
      {"raw_perm", TestMethod::RawPerm},
      {"split_nb", TestMethod::SplitNb},
      {"split_exact", TestMethod::SplitExact},
      {"score", TestMethod::Score},
      {"e", TestMethod::E},
      {"auto", TestMethod::Auto}};
  for (const auto& [name, code] : known) {
    auto r = parse_test_method(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, code);
    EXPECT_EQ(test_method_name(code), name);
  }
  for (std::string bad : {"Auto", "raw-perm", " e", "", "e ", "{}"}) {
    EXPECT_EQ(error_of(parse_test_method(bad)), "unknown method: " + bad);
  }
}

// A null or empty record passes any allowed list. Otherwise the first key not in the list is
// refused, even if its value is null. With keys n_perm, bogus and other, the error names bogus,
// not other, and prints the allowed list in the given order.
TEST(CheckAllowedArgs, RefusesFirstUnknownKeyWhateverItsValue) {
  EXPECT_TRUE(check_allowed_args("L", nullptr, {}));
  Record empty;
  EXPECT_TRUE(check_allowed_args("L", &empty, {}));

  Record null_key = args_of({{"n_perm", Value::null()}});
  EXPECT_EQ(error_of(check_allowed_args("test_method='score'", &null_key, {})),
            "test_method='score' does not accept arg 'n_perm'; allowed: []");

  Record two = args_of(
      {{"n_perm", Value::integer(1)}, {"bogus", Value::integer(1)}, {"other", Value::null()}});
  EXPECT_EQ(error_of(check_allowed_args("L", &two, {"n_perm", "n_folds"})),
            "L does not accept arg 'bogus'; allowed: ['n_perm', 'n_folds']");
}

// A null record, a missing key and a null value all give nullptr; otherwise the pointer is the one
// find returns for that key.
TEST(FindArg, AbsentRecordKeyAndNullAreAllNone) {
  const Record r = args_of({{"a", Value::number(2.0)}, {"b", Value::null()}});
  EXPECT_EQ(find_arg(nullptr, "a"), nullptr);
  EXPECT_EQ(find_arg(&r, "b"), nullptr);
  EXPECT_EQ(find_arg(&r, "missing"), nullptr);
  EXPECT_EQ(find_arg(&r, "a"), r.find("a"));
}

// args_count uses the default for a null record, a missing key or a null value. It accepts a
// whole-valued double, so 2.0 gives 2, and an unsigned value. It refuses negatives and bools and
// prints the value as given. args_bool accepts only a boolean, so integer 1 is refused.
TEST(ArgsCountAndBool, DefaultsConversionsAndDetails) {
  Record r = args_of({{"a", Value::number(2.0)},
                      {"b", Value::null()},
                      {"c", Value::integer(-1)},
                      {"d", Value::boolean(true)},
                      {"e", Value::integer(1)},
                      {"f", Value::uinteger(7)}});
  EXPECT_EQ(*args_count(nullptr, "L", "a", 9), 9u);
  EXPECT_EQ(*args_count(&r, "L", "a", 9), 2u);
  EXPECT_EQ(*args_count(&r, "L", "b", 9), 9u);
  EXPECT_EQ(*args_count(&r, "L", "missing", 9), 9u);
  EXPECT_EQ(*args_count(&r, "L", "f", 9), 7u);
  EXPECT_EQ(error_of(args_count(&r, "L", "c", 9)),
            "args['c'] for L must be a non-negative whole number, got -1");
  EXPECT_EQ(error_of(args_count(&r, "L", "d", 9)),
            "args['d'] for L must be a non-negative whole number, got true");

  EXPECT_EQ(*args_bool(&r, "L", "d", false), true);
  EXPECT_EQ(*args_bool(&r, "L", "b", true), true);
  EXPECT_EQ(*args_bool(nullptr, "L", "d", false), false);
  EXPECT_EQ(error_of(args_bool(&r, "L", "e", false)), "args['e'] for L must be a bool, got 1");
}

// With no record, each method gets its own defaults where it has the field: 1000 permutations, 5
// folds, 50 splits and force false. For example, raw_perm gives RawPermArgs{1000, 5}, and an empty
// record behaves like none.
TEST(ParseConfirmatoryArgs, DefaultsPerMethod) {
  EXPECT_EQ(*parse_confirmatory_args("raw_perm", nullptr),
            (ConfirmatoryArgs{RawPermArgs{1000, 5}}));
  EXPECT_EQ(*parse_confirmatory_args("split_nb", nullptr),
            (ConfirmatoryArgs{SplitNbArgs{50, false}}));
  EXPECT_EQ(*parse_confirmatory_args("split_exact", nullptr),
            (ConfirmatoryArgs{SplitExactArgs{1000, 50}}));
  EXPECT_EQ(*parse_confirmatory_args("score", nullptr), (ConfirmatoryArgs{ScoreArgs{}}));
  EXPECT_EQ(*parse_confirmatory_args("e", nullptr), (ConfirmatoryArgs{EArgs{}}));
  EXPECT_EQ(*parse_confirmatory_args("auto", nullptr), (ConfirmatoryArgs{AutoArgs{1000, 50}}));
  EXPECT_EQ(parse_confirmatory_args("auto", nullptr)->method(), TestMethod::Auto);

  Record empty;
  EXPECT_TRUE(parse_confirmatory_args("score", &empty));
  // Given values replace the defaults even when zero, and a number like 2.0 becomes a count. A
  // null n_splits or a null force falls back to its default.
  Record given = args_of({{"n_folds", Value::integer(0)}, {"n_perm", Value::number(2.0)}});
  EXPECT_EQ(*parse_confirmatory_args("raw_perm", &given), (ConfirmatoryArgs{RawPermArgs{2, 0}}));
  Record force = args_of({{"force", Value::boolean(true)}, {"n_splits", Value::null()}});
  EXPECT_EQ(*parse_confirmatory_args("split_nb", &force),
            (ConfirmatoryArgs{SplitNbArgs{50, true}}));
  Record force_null = args_of({{"force", Value::null()}});
  EXPECT_EQ(*parse_confirmatory_args("split_nb", &force_null),
            (ConfirmatoryArgs{SplitNbArgs{50, false}}));
}

// Checks run in three stages and the first failure wins: the method name, then every key against
// that method's allowed list, then the values in the method's own parameter order. In the second
// split_exact case, n_perm is reported even though n_splits comes first in the record.
TEST(ParseConfirmatoryArgs, FailuresInOrder) {
  struct Case {
    std::string method;
    std::optional<Record> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The name is judged before the keys.
      {"bogus", args_of({{"x", Value::integer(1)}}), "unknown method: bogus"},
      {"score",
       args_of({{"n_perm", Value::null()}}),
       "test_method='score' does not accept arg 'n_perm'; allowed: []"},
      {"e",
       args_of({{"force", Value::boolean(true)}}),
       "test_method='e' does not accept arg 'force'; allowed: []"},
      {"raw_perm",
       args_of({{"n_splits", Value::integer(10)}}),
       "test_method='raw_perm' does not accept arg 'n_splits'; allowed: ['n_perm', 'n_folds']"},
      {"split_nb",
       args_of({{"n_perm", Value::integer(10)}}),
       "test_method='split_nb' does not accept arg 'n_perm'; allowed: ['n_splits', 'force']"},
      {"auto",
       args_of({{"force", Value::boolean(true)}}),
       "test_method='auto' does not accept arg 'force'; allowed: ['n_perm', 'n_splits']"},
      // Keys are judged before values, and values in table order.
      {"split_exact",
       args_of({{"n_perm", Value::integer(-1)}, {"zzz", Value::integer(1)}}),
       "test_method='split_exact' does not accept arg 'zzz'; allowed: ['n_perm', 'n_splits']"},
      {"split_exact",
       args_of({{"n_splits", Value::number(2.5)}, {"n_perm", Value::integer(-1)}}),
       "args['n_perm'] for test_method='split_exact' must be a non-negative whole number, got -1"},
      {"split_nb",
       args_of({{"force", Value::integer(1)}}),
       "args['force'] for test_method='split_nb' must be a bool, got 1"},
      {"raw_perm",
       args_of({{"n_folds", Value::str("5")}}),
       "args['n_folds'] for test_method='raw_perm' must be a non-negative whole number, got the "
       "string \"5\""},
  };
  for (const auto& c : cases) {
    // A missing optional record is passed as nullptr, meaning no args.
    const Record* args = c.args ? &*c.args : nullptr;
    EXPECT_EQ(error_of(parse_confirmatory_args(c.method, args)), c.message) << c.method;
  }
}

// pls3 accepts only split_exact, split_nb and auto, with the same defaults and key checks as
// parse_confirmatory_args. Any other name, even one valid elsewhere, gets a single message listing
// the three.
TEST(ParsePls3ConfirmatoryArgs, OnlySplitMethodsAndAuto) {
  EXPECT_EQ(*parse_pls3_confirmatory_args("split_nb", nullptr),
            (ConfirmatoryArgs{SplitNbArgs{50, false}}));
  EXPECT_EQ(*parse_pls3_confirmatory_args("auto", nullptr), (ConfirmatoryArgs{AutoArgs{1000, 50}}));
  EXPECT_TRUE(parse_pls3_confirmatory_args("split_exact", nullptr));
  for (std::string name : {"raw_perm", "score", "e", "bogus", "Auto"}) {
    EXPECT_EQ(error_of(parse_pls3_confirmatory_args(name, nullptr)),
              "test_method='" + name +
                  "' is not available for pls3_confirmatory_test; allowed: ['split_exact', "
                  "'split_nb', 'auto']");
  }
  Record bad = args_of({{"n_folds", Value::integer(3)}});
  EXPECT_EQ(
      error_of(parse_pls3_confirmatory_args("split_exact", &bad)),
      "test_method='split_exact' does not accept arg 'n_folds'; allowed: ['n_perm', 'n_splits']");
}

// The defaults are max_iter 50, tol 1e-8 and kaiser_normalize true. tol takes any number,
// including NaN and a negative integer converted to -3.0, but not a string or bool. max_iter must
// be a non-negative whole number and is read first, so a record with both wrong reports max_iter.
TEST(ParseVarimaxArgs, DefaultsValuesAndFailures) {
  EXPECT_EQ(*parse_varimax_args(nullptr), (RotationOpts{50, 1e-8, true}));
  Record given = args_of({{"kaiser_normalize", Value::boolean(false)},
                          {"tol", Value::integer(-3)},
                          {"max_iter", Value::uinteger(0)}});
  EXPECT_EQ(*parse_varimax_args(&given), (RotationOpts{0, -3.0, false}));
  Record nan_tol = args_of({{"tol", Value::number(std::nan(""))}});
  EXPECT_TRUE(std::isnan(parse_varimax_args(&nan_tol)->tol));

  Record bad_tol = args_of({{"tol", Value::str("x")}});
  EXPECT_EQ(error_of(parse_varimax_args(&bad_tol)),
            "args['tol'] for method='varimax' must be a number, got the string \"x\"");
  Record bool_tol = args_of({{"tol", Value::boolean(true)}});
  EXPECT_EQ(error_of(parse_varimax_args(&bool_tol)),
            "args['tol'] for method='varimax' must be a number, got true");
  Record bad_key = args_of({{"gamma", Value::number(1.0)}});
  EXPECT_EQ(error_of(parse_varimax_args(&bad_key)),
            "method='varimax' does not accept arg 'gamma'; allowed: ['max_iter', 'tol', "
            "'kaiser_normalize']");
  // max_iter is read before tol.
  Record both = args_of({{"tol", Value::str("x")}, {"max_iter", Value::number(1.5)}});
  EXPECT_EQ(error_of(parse_varimax_args(&both)),
            "args['max_iter'] for method='varimax' must be a non-negative whole number, got 1.5");
  Record kaiser = args_of({{"kaiser_normalize", Value::integer(0)}});
  EXPECT_EQ(error_of(parse_varimax_args(&kaiser)),
            "args['kaiser_normalize'] for method='varimax' must be a bool, got 0");
}

// seed and verbose come from the caller, not the record. The record may only set n_folds, default
// 5, which must be a non-negative whole number.
TEST(ParseKeepOptimalArgs, PassesSeedAndVerboseThrough) {
  EXPECT_EQ(*parse_keep_optimal_args(nullptr, 42u, true), (FindKeepOptimalOpts{42u, 5, true}));
  Record folds = args_of({{"n_folds", Value::integer(3)}});
  EXPECT_EQ(*parse_keep_optimal_args(&folds, std::nullopt, false),
            (FindKeepOptimalOpts{std::nullopt, 3, false}));
  Record bad = args_of({{"n_perm", Value::integer(3)}});
  EXPECT_EQ(error_of(parse_keep_optimal_args(&bad, std::nullopt, false)),
            "spls1_find_keep_optimal does not accept arg 'n_perm'; allowed: ['n_folds']");
  Record neg = args_of({{"n_folds", Value::integer(-2)}});
  EXPECT_EQ(
      error_of(parse_keep_optimal_args(&neg, std::nullopt, false)),
      "args['n_folds'] for spls1_find_keep_optimal must be a non-negative whole number, got -2");
}

// Only x_scores, y_scores and both match, exactly; anything else is refused and the allowed list
// is appended.
TEST(ParseWhich, ExactNames) {
  EXPECT_EQ(*parse_which("x_scores"), WhichScores::XScores);
  EXPECT_EQ(*parse_which("y_scores"), WhichScores::YScores);
  EXPECT_EQ(*parse_which("both"), WhichScores::Both);
  for (std::string bad : {"X_scores", "", "both "}) {
    EXPECT_EQ(error_of(parse_which(bad)),
              "unknown which: " + bad + "; allowed: ['x_scores', 'y_scores', 'both']");
  }
}

}  // namespace
}  // namespace vexlor::bind
