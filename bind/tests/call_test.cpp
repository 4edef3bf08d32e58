/*
 * Tests the bind layer's call path: name and parameter checks in call(), default filling and the
 * exception guard in detail::call_function, the mapping of core errors to BindError, and
 * CallOutput::with_warning. Several tests copy a registered FunctionSpec and swap only its wrapper
 * for a local stub, so the real argument handling runs but the stub decides the result.
 * recording_wrapper writes what it receives into the global g_seen, so each check of g_seen reads
 * the most recent call and must follow it.
 */
#include "vexlor/bind/call.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <new>
#include <string>

#include "fns/fns.hpp"
#include "registry/guarded_call.hpp"
#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {
namespace {

// Builds an unnamed Record whose fields keep the given order, which matters because the call path
// keeps the caller's order for fields it is given.
Record args_of(std::vector<Record::Field> fields) {
  Record r;
  r.fields = std::move(fields);
  return r;
}

// A 1x1 matrix that fills matrix parameters; here calls either fail on names and keys or go to
// stub wrappers, so its contents never matter.
Value some_matrix() { return Value(Matrix::col_major(1, 1, {1.0})); }

// The cases show the order of checks. An unknown name, including a near miss and the empty name,
// is reported before any argument is read. Then an unexpected key is reported, then a missing
// required one, and a null value counts as missing. Each failure has kind invalid_argument and
// empty details.
TEST(Call, ChecksNamesBeforeParameters) {
  struct Case {
    std::string name;
    Record args;
    std::string message;
  } cases[] = {
      {"pls1_fitt", {}, "unknown function 'pls1_fitt'"},
      {"", {}, "unknown function ''"},
      {"pls1_fit", args_of({{"X", some_matrix()}, {"alpha", Value::number(0.1)}}),
       "pls1_fit() got an unexpected argument 'alpha'"},
      {"pls1_fit", args_of({{"X", some_matrix()}}), "pls1_fit() missing required argument 'y'"},
      {"pls1_fit", args_of({{"X", some_matrix()}, {"y", Value()}}), "pls1_fit() missing required argument 'y'"},
      {"pls1_perm_alpha", args_of({{"gram", some_matrix()}, {"Y", some_matrix()}}),
       "pls1_perm_alpha() missing required argument 'n_features'"},
      {"plssvd_fit", args_of({{"X", some_matrix()}, {"Y", some_matrix()}, {"keep_X", Value::integer(1)}}),
       "plssvd_fit() got an unexpected argument 'keep_X'"},
  };
  // Iterates by non-const reference so each case's args can be moved into call.
  for (Case& c : cases) {
    auto r = call(c.name, std::move(c.args));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, "invalid_argument");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().details.empty());
  }
}

// What the last recording wrapper was handed.
CallArgs g_seen;

// Keeps a copy of the arguments and returns a fixed vector with no warnings, so a test can check
// both what the wrapper got and that its result comes back unchanged.
BindResult<CallOutput> recording_wrapper(CallArgs& args) {
  g_seen = args;
  return CallOutput{{}, Value::vector({1.0})};
}

// Keeps the registered parameter list and defaults and replaces only the wrapper; dereferencing
// find_function assumes the name is registered.
FunctionSpec with_wrapper(std::string_view name, Wrapper w) {
  FunctionSpec spec = *find_function(name);
  spec.wrapper = w;
  return spec;
}

TEST(Call, FillsDefaultsInPlaceOrAtTheEnd) {
  FunctionSpec spec = with_wrapper("pls1_fit", recording_wrapper);
  Record args = args_of({{"y", Value::vector({1.0})}, {"k", Value()}, {"X", some_matrix()}});
  args.type_name = "SomeDataclass";
  auto r = detail::call_function(spec, std::move(args));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, Value::vector({1.0}));

  // Given fields stay where the caller put them, here y, k, X. Parameters not given are appended
  // after them with their defaults, and a default of null stays null.
  std::vector<Record::Field> expected = {
      {"y", Value::vector({1.0})},
      {"k", Value::integer(1)},  // a null for a non-null default means the default, in place
      {"X", some_matrix()},
      {"k_max", Value()},
      {"find_k_args", Value()},
      {"pre_standardized", Value::boolean(false)},
      {"seed", Value()},
      {"weights", Value()},
  };
  EXPECT_EQ(g_seen.entries, expected);
  // No entry is marked consumed before the wrapper runs.
  EXPECT_EQ(g_seen.consumed, std::vector<bool>(expected.size(), false));
  EXPECT_EQ(g_seen.function_name, "pls1_fit");

  // preprocess needs nothing: all three parameters default to null.
  auto p = detail::call_function(with_wrapper("preprocess", recording_wrapper), Record());
  ASSERT_TRUE(p);
  EXPECT_EQ(g_seen.entries.size(), 3u);
  for (const auto& e : g_seen.entries) EXPECT_TRUE(e.value.is_null()) << e.name;

  // A string default arrives as an owned Str.
  auto s = detail::call_function(with_wrapper("rotate", recording_wrapper), args_of({{"model_or_W", some_matrix()}}));
  ASSERT_TRUE(s);
  // entries[1] is rotate's defaulted second parameter; is_view false means the Text owns its
  // characters.
  const Text* method = g_seen.entries[1].value.if_str();
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->view(), "varimax");
  EXPECT_FALSE(method->is_view());
}

// Stubs for the guard: a core panic, a standard exception, a thrown non-exception value, and an
// ordinary error return.
BindResult<CallOutput> throws_panic(CallArgs&) { core::panic("matrix shape broken"); }
BindResult<CallOutput> throws_bad_alloc(CallArgs&) { throw std::bad_alloc(); }
BindResult<CallOutput> throws_int(CallArgs&) { throw 42; }
BindResult<CallOutput> returns_error(CallArgs&) { return bind_fail(BindError::invalid_args("own words")); }

// Any throw becomes kind internal with the message 'panic in <function>: ' followed by the panic
// text, what() of a std::exception, or a fixed phrase for other thrown values. An error the
// wrapper returns keeps its own kind and message. The same panic under two names shows the
// function name comes from the spec.
TEST(Call, GuardTurnsAnyExceptionIntoInternal) {
  struct Case {
    std::string_view name;
    Wrapper w;
    std::string kind, message;
  } cases[] = {
      {"pls3_fit", throws_panic, "internal", "panic in pls3_fit: matrix shape broken"},
      {"plssvd_fit", throws_panic, "internal", "panic in plssvd_fit: matrix shape broken"},
      {"pls3_fit", throws_bad_alloc, "internal", "panic in pls3_fit: std::bad_alloc"},
      {"pls3_fit", throws_int, "internal", "panic in pls3_fit: non-string panic payload"},
      {"pls3_fit", returns_error, "invalid_args", "own words"},
  };
  for (const Case& c : cases) {
    auto r = detail::call_function(with_wrapper(c.name, c.w), args_of({{"X", some_matrix()}, {"Y", some_matrix()}}));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

#if defined(__linux__)
// Ends the calling thread from inside the wrapper, so call_function should never return to the
// lambda.
BindResult<CallOutput> ends_its_thread(CallArgs&) { pthread_exit(nullptr); }

TEST(Call, GuardLetsTheUnwindThatEndsAThreadThrough) {
  // A guard that kept the unwind would abort the whole process here.
  pthread_t thread;
  // Static so the capture-less lambda, which serves as a thread start routine, can write it.
  static bool returned = false;
  auto body = [](void*) -> void* {
    (void)detail::call_function(with_wrapper("pls3_fit", ends_its_thread),
                                args_of({{"X", some_matrix()}, {"Y", some_matrix()}}));
    returned = true;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, nullptr, body, nullptr), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  // Still false means the thread ended inside the wrapper and the guard did not turn the unwind
  // into an error return; a join result of 0 shows the process survived.
  EXPECT_FALSE(returned);
}
#endif

TEST(FromCore, KindMessageAndDetails) {
  using CE = core::CoreError;
  {
    CE e = CE::InvalidWeights{"all_zero"};
    BindError b = BindError::from_core(std::move(e));
    EXPECT_EQ(b.kind, "invalid_weights");
    EXPECT_EQ(b.message, "invalid weights: all_zero");
    Record expected = Record().with("reason", Value::str("all_zero"));
    EXPECT_EQ(b.details, expected);
  }
  {
    // The total of UINT64_MAX comes back in details capped at INT64_MAX. The message text is read
    // before the error is moved.
    CE e = CE::ResamplingDegenerate{3, 18446744073709551615ull, 0.25, 0.2};
    std::string text = e.message();
    BindError b = BindError::from_core(std::move(e));
    EXPECT_EQ(b.kind, "resampling_degenerate");
    EXPECT_EQ(b.message, text);
    Record expected = Record()
                          .with("skipped", Value::integer(3))
                          .with("total", Value::integer(9223372036854775807))
                          .with("skip_rate", Value::number(0.25))
                          .with("threshold", Value::number(0.2));
    EXPECT_EQ(b.details, expected);
    // from_core leaves the details record untyped.
    EXPECT_FALSE(b.details.type_name);
  }
  {
    CE e = CE::InvalidArgument{"k must be at least 1"};
    std::string text = e.message();
    BindError b = BindError::from_core(std::move(e));
    EXPECT_EQ(b.kind, "invalid_argument");
    EXPECT_EQ(b.message, text);
    EXPECT_TRUE(b.details.empty());
  }
}

TEST(CallOutputs, WithWarningHoldsTheWarningOnlyWhenGiven) {
  Record warning = Record().with("kind", Value::str("rerouted")).with("message", Value::str("m"));
  // The warning record is added only when one is given; std::nullopt leaves the list empty while
  // the value is wrapped the same way.
  CallOutput with = CallOutput::with_warning(Record::typed("SplitNbGateResult"), warning);
  ASSERT_EQ(with.warnings.size(), 1u);
  EXPECT_EQ(with.warnings[0], warning);
  EXPECT_EQ(with.value.if_record()->type_name, "SplitNbGateResult");
  CallOutput without = CallOutput::with_warning(Record::typed("SplitNbGateResult"), std::nullopt);
  EXPECT_TRUE(without.warnings.empty());
}

}  // namespace
}  // namespace vexlor::bind
