// The checks of a call on the headers of its arrays: they answer from kinds,
// shapes and what the headers say their elements hold, and never read a
// value.

#include "vexlor/bind/precheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::bind {
namespace {

// 2^40 = 1099511627776 elements, a length that no data behind it could back. A header this long
// shows that a check answers from the shape alone.
constexpr std::uint64_t kGiant = std::uint64_t{1} << 40;

// A PLS1Result of a p x k fit on n rows, every array a header.
Record pls1_headers(std::uint64_t n, std::uint64_t p, std::uint64_t k) {
  // The shapes agree with one another for n rows, p variables and k components: T is n x k, P and
  // W are p x k, Q has length k, coef and beta have length p, and weights has length n. Only the
  // scalars carry values.
  Record r;
  r.with("T", matrix_header(n, k))
      .with("P", matrix_header(p, k))
      .with("W", matrix_header(p, k))
      .with("Q", vector_header(k))
      .with("coef", vector_header(p))
      .with("beta", vector_header(p))
      .with("intercept", Value::number(1.0))
      .with("k_used", Value::integer(static_cast<std::int64_t>(k)))
      .with("pre_standardized", Value::boolean(false))
      .with("weights", vector_header(n))
      .with("n_eff", Value::number(static_cast<double>(n)));
  return r;
}

// Takes the record by value and returns the edited copy, so one base record can be varied in place
// inside a case table.
Record with_field(Record r, std::string_view name, Value v) {
  r.set(name, std::move(v));
  return r;
}

// Joins kind and message as "kind: message", so one string comparison checks both. nullopt means
// every check passed.
std::optional<std::string> message_of(std::string_view function, Record headers) {
  auto error = check_argument_headers(function, std::move(headers));
  if (!error) return std::nullopt;
  return std::string(error->kind) + ": " + error->message;
}

TEST(VectorHeader, HasALengthAndNoValues) {
  // The header reports its length but has no element storage, so asking for a span raises
  // core::Panic.
  const Value v = vector_header(kGiant);
  EXPECT_EQ(v.if_vector()->size(), kGiant);
  EXPECT_EQ(describe_value(v), "a vector");
  EXPECT_THROW(v.if_vector()->span(), core::Panic);
}

// Each case holds a fault of one stage together with faults of later stages, so the expected
// message shows which stage runs first. For example, the unknown name wins even though y is
// missing, and 'bogus' is reported before the missing y. The rotate cases show that options and
// the L shape are checked against W's header even when gamma is a giant vector.
TEST(CheckArgumentHeaders, NamesThenShapesThenRecordsAndOptions) {
  struct Case {
    std::string function;
    Record headers;
    std::optional<std::string> message;
  } cases[] = {
      {"pls1_fitt", Record().with("X", matrix_header(kGiant, 5)),
       "invalid_argument: unknown function 'pls1_fitt'"},
      {"pls1_fit", Record().with("X", matrix_header(kGiant, 5)).with("bogus", Value::integer(1)),
       "invalid_argument: pls1_fit() got an unexpected argument 'bogus'"},
      {"pls1_fit", Record().with("X", matrix_header(kGiant, 5)),
       "invalid_argument: pls1_fit() missing required argument 'y'"},
      {"pls1_fit",
       Record().with("X", matrix_header(30, 5)).with("y", vector_header(kGiant)),
       "dimension_mismatch: dimension mismatch: X has shape (30, 5), y has length 1099511627776"},
      // A record of a billion rows checks as one of ten.
      {"pls1_predict",
       Record().with("model", Value(pls1_headers(kGiant, 5, 2))).with("X_new", matrix_header(3, 5)),
       std::nullopt},
      {"pls1_predict",
       Record().with("model", Value(pls1_headers(kGiant, 5, 2))).with("X_new", matrix_header(3, 7)),
       "dimension_mismatch: dimension mismatch: X_new has shape (3, 7), model field 'beta' has "
       "length 5"},
      {"pls1_predict",
       Record()
           .with("model", Value(with_field(pls1_headers(10, 5, 2), "weights", vector_header(9))))
           .with("X_new", matrix_header(3, 5)),
       "invalid_argument: model field 'weights' has length 9, T has 10 rows"},
      {"rotate",
       Record()
           .with("model_or_W", Value(pls1_headers(10, 5, 2)))
           .with("args", Value(Record().with("gamma", vector_header(kGiant)))),
       "invalid_args: method='varimax' does not accept arg 'gamma'; allowed: ['max_iter', 'tol', "
       "'kaiser_normalize']"},
      {"rotate",
       Record().with("model_or_W", Value(pls1_headers(10, 5, 2))).with("L", matrix_header(7, 3)),
       "shape_mismatch: shape mismatch: L.ncols=3 but W.ncols=2"},
      {"pls1_confirmatory_test",
       Record()
           .with("X", matrix_header(kGiant, 5))
           .with("y", vector_header(kGiant))
           .with("test_method", Value::str("split_nb"))
           .with("args", Value(Record().with("n_perm", Value::integer(9)))),
       "invalid_args: test_method='split_nb' does not accept arg 'n_perm'; allowed: ['n_splits', "
       "'force']"},
  };
  // The headers are moved, since message_of takes them by value and each case is used only once.
  for (Case& c : cases) {
    EXPECT_EQ(message_of(c.function, std::move(c.headers)), c.message) << c.function;
  }
}

TEST(Held, WhatTheValuesHoldReadOnce) {
  // Held::of records the first value, the first negative value, the minimum and maximum, and
  // whether any NaN or infinity occurs.
  const Held held = Held::of(std::vector<double>{2.0, -1.0, 0.0, -3.0});
  EXPECT_EQ(held.first, 2.0);
  // negative is the first value below zero in reading order (-1.0), not the smallest one (-3.0,
  // which is min).
  EXPECT_EQ(held.negative, -1.0);
  EXPECT_EQ(held.min, -3.0);
  EXPECT_EQ(held.max, 2.0);
  EXPECT_FALSE(held.non_finite() || held.all_zero());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Held::of(std::vector<double>{nan, 1.0}).nan);
  // A NaN in first place becomes first, so first can be NaN while the other values are finite.
  EXPECT_TRUE(std::isnan(Held::of(std::vector<double>{nan, 1.0}).first));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(Held::of(std::vector<double>{1.0, -inf}).infinite);
  EXPECT_TRUE(Held::of(std::vector<double>{0.0, -0.0}).all_zero());
  // An empty list is not all zero. Two signed zeros are, and neither one counts as negative, so
  // negative stays equal to 0.
  EXPECT_FALSE(Held::of(std::vector<double>{}).all_zero());
  EXPECT_EQ(Held::of(std::vector<double>{0.0, -0.0}).negative, 0.0);
}

TEST(CheckArgumentHeaders, TakersThenValuesFromWhatTheHeadersHold) {
  // Summaries that stand in for what a header says its elements hold; the checks read these
  // instead of the elements.
  const Held negative = Held::of(std::vector<double>{1.0, -2.0});
  const Held zeros = Held::of(std::vector<double>{0.0});
  auto fit = [](Value x, Value y) {
    return Record().with("X", std::move(x)).with("y", std::move(y));
  };
  // Both have 2^40 rows, so the shapes agree and only the later stages can fail.
  const Value giant_x = matrix_header(kGiant, 4), giant_y = vector_header(kGiant);
  struct Case {
    std::string function;
    Record headers;
    std::optional<std::string> message;
  } cases[] = {
      // The takers, in order, before the shapes.
      {"pls1_fit", fit(vector_header(kGiant), vector_header(7)),
       "invalid_argument: X must be 2-D, got 1-D"},
      {"pls1_fit", fit(giant_x, vector_header(7)).with("seed", Value::integer(-1)),
       "invalid_argument: seed must be a whole number in [0, 2^64) (a decimal string above 2^53), "
       "got -1"},
      {"pls1_fit", fit(giant_x, giant_y).with("k", Value::integer(-1)),
       "invalid_argument: k must be a non-negative whole number, got -1"},
      // The values: X before y, k against the columns, then the weights.
      {"pls1_fit",
       fit(matrix_header(kGiant, 4, true), vector_header(kGiant, negative))
           .with("k", Value::integer(9)),
       "non_finite_input: non-finite values in input"},
      {"pls1_fit", fit(giant_x, giant_y).with("k", Value::integer(5)),
       "k_exceeds_max: k=5 exceeds maximum 4"},
      {"pls1_fit",
       fit(giant_x, giant_y).with("weights", vector_header(kGiant, negative)),
       "invalid_weights: invalid weights: negative"},
      {"preprocess", Record().with("weights", vector_header(kGiant, zeros)),
       "invalid_weights: invalid weights: all_zero"},
      {"pls1_fit", fit(giant_x, giant_y), std::nullopt},
      // rotate: W and the weights, the options, then T.
      {"rotate",
       Record()
           .with("model_or_W",
                 Value(with_field(pls1_headers(10, 5, 2), "T", matrix_header(10, 2, true))))
           .with("args", Value(Record().with("gamma", Value::integer(1)))),
       "invalid_args: method='varimax' does not accept arg 'gamma'; allowed: ['max_iter', 'tol', "
       "'kaiser_normalize']"},
      {"rotate",
       Record()
           .with("model_or_W",
                 Value(with_field(pls1_headers(10, 5, 2), "weights", vector_header(10, negative))))
           .with("args", Value(Record().with("gamma", Value::integer(1)))),
       "invalid_argument: model field 'weights' must be \u2265 0, got -2"},
      {"rotate",
       Record().with("model_or_W",
                     Value(with_field(pls1_headers(10, 5, 2), "T", matrix_header(10, 2, true)))),
       "non_finite_input: non-finite values in input"},
  };
  // Each record is moved into the check, as in the first table.
  for (Case& c : cases) {
    EXPECT_EQ(message_of(c.function, std::move(c.headers)), c.message) << c.function;
  }
}


// A header's values as a source that counts what the checks ask of it.
class Counting final : public HeldSource {
 public:
  explicit Counting(std::vector<double> values) : values_(std::move(values)) {}
  Held held() const override {
    ++asked;
    return Held::of(values_);
  }
  bool non_finite() const override {
    ++asked;
    return Held::of(values_).non_finite();
  }
  // Copies out.size() values starting at index first. The caller must keep first plus the span's
  // size within the stored values.
  void read(std::uint64_t first, std::span<double> out) const override {
    ++asked;
    std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  }
  // Never reports a constant, so the checks can't answer from a shortcut and must ask through the
  // counted calls.
  std::optional<double> constant() const override { return std::nullopt; }
  // mutable so the const overrides can still count.
  mutable int asked = 0;

 private:
  std::vector<double> values_;
};

// Values are read only when the order of the checks reaches them: shapes,
// counts and scalars that come first cost no read of X; k = 0 of a fit comes
// after X's values (a NaN in X outranks it), a k search's k_max before them;
// the weights' effective size is judged from the weights alone.
TEST(CheckArgumentHeaders, ValuesAreReadOnlyWhenTheOrderReachesThem) {
  // Six rows and 3 columns for X in every case. x_read records whether the checks asked X's source
  // for anything.
  const std::uint64_t n = 6;
  struct Case {
    std::string function;
    std::vector<std::pair<std::string, Value>> extra;
    std::uint64_t y_len;
    // In the two insufficient_effective_n cases a single nonzero weight gives too small an
    // effective size. For pls1_find_k_optimal that fault is found without reading X. For pls1_fit,
    // X's values are read before the weights are judged. In the confirmatory case, five unit
    // weights and one zero give n=5, below k+5 = 6.
    std::vector<double> weights;  // none when empty
    std::optional<std::string> message;
    bool x_read;
  } cases[] = {
      {"pls1_fit", {}, 5, {}, "dimension_mismatch: dimension mismatch: X has shape (6, 3), y has length 5",
       false},
      {"pls1_fit", {{"k", Value::integer(0)}}, n, {}, "invalid_argument: invalid argument: k must be >= 1",
       true},
      {"pls1_find_k_optimal", {{"k_max", Value::integer(4)}}, n, {}, "k_exceeds_max: k=4 exceeds maximum 3",
       false},
      {"pls1_find_k_optimal", {{"k_max", Value::integer(1)}}, n, {0, 0, 2, 0, 0, 0},
       "invalid_weights: invalid weights: insufficient_effective_n", false},
      {"pls1_fit", {{"k", Value::integer(1)}}, n, {0, 0, 2, 0, 0, 0},
       "invalid_weights: invalid weights: insufficient_effective_n", true},
      {"pls1_confirmatory_test",
       {{"k", Value::integer(1)}, {"test_method", Value::str("e")}}, n, {1, 1, 1, 1, 1, 0},
       "invalid_argument: invalid argument: n=5 too small for k=1 under split methods (need n \u2265 k+5)",
       true},
  };
  for (Case& c : cases) {
    // X is all ones, so any read of it finds nothing wrong, and only the reads themselves are
    // recorded.
    auto x = std::make_shared<Counting>(std::vector<double>(n * 3, 1.0));
    Record r;
    r.with("X", matrix_header(n, 3, x)).with("y", vector_header(c.y_len, std::make_shared<Counting>(
                                                                              std::vector<double>(c.y_len, 1.0))));
    // An empty list in the case means the call gets no weights argument at all.
    if (!c.weights.empty()) {
      r.with("weights", vector_header(c.weights.size(), std::make_shared<Counting>(c.weights)));
    }
    for (auto& [name, value] : c.extra) r.with(name, std::move(value));
    EXPECT_EQ(message_of(c.function, std::move(r)), c.message) << c.function;
    // Checks whether X was asked at all, not how many times.
    EXPECT_EQ(x->asked > 0, c.x_read) << c.function;
  }
}

}  // namespace
}  // namespace vexlor::bind
