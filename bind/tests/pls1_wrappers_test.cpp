// The fitting-family wrappers, driven through the guarded call alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {
namespace {

// Twelve rows and four features. Several expected messages below depend on these sizes, such as
// shape (12, 4) and maximum 4.
constexpr std::uint64_t kN = 12;
constexpr std::uint64_t kP = 4;

// Row-major data of a small well-conditioned design and its response.
std::vector<double> x_row_major() {
  // Entry (i, j) is sin(0.7*i + 1.3*j^2), written row-major at i*kP + j.
  std::vector<double> x(kN * kP);
  for (std::uint64_t i = 0; i < kN; ++i) {
    for (std::uint64_t j = 0; j < kP; ++j)
      x[i * kP + j] = std::sin(0.7 * double(i) + 1.3 * double(j) * double(j));
  }
  return x;
}

// Each response is an intercept of 3, plus a small 0.1*cos(5*i) term, plus the row dotted with b.
// For i=0 that is 3.1 + sum over j of b[j]*sin(1.3*j^2).
std::vector<double> y_of(const std::vector<double>& x) {
  const double b[kP] = {1.0, -2.0, 0.5, 0.25};
  std::vector<double> y(kN);
  for (std::uint64_t i = 0; i < kN; ++i) {
    y[i] = 3.0 + 0.1 * std::cos(5.0 * double(i));
    for (std::uint64_t j = 0; j < kP; ++j) y[i] += b[j] * x[i * kP + j];
  }
  return y;
}

// Moves the row-major index i*p + j to the column-major index i + j*n. With n=12 and p=4, element
// (1,2) moves from rm[6] to cm[25].
Matrix col_major_of(const std::vector<double>& rm, std::uint64_t n, std::uint64_t p) {
  std::vector<double> cm(n * p);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < p; ++j) cm[i + j * n] = rm[i * p + j];
  }
  return Matrix::col_major(n, p, std::move(cm));
}

// Arguments are appended in the order given, which is the order the wrappers see them.
Record args_of(std::vector<std::pair<std::string, Value>> entries) {
  Record r;
  for (auto& [name, value] : entries) r.with(name, std::move(value));
  return r;
}

// The thread variable set, or with nullptr removed, on every platform.
void set_threads(const char* value) {
#if defined(_WIN32)
  // On Windows, _putenv_s with an empty value removes the variable, so nullptr removes it on both
  // platforms.
  _putenv_s("VEXLOR_NUM_THREADS", value ? value : "");
#else
  if (value) setenv("VEXLOR_NUM_THREADS", value, 1);
  else unsetenv("VEXLOR_NUM_THREADS");
#endif
}

// A failed call is recorded without aborting. A static empty record is returned so the caller
// still gets a reference it can use.
const Record& result_record(const BindResult<CallOutput>& out) {
  if (!out) ADD_FAILURE() << out.error().kind << ": " << out.error().message;
  static const Record empty;
  if (!out || out->value.if_record() == nullptr) return empty;
  return *out->value.if_record();
}

class Pls1Wrappers : public ::testing::Test {
 protected:
  // The thread and memory-budget variables are cleared first, so a value left by another test
  // cannot change fits here. The data is then rebuilt fresh.
  void SetUp() override {
    set_threads(nullptr);
#if defined(_WIN32)
    _putenv_s("VEXLOR_MEMORY_BUDGET", "");
#else
    unsetenv("VEXLOR_MEMORY_BUDGET");
#endif
    x_ = x_row_major();
    y_ = y_of(x_);
  }
  // Tests set the thread variable, so it is cleared again afterwards to keep the process
  // environment unchanged.
  void TearDown() override { set_threads(nullptr); }

  Value x_cm() const { return Value(col_major_of(x_, kN, kP)); }
  // The view borrows x_'s storage, so it is valid only while the fixture lives and x_ is not
  // resized.
  Value x_rm_view() const {
    return Value(Matrix::borrowed(core::MatView::row_major(x_.data(), kN, kP)));
  }
  Value y() const { return Value::vector(y_); }

  // Calls pls1_fit with the fixture's X and y and the given k.
  BindResult<CallOutput> fit(Value x, Value k) {
    return call("pls1_fit", args_of({{"X", std::move(x)}, {"y", y()}, {"k", std::move(k)}}));
  }

  std::vector<double> x_, y_;
};

TEST_F(Pls1Wrappers, FitThenPredictIsXBetaPlusIntercept) {
  // Three layouts are tried: owned column-major, a borrowed row-major view, and owned row-major.
  // Each must fit and predict alike.
  for (Value x : {x_cm(), x_rm_view(), Value(Matrix::row_major(kN, kP, x_))}) {
    auto fitted = fit(x, Value::integer(2));
    const Record& model = result_record(fitted);
    ASSERT_EQ(model.type_name, "PLS1Result");
    EXPECT_EQ(schema_violation(model), std::nullopt);
    EXPECT_TRUE(fitted->warnings.empty());
    EXPECT_EQ(*model.find("k_used"), Value::integer(2));
    EXPECT_TRUE(model.find("selection_result")->is_null());
    EXPECT_TRUE(model.find("rotation_spec")->is_null());

    const Floats& beta = *model.find("beta")->if_vector();
    const double intercept = *model.find("intercept")->if_float();
    auto predicted = call("pls1_predict", args_of({{"model", Value(model)}, {"X_new", x}}));
    ASSERT_TRUE(predicted) << predicted.error().message;
    EXPECT_TRUE(predicted->warnings.empty());
    const Floats* yhat = predicted->value.if_vector();
    ASSERT_NE(yhat, nullptr);
    ASSERT_EQ(yhat->size(), kN);
    // Each prediction must equal row i dotted with beta, plus the intercept, to within 1e-12.
    for (std::uint64_t i = 0; i < kN; ++i) {
      double expect = 0.0;
      for (std::uint64_t j = 0; j < kP; ++j) expect += x_[i * kP + j] * beta[j];
      EXPECT_NEAR((*yhat)[i], expect + intercept, 1e-12) << i;
    }

    // A plain mapping with the same fields predicts the same values.
    Record plain = model;
    // Clearing the type name turns the model into a plain mapping, which pls1_predict must accept
    // and treat the same.
    plain.type_name.reset();
    auto again = call("pls1_predict", args_of({{"model", Value(plain)}, {"X_new", x}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value, predicted->value);
  }
}

TEST_F(Pls1Wrappers, RecordReadBackEqualsTheModelThatBuiltIt) {
  // Twelve weights, one per row of X.
  std::vector<double> w = {1, 2, 1, 0.5, 1, 1, 3, 1, 1, 2, 1, 1};
  auto fitted = call("spls1_fit",
                     args_of({{"X", x_cm()},
                              {"y", y()},
                              {"k", Value::integer(2)},
                              {"keep", Value::integer(2)},
                              {"weights", Value::vector(w)}}));
  const Record& record = result_record(fitted);
  EXPECT_EQ(schema_violation(record), std::nullopt);
  EXPECT_EQ(*record.find("keep"), Value::integer(2));
  EXPECT_NE(record.find("weights")->if_vector(), nullptr);

  auto model = read_pls1_model(record);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->keep, 2u);
  // Every column of W has at most keep=2 nonzero entries.
  for (Eigen::Index c = 0; c < model->W.cols(); ++c)
    EXPECT_LE((model->W.col(c).array() != 0.0).count(), 2);
  // Rebuilding from the read-back model must reproduce the fitted record exactly.
  EXPECT_EQ(build_pls1_result(*model, Value::null(), Value::null()), record);
}

TEST_F(Pls1Wrappers, IntegerKForms) {
  // A whole float k is accepted as the integer 2.
  auto two = fit(x_cm(), Value::number(2.0));
  EXPECT_EQ(*result_record(two).find("k_used"), Value::integer(2));
  // A null k means the default, 1.
  auto dflt = fit(x_cm(), Value::null());
  EXPECT_EQ(*result_record(dflt).find("k_used"), Value::integer(1));
  // A seed is accepted and unused on the integer road.
  auto seeded = call("pls1_fit",
                     args_of({{"X", x_cm()},
                              {"y", y()},
                              {"k", Value::uinteger(2)},
                              {"seed", Value::str("7")},
                              {"k_max", Value::null()}}));
  const Record& r = result_record(seeded);
  EXPECT_TRUE(seeded->warnings.empty());
  EXPECT_TRUE(r.find("selection_result")->is_null());
  EXPECT_EQ(r, result_record(two));
}

TEST_F(Pls1Wrappers, FitsDoNotDependOnTheThreadLimit) {
  // The reference is fitted with the thread variable unset. Each limit, including 0, must give an
  // identical record.
  auto reference = fit(x_rm_view(), Value::integer(3));
  const Record& ref = result_record(reference);
  for (const char* n : {"1", "2", "3", "0"}) {
    set_threads(n);
    auto out = fit(x_rm_view(), Value::integer(3));
    EXPECT_EQ(result_record(out), ref) << n;
  }
}

TEST_F(Pls1Wrappers, OnlyThePoolRunFitsReadTheEnvironment) {
  auto fitted = fit(x_cm(), Value::integer(1));
  // The model is fitted before the variable is broken, so predict has a valid model to use later.
  const Record model = result_record(fitted);
  // "abc" is not a thread count, so any call that reads the variable fails with the message below.
  set_threads("abc");
  for (const char* fn : {"pls1_fit", "spls1_fit"}) {
    Record args = args_of({{"X", x_cm()}, {"y", y()}, {"k", Value::integer(1)}});
    // spls1_fit also needs keep, or it would fail for a reason other than the thread variable.
    if (std::string_view(fn) == "spls1_fit") args.with("keep", Value::integer(1));
    auto out = call(fn, std::move(args));
    ASSERT_FALSE(out) << fn;
    EXPECT_EQ(out.error().kind, "invalid_argument");
    EXPECT_EQ(out.error().message,
              "invalid argument: VEXLOR_NUM_THREADS must be a positive integer or 0, got \"abc\"");
  }
  // predict and preprocess still succeed with the bad variable, so they do not read it.
  EXPECT_TRUE(call("pls1_predict", args_of({{"model", Value(model)}, {"X_new", x_cm()}})));
  EXPECT_TRUE(call("preprocess", args_of({{"X", x_cm()}})));
}

TEST_F(Pls1Wrappers, PreprocessShapesOfTheResult) {
  const std::vector<std::string> y_fields = {"Y_std", "Y_mean", "Y_scale"};
  // Returns the kind of each named field, so a whole result shape is checked in one comparison.
  auto kinds = [](const Record& r, const std::vector<std::string>& names) {
    std::vector<ValueKind> out;
    for (const auto& n : names) out.push_back(r.find(n)->kind());
    return out;
  };
  const std::vector<std::string> all = {
      "X_std", "X_mean", "X_scale", "Y_std", "Y_mean", "Y_scale", "weights_normalized", "n_eff"};
  using K = ValueKind;

  // With X alone, the Y fields, weights_normalized and n_eff are all null.
  auto only_x = call("preprocess", args_of({{"X", x_rm_view()}}));
  const Record& rx = result_record(only_x);
  EXPECT_EQ(rx.type_name, "PreprocessResult");
  EXPECT_EQ(schema_violation(rx), std::nullopt);
  EXPECT_EQ(kinds(rx, all),
            (std::vector<K>{
                K::Matrix, K::Vector, K::Vector, K::Null, K::Null, K::Null, K::Null, K::Null}));
  EXPECT_TRUE(only_x->warnings.empty());

  // Y is the integers 1..12, so Y_mean is 6.5. Twelve equal weights of 2.0 normalise to 1.0 each,
  // and n_eff is 12. A vector Y gives a float mean and a float scale.
  auto vec_y = call("preprocess",
                    args_of({{"X", x_cm()},
                             {"Y", Value::intvec({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
                             {"weights", Value::vector(std::vector<double>(kN, 2.0))}}));
  const Record& rv = result_record(vec_y);
  EXPECT_EQ(schema_violation(rv), std::nullopt);
  EXPECT_EQ(
      kinds(rv, all),
      (std::vector<K>{
          K::Matrix, K::Vector, K::Vector, K::Vector, K::Float, K::Float, K::Vector, K::Float}));
  EXPECT_EQ(*rv.find("weights_normalized"), Value::vector(std::vector<double>(kN, 1.0)));
  EXPECT_EQ(*rv.find("n_eff"), Value::number(double(kN)));
  EXPECT_EQ(*rv.find("Y_mean"), Value::number(6.5));

  // With a matrix Y alone, only the Y fields are filled, with a vector mean and a vector scale.
  auto mat_y = call("preprocess", args_of({{"Y", x_cm()}}));
  const Record& rm = result_record(mat_y);
  EXPECT_EQ(schema_violation(rm), std::nullopt);
  EXPECT_EQ(kinds(rm, all),
            (std::vector<K>{
                K::Null, K::Null, K::Null, K::Matrix, K::Vector, K::Vector, K::Null, K::Null}));
  // Y standardised alone equals X standardised alone.
  EXPECT_EQ(*rm.find("Y_std"), *rx.find("X_std"));

  // With no arguments at all, every field of the result is null.
  auto nothing = call("preprocess", Record{});
  const Record& rn = result_record(nothing);
  EXPECT_EQ(schema_violation(rn), std::nullopt);
  for (const auto& f : rn.fields) EXPECT_TRUE(f.value.is_null()) << f.name;
}

struct ErrorCase {
  std::string function;
  std::vector<std::pair<std::string, Value>> args;
  std::string kind;
  std::string message;
};

TEST_F(Pls1Wrappers, ErrorTable) {
  auto fit_model = fit(x_cm(), Value::integer(2));
  const Record model = result_record(fit_model);
  // Copies the fitted model and replaces one field, so each predict case breaks exactly one thing.
  auto edited = [&](std::string_view field, Value v) {
    Record r = model;
    r.set(field, std::move(v));
    return Value(std::move(r));
  };
  Record no_t = model;
  std::erase_if(no_t.fields, [](const Record::Field& f) { return f.name == "T"; });
  // selector is accepted and alpha is not, so the message names alpha and lists the allowed keys.
  Record bad_key;
  bad_key.with("selector", Value::str("r2")).with("alpha", Value::number(0.1));
  Record seq_keys;
  seq_keys.with("test_method", Value::str("score"));

  const Value x = x_cm();
  const Value y = Value::vector(y_);
  const Value v3 = Value::vector({1.0, 2.0, 3.0});
  // The order of the cases pins down which check wins. A 1-D X_new is reported before a bad model.
  // An all-NaN X_new of shape (5, 3) is reported as a shape mismatch against beta's length 4, not
  // as non-finite. k=5 exceeds the maximum 4, and keep=5 exceeds the 4 features. A string k needs
  // k_max before its mode is checked.
  const std::vector<ErrorCase> cases = {
      // preprocess
      {"preprocess", {{"X", v3}}, "invalid_argument", "X must be 2-D, got 1-D"},
      {"preprocess",
       {{"X", x}, {"Y", Value::str("a")}},
       "invalid_argument",
       "Y must be a numeric vector, got the string \"a\""},
      {"preprocess",
       {{"Y", Value::str("a")}, {"weights", Value::list({})}},
       "invalid_argument",
       "weights must be a numeric vector, got a list"},
      {"preprocess",
       {{"X", x}, {"Y", v3}},
       "dimension_mismatch",
       "dimension mismatch: X has shape (12, 4), y has length 3"},
      {"preprocess",
       {{"X", Value(Matrix::col_major(2, 1, {1.0, NAN}))}},
       "non_finite_input",
       "non-finite values in input"},
      {"preprocess",
       {{"X", Value(Matrix::col_major(0, 2, {}))}},
       "invalid_argument",
       "invalid argument: insufficient n: need n >= 1 (got n=0)"},
      // pls1_fit: takers in order, then k
      {"pls1_fit", {{"X", v3}, {"y", x}}, "invalid_argument", "X must be 2-D, got 1-D"},
      {"pls1_fit", {{"X", x}, {"y", x}}, "invalid_argument", "y must be 1-D, got 2-D"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k_max", Value::integer(-1)}},
       "invalid_argument",
       "k_max must be a non-negative whole number, got -1"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"find_k_args", Value::integer(5)}},
       "invalid_argument",
       "find_k_args must be a record of named values (a dict / named list), got 5"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"pre_standardized", Value::integer(1)}},
       "invalid_argument",
       "pre_standardized must be a bool, got 1"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"seed", Value::integer(-1)}},
       "invalid_argument",
       "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"weights", Value::str("w")}},
       "invalid_argument",
       "weights must be a numeric vector, got the string \"w\""},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::integer(3)}, {"k_max", Value::integer(5)}},
       "invalid_argument",
       "k_max and find_k_args apply only when k is 'optimal' or 'sequence'"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::number(2.5)}, {"find_k_args", Value(Record{})}},
       "invalid_argument",
       "k_max and find_k_args apply only when k is 'optimal' or 'sequence'"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::number(2.5)}},
       "invalid_argument",
       "k must be a non-negative whole number, got 2.5"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::boolean(true)}},
       "invalid_argument",
       "k must be a non-negative whole number, got true"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::integer(0)}},
       "invalid_argument",
       "invalid argument: k must be >= 1"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::integer(5)}},
       "k_exceeds_max",
       "k=5 exceeds maximum 4"},
      {"pls1_fit",
       {{"X", x}, {"y", v3}},
       "dimension_mismatch",
       "dimension mismatch: X has shape (12, 4), y has length 3"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"weights", Value::vector(std::vector<double>(kN, 0.0))}},
       "invalid_weights",
       "invalid weights: all_zero"},
      // pls1_fit: the string road
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::str("optimal")}},
       "invalid_argument",
       "k='optimal' requires k_max"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::str("3")}},
       "invalid_argument",
       "k='3' requires k_max"},
      {"pls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::str("3")}, {"k_max", Value::integer(3)}},
       "invalid_argument",
       "unknown k mode '3'; use int, 'optimal', or 'sequence'"},
      {"pls1_fit",
       {{"X", x},
        {"y", y},
        {"k", Value::str("optimal")},
        {"k_max", Value::integer(3)},
        {"find_k_args", Value(bad_key)}},
       "invalid_args",
       "find_k_args does not accept arg 'alpha'; allowed: ['selector', 'diagnostic', 'args']"},
      {"pls1_fit",
       {{"X", x},
        {"y", y},
        {"k", Value::str("sequence")},
        {"k_max", Value::integer(3)},
        {"find_k_args", Value(seq_keys)}},
       "invalid_args",
       "test_method='score' has no sequential variant"},
      // spls1_fit
      {"spls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::integer(1)}, {"keep", Value::number(2.5)}},
       "invalid_argument",
       "keep must be a non-negative whole number, got 2.5"},
      {"spls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::str("1")}, {"keep", Value::number(2.5)}},
       "invalid_argument",
       "k must be a non-negative whole number, got the string \"1\""},
      {"spls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::integer(1)}, {"keep", Value::integer(0)}},
       "invalid_argument",
       "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"},
      {"spls1_fit",
       {{"X", x}, {"y", y}, {"k", Value::integer(1)}, {"keep", Value::integer(5)}},
       "invalid_argument",
       "invalid argument: keep=5 exceeds n_features=4"},
      // pls1_predict: X_new first, then the model, then the core
      {"pls1_predict",
       {{"model", Value::integer(1)}, {"X_new", v3}},
       "invalid_argument",
       "X_new must be 2-D, got 1-D"},
      {"pls1_predict",
       {{"model", Value(Record::typed("PLS3Result"))}, {"X_new", x}},
       "invalid_argument",
       "model must be a PLS1Result, got a PLS3Result"},
      {"pls1_predict",
       {{"model", x}, {"X_new", x}},
       "invalid_argument",
       "model must be a PLS1Result, got a matrix"},
      {"pls1_predict",
       {{"model", Value(no_t)}, {"X_new", x}},
       "invalid_argument",
       "model is missing field 'T'"},
      {"pls1_predict",
       {{"model", edited("k_used", Value::null())}, {"X_new", x}},
       "invalid_argument",
       "model field 'k_used' is null"},
      {"pls1_predict",
       {{"model", edited("k_used", Value::number(2.5))}, {"X_new", x}},
       "invalid_argument",
       "model field 'k_used' must be a non-negative whole number, got 2.5"},
      {"pls1_predict",
       {{"model", edited("pre_standardized", Value::integer(1))}, {"X_new", x}},
       "invalid_argument",
       "model field 'pre_standardized' must be a bool, got 1"},
      {"pls1_predict",
       {{"model", model}, {"X_new", Value(Matrix::col_major(5, 3, std::vector<double>(15, NAN)))}},
       "dimension_mismatch",
       "dimension mismatch: X_new has shape (5, 3), model field 'beta' has length 4"},
      {"pls1_predict",
       {{"model", model}, {"X_new", Value(Matrix::col_major(1, 4, {0, 1, INFINITY, 2}))}},
       "non_finite_input",
       "non-finite values in input"},
  };
  // Each call must fail with the exact kind and message.
  for (const auto& c : cases) {
    auto out = call(c.function, args_of(c.args));
    ASSERT_FALSE(out) << c.function << ": " << c.message;
    EXPECT_EQ(out.error().kind, c.kind) << c.message;
    EXPECT_EQ(out.error().message, c.message);
  }
}

TEST_F(Pls1Wrappers, CoreErrorDetailsPassThrough) {
  // Two weights for twelve rows fail in the core, and its reason reaches the caller as details.
  auto out = call("preprocess", args_of({{"X", x_cm()}, {"weights", Value::vector({1.0, 2.0})}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, "invalid_weights");
  Record reason;
  reason.with("reason", Value::str("length_mismatch"));
  EXPECT_EQ(out.error().details, reason);
}

TEST_F(Pls1Wrappers, PredictEdgeRows) {
  auto fitted = fit(x_cm(), Value::integer(1));
  const Record model = result_record(fitted);
  // X_new with zero rows and kP columns gives an empty prediction vector, not an error.
  auto empty =
      call("pls1_predict",
           args_of({{"model", Value(model)}, {"X_new", Value(Matrix::col_major(0, kP, {}))}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, Value::vector({}));

  // Zero coefficients: every prediction is the intercept.
  Record zero = model;
  // With beta all zero, every prediction is the intercept. The integer 4 is accepted as a number
  // and comes back as 4.0.
  zero.set("beta", Value::vector(std::vector<double>(kP, 0.0)));
  zero.set("intercept", Value::integer(4));
  auto flat = call("pls1_predict", args_of({{"model", Value(zero)}, {"X_new", x_cm()}}));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->value, Value::vector(std::vector<double>(kN, 4.0)));
}

}  // namespace
}  // namespace vexlor::bind
