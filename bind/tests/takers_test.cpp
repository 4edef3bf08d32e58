/*
 * Tests the takers that pull named arguments out of a CallArgs. A take finds its entry by name,
 * marks it consumed and leaves null in its place, whether it succeeds or fails. A failure has kind
 * invalid_argument, no details, and a message that begins with the argument's name. The seed
 * taker's accepted and rejected forms are laid out in tables. finish_args then reports the first
 * entry that is unconsumed and non-null. check_diagnostic_only_arg ties one args key to a set of
 * diagnostic methods.
 */
#include "vexlor/bind/takers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace vexlor::bind {
namespace {

// One consumed flag per entry, the invariant the takers rely on. function_name supplies the
// "pls1_fit()" prefix in finish_args messages.
CallArgs make_args(std::vector<Record::Field> entries) {
  CallArgs a;
  a.entries = std::move(entries);
  a.consumed.assign(a.entries.size(), false);
  a.function_name = "pls1_fit";
  return a;
}

CallArgs one(std::string name, Value v) { return make_args({{std::move(name), std::move(v)}}); }

// Returns "<taken>" on success, so a case that should fail shows the mismatch in the comparison.
// Every error must have kind invalid_argument and no details.
template <class T>
std::string message_of(const BindResult<T>& r) {
  if (r) return "<taken>";
  EXPECT_EQ(r.error().kind, "invalid_argument");
  EXPECT_TRUE(r.error().details.empty());
  return r.error().message;
}

TEST(TakeSeed, AcceptedValues) {
  struct Case {
    const char* what;
    Value v;
    std::optional<std::uint64_t> seed;
  } cases[] = {
      {"max string", Value::str("18446744073709551615"), 18446744073709551615ull},
      {"leading zeros", Value::str("007"), 7},
      {"seventeen digits", Value::str("12345678901234567"), 12345678901234567ull},
      {"2^53 float", Value::number(9007199254740992.0), 9007199254740992ull},
      {"negative zero", Value::number(-0.0), 0},
      {"uint", Value::uinteger(18446744073709551615ull), 18446744073709551615ull},
      {"int", Value::integer(5), 5},
      {"null", Value(), std::nullopt},
  };
  for (Case& c : cases) {
    CallArgs a = one("seed", std::move(c.v));
    auto r = take_seed(a);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(*r, c.seed) << c.what;
    EXPECT_TRUE(a.consumed[0]);
  }
  // An argument that is absent altogether also gives no seed, with no error.
  CallArgs absent = make_args({});
  EXPECT_EQ(*take_seed(absent), std::nullopt);
}

TEST(TakeSeed, RejectedValues) {
  const std::string prefix = "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got ";
  struct Case {
    Value v;
    std::string got;
  } cases[] = {
      {Value::str("18446744073709551616"), "the string \"18446744073709551616\""},
      {Value::str("99999999999999999999999"), "the string \"99999999999999999999999\""},
      {Value::str(""), "the string \"\""},
      {Value::str("+5"), "the string \"+5\""},
      {Value::str("-1"), "the string \"-1\""},
      {Value::str(" 5"), "the string \" 5\""},
      {Value::str("1_000"), "the string \"1_000\""},
      {Value::number(9007199254740994.0), "9007199254740994"},
      {Value::number(1.5), "1.5"},
      {Value::number(std::nan("")), "NaN"},
      {Value::number(-1.0), "-1"},
      {Value::boolean(true), "true"},
      {Value::integer(-1), "-1"},
      {Value::vector({1.0}), "a vector"},
  };
  for (Case& c : cases) {
    CallArgs a = one("seed", std::move(c.v));
    EXPECT_EQ(message_of(take_seed(a)), prefix + c.got);
    EXPECT_TRUE(a.consumed[0]);
    // A failed take still empties the entry, so finish_args won't report it a second time.
    EXPECT_TRUE(a.entries[0].value.is_null());
  }
}

TEST(Takers, FailuresArePrefixedWithTheArgumentName) {
  // Only a numeric 1-D value, float or integer, gets the hint to use pls1_fit; a bool vector gets
  // the plain message.
  const std::string pls1 = "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \u2014 use pls1_fit.";
  struct Case {
    const char* what;
    Value v;
    std::function<std::string(CallArgs&)> take;
    std::string message;
  } cases[] = {
      {"bool from int", Value::integer(1), [](CallArgs& a) { return message_of(take_bool(a, "x")); },
       "x must be a bool, got 1"},
      {"bool from null", Value(), [](CallArgs& a) { return message_of(take_bool(a, "x")); },
       "x must be a bool, got null"},
      {"string from null", Value(), [](CallArgs& a) { return message_of(take_optional_string(a, "x")); },
       "x must be a string, got null"},
      {"string from int", Value::integer(3), [](CallArgs& a) { return message_of(take_optional_string(a, "x")); },
       "x must be a string, got 3"},
      {"diagnostic", Value::boolean(false), [](CallArgs& a) { return message_of(take_diagnostic(a)); },
       "diagnostic must be a string, got false"},
      {"record", Value::list({}), [](CallArgs& a) { return message_of(take_optional_record(a, "x")); },
       "x must be a record of named values (a dict / named list), got a list"},
      {"matrix", Value::vector({1.0}), [](CallArgs& a) { return message_of(take_matrix(a, "x")); },
       "x must be 2-D, got 1-D"},
      {"matrix null", Value(), [](CallArgs& a) { return message_of(take_matrix(a, "x")); },
       "x must be a numeric matrix, got null"},
      {"optional matrix", Value::number(1), [](CallArgs& a) { return message_of(take_optional_matrix(a, "x")); },
       "x must be 2-D, got 0-D"},
      {"y", Value::str("a"), [](CallArgs& a) { return message_of(take_y(a)); },
       "y must be a numeric vector, got the string \"a\""},
      {"y matrix", Value(Matrix()), [](CallArgs& a) { return message_of(take_y(a)); }, "y must be 1-D, got 2-D"},
      {"weights", Value::list({}), [](CallArgs& a) { return message_of(take_weights(a)); },
       "weights must be a numeric vector, got a list"},
      {"count", Value::number(2.5), [](CallArgs& a) { return message_of(take_count(a, "k")); },
       "k must be a non-negative whole number, got 2.5"},
      {"count null", Value(), [](CallArgs& a) { return message_of(take_count(a, "k")); },
       "k must be a non-negative whole number, got null"},
      {"optional count", Value::integer(-2), [](CallArgs& a) { return message_of(take_optional_count(a, "n")); },
       "n must be a non-negative whole number, got -2"},
      {"number", Value::boolean(true), [](CallArgs& a) { return message_of(take_optional_number(a, "tol")); },
       "tol must be a number, got true"},
      {"block Y vector", Value::vector({1.0}), [](CallArgs& a) { return message_of(take_block_y(a)); }, pls1},
      {"block Y intvec", Value::intvec({1, 2}), [](CallArgs& a) { return message_of(take_block_y(a)); }, pls1},
      {"block Y boolvec", Value::boolvec({1}), [](CallArgs& a) { return message_of(take_block_y(a)); },
       "Y must be 2-D, got 1-D"},
      {"block Y list", Value::list({Value::number(1.5)}), [](CallArgs& a) { return message_of(take_block_y(a)); },
       "Y must be a numeric matrix, got a list"},
      {"block Y number", Value::number(1.5), [](CallArgs& a) { return message_of(take_block_y(a)); },
       "Y must be 2-D, got 0-D"},
      {"block Y null", Value(), [](CallArgs& a) { return message_of(take_block_y(a)); },
       "Y must be a numeric matrix, got null"},
  };
  for (Case& c : cases) {
    // The argument name is the first word of the expected message, e.g. "x must be a bool, got 1"
    // gives "x", so each entry carries the name its taker looks for.
    std::string name = c.message.substr(0, c.message.find(' '));
    CallArgs a = one(name, std::move(c.v));
    EXPECT_EQ(c.take(a), c.message) << c.what;
    EXPECT_TRUE(a.consumed[0]) << c.what;
  }
}

TEST(Takers, SuccessfulTakesMoveTheValueOut) {
  double buf[] = {1, 2, 3};
  // All eight entries are set up for successful takes. The integer 3 is accepted as the number
  // 3.0, and the number 2.0 as the count 2.
  CallArgs a = make_args({{"X", Value(Matrix::borrowed(core::MatView::row_major(buf, 1, 3)))},
                          {"y", Value::vector_view(buf)},
                          {"weights", Value()},
                          {"k", Value::number(2.0)},
                          {"flag", Value::boolean(true)},
                          {"name", Value::str("r2_se")},
                          {"args", Value(Record::typed("PLS1Result").with("a", Value::integer(1)))},
                          {"tol", Value::integer(3)}});
  auto x = take_matrix(a, "X");
  ASSERT_TRUE(x);
  // The taken matrix still points into buf, so taking it moves the borrowed view and doesn't copy
  // the data.
  EXPECT_EQ(x->view().data, buf);  // still borrowed
  auto y = take_y(a);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->data(), buf);
  EXPECT_EQ(*take_weights(a), std::nullopt);
  EXPECT_EQ(*take_count(a, "k"), 2u);
  EXPECT_EQ(*take_bool(a, "flag"), true);
  EXPECT_EQ(*take_optional_string(a, "name"), "r2_se");
  auto rec = take_optional_record(a, "args");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->type_name, "PLS1Result");
  EXPECT_EQ(*take_optional_number(a, "tol"), 3.0);
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_TRUE(a.consumed[i]) << a.entries[i].name;
    EXPECT_TRUE(a.entries[i].value.is_null()) << a.entries[i].name;
  }
  // Every entry has been consumed, so nothing is left to report.
  EXPECT_TRUE(finish_args(a));
  // A second take finds the emptied entry.
  EXPECT_EQ(*take_optional_count(a, "k"), std::nullopt);
  EXPECT_EQ(message_of(take_count(a, "k")), "k must be a non-negative whole number, got null");
}

TEST(FinishArgs, NamesTheFirstUnusedNonNullArgument) {
  CallArgs a = make_args({{"X", Value::integer(1)},
                          {"seed", Value()},
                          {"alpha", Value::number(0.1)},
                          {"beta", Value::number(0.2)}});
  // The first unconsumed non-null entry in entry order is reported, here X. After X is taken,
  // alpha comes next and beta after it.
  auto first = finish_args(a);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "pls1_fit() does not use argument 'X' in this call");
  take_raw(a, "X");
  auto second = finish_args(a);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, "invalid_argument");
  EXPECT_EQ(second.error().message, "pls1_fit() does not use argument 'alpha' in this call");
  take_raw(a, "alpha");
  take_raw(a, "beta");
  EXPECT_TRUE(finish_args(a));  // the untaken Null seed is never reported

  // A flag list shorter than the entries is a broken invariant.
  CallArgs broken = make_args({{"X", Value::integer(1)}});
  // With the flags cleared, take_raw has no flag to set for X, and the test expects it to throw.
  broken.consumed.clear();
  EXPECT_THROW(take_raw(broken, "X"), std::exception);
}

TEST(CheckDiagnosticOnlyArg, RequiresAnAllowedDiagnostic) {
  using TM = TestMethod;
  std::optional<Record> with_n = Record().with("n_perm", Value::integer(10));
  std::optional<Record> force_null = Record().with("force", Value());
  const char* label = "diagnostic in {raw_perm, split_exact}";
  struct Case {
    const char* what;
    std::optional<Record> args;
    std::optional<TM> diagnostic;
    std::string message;  // empty: passes
  } cases[] = {
      {"no args", std::nullopt, std::nullopt, ""},
      {"key absent", Record().with("other", Value::integer(1)), std::nullopt, ""},
      {"key null", force_null, TM::Score, ""},
      {"no diagnostic", with_n, std::nullopt, "args['n_perm'] requires diagnostic to be set"},
      {"first allowed", with_n, TM::RawPerm, ""},
      {"second allowed", with_n, TM::SplitExact, ""},
      {"not allowed", with_n, TM::SplitNb, "args['n_perm'] only valid for diagnostic in {raw_perm, split_exact}"},
  };
  // It passes when args is absent, the key is absent, or the key is null, whatever the diagnostic.
  // With the key set, the diagnostic must be present and be one of the allowed methods. Failures
  // have kind invalid_args.
  for (const Case& c : cases) {
    // The record holding force is checked under that key; every other case is checked under
    // n_perm.
    std::string key = c.args && c.args->find("force") ? "force" : "n_perm";
    auto r = check_diagnostic_only_arg(c.args, c.diagnostic, key, {TM::RawPerm, TM::SplitExact}, label);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind, "invalid_args");
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(SmallRoutines, DefaultsAndKErrors) {
  EXPECT_EQ(default_selector(), "r2_se");
  EXPECT_EQ(default_test_method(), "auto");
  BindError mode = k_args_need_mode_error();
  EXPECT_EQ(mode.kind, "invalid_argument");
  EXPECT_EQ(mode.message, "k_max and find_k_args apply only when k is 'optimal' or 'sequence'");
  // k_arg_error adds the "k " prefix to the text it is given.
  BindError k = k_arg_error("must be a non-negative whole number, got 2.5");
  EXPECT_EQ(k.kind, "invalid_argument");
  EXPECT_EQ(k.message, "k must be a non-negative whole number, got 2.5");
}

}  // namespace
}  // namespace vexlor::bind
