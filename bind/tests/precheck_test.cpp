// The checks of a call on the headers of its arrays: they answer from kinds
// and shapes alone, and never read a value.

#include "vexlor/bind/precheck.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vexlor/bind/pls1_records.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::bind {
namespace {

constexpr std::uint64_t kGiant = std::uint64_t{1} << 40;

// A PLS1Result of a p x k fit on n rows, every array a header.
Record pls1_headers(std::uint64_t n, std::uint64_t p, std::uint64_t k) {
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

Record with_field(Record r, std::string_view name, Value v) {
  r.set(name, std::move(v));
  return r;
}

std::optional<std::string> message_of(std::string_view function, Record headers) {
  auto error = check_argument_headers(function, std::move(headers));
  if (!error) return std::nullopt;
  return std::string(error->kind) + ": " + error->message;
}

TEST(VectorHeader, HasALengthAndNoValues) {
  const Value v = vector_header(kGiant);
  EXPECT_EQ(v.if_vector()->size(), kGiant);
  EXPECT_EQ(describe_value(v), "a vector");
  EXPECT_THROW(v.if_vector()->span(), core::Panic);
}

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
  for (Case& c : cases) {
    EXPECT_EQ(message_of(c.function, std::move(c.headers)), c.message) << c.function;
  }
}

}  // namespace
}  // namespace vexlor::bind
