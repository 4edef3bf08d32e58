/*
 * Tests for the bind layer's Value type. They cover how describe_value words each kind, the
 * checked conversions to counts, numbers, vectors and matrices with their exact failure text,
 * matrix layouts and views, record field operations, clone versus into_owned for borrowed data,
 * and the value builders. Each failure is compared as a whole string through detail_of, so any
 * change of wording in the library breaks these tests.
 */
#include "vexlor/bind/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vexlor/bind/call.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::bind {
namespace {

// NaN and infinity are checked to print as "NaN", "inf" and "-inf", both in descriptions and in
// conversion failures.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A Value holding an empty Record, for checks where any record will do, such as its description
// and kind tag.
Value rec_value() { return Value(Record()); }

// The detail text of a failed conversion, or a marker when it succeeded.
template <class E>
std::string detail_of(const E& e) {
  // Turns a result into one string, so a row in a failure table that unexpectedly converts shows
  // up as a mismatch with "<converted>" and never calls error() on a success.
  return e ? std::string("<converted>") : e.error();
}

TEST(DescribeValue, WordsForEveryKind) {
  struct Case {
    Value v;
    std::string out;
  } cases[] = {
      {Value(), "null"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::integer(-42), "-42"},
      {Value::uinteger(18446744073709551615ull), "18446744073709551615"},
      {Value::number(1e-7), "0.0000001"},
      {Value::number(2.0), "2"},
      {Value::number(2.5), "2.5"},
      {Value::number(kNaN), "NaN"},
      {Value::number(-kInf), "-inf"},
      {Value::str("abc"), "the string \"abc\""},
      {Value::str(std::string("q\"b\\n\nr\rt\tz\0", 12)), "the string \"q\\\"b\\\\n\\nr\\rt\\tz\\0\""},
      {Value::str("bell\x07 del\x7f \xC3\xA9"), "the string \"bell\\u{7} del\\u{7f} \xC3\xA9\""},
      {Value::vector({1.0}), "a vector"},
      {Value(Matrix()), "a matrix"},
      {Value::intmap({}), "an integer-keyed map"},
      {Value::intvec({}), "an integer vector"},
      {Value::boolvec({}), "a logical vector"},
      {rec_value(), "a record"},
      {Value::list({}), "a list"},
  };
  // Streaming c.out names the failing row in the test report.
  for (const Case& c : cases) EXPECT_EQ(describe_value(c.v), c.out) << c.out;
}

// value_to_count takes whole non-negative numbers below 2^63, and -0.0 counts as 0. Booleans and
// strings are refused. A value that is too large gets its own message, separate from the one for
// negative or fractional input.
TEST(ValueToCount, AcceptsWholeNonNegativeNumbersOnly) {
  // 2^53 is where adjacent doubles become 2 apart, so 2^53 + 2 is the next exact whole float.
  // 9223372036854774784 is the largest double below 2^63.
  const std::uint64_t two53 = 9007199254740992ull;
  struct Ok {
    Value v;
    std::uint64_t n;
  } oks[] = {
      {Value::number(3.0), 3},
      {Value::number(-0.0), 0},
      {Value::number(9007199254740992.0), two53},
      // Whole floats above 2^53 are exact too, up to the largest below 2^63.
      {Value::number(9007199254740994.0), two53 + 2},
      {Value::number(9223372036854774784.0), 9223372036854774784ull},
      {Value::uinteger(9223372036854775807ull), 9223372036854775807ull},
      {Value::integer(0), 0},
  };
  // describe_value of the input labels a failing row.
  for (const Ok& c : oks) EXPECT_EQ(value_to_count(c.v), c.n) << describe_value(c.v);

  struct Bad {
    Value v;
    std::string detail;
  } bads[] = {
      {Value::number(2.5), "must be a non-negative whole number, got 2.5"},
      {Value::number(kNaN), "must be a non-negative whole number, got NaN"},
      {Value::number(kInf), "must be a non-negative whole number, got inf"},
      {Value::integer(-1), "must be a non-negative whole number, got -1"},
      {Value::number(9223372036854775808.0),
       "is too large for a count: must be below 2^63, got 9223372036854776000"},
      {Value::number(1e20), "is too large for a count: must be below 2^63, got 100000000000000000000"},
      {Value::uinteger(9223372036854775808ull), "is too large for a count: must be below 2^63, got 9223372036854775808"},
      {Value::boolean(true), "must be a non-negative whole number, got true"},
      {Value::str("3"), "must be a non-negative whole number, got the string \"3\""},
  };
  // 2^63 as a double prints in shortest round-trip form, 9223372036854776000, while the same bound
  // given as a uinteger prints exactly.
  for (const Bad& c : bads) EXPECT_EQ(detail_of(value_to_count(c.v)), c.detail);
}

// Unlike value_to_count, infinity passes here, while booleans and strings are refused.
TEST(ValueToNumber, IntegersAndFloatsOnly) {
  EXPECT_EQ(value_to_number(Value::integer(-3)), -3.0);
  // 2^64 - 1 has no exact double, so it rounds up to 2^64.
  EXPECT_EQ(value_to_number(Value::uinteger(18446744073709551615ull)), 18446744073709551616.0);
  EXPECT_TRUE(std::isinf(*value_to_number(Value::number(kInf))));
  EXPECT_EQ(detail_of(value_to_number(Value::boolean(true))), "must be a number, got true");
  EXPECT_EQ(detail_of(value_to_number(Value::str("abc"))), "must be a number, got the string \"abc\"");
}

// Integer and boolean scalars, integer vectors and logical vectors widen to double vectors, with
// true as 1.0 and false as 0.0.
TEST(ValueToVector, ScalarsAndIntegerListsBecomeVectors) {
  // Dereferences without a check, so every input given to ok must convert.
  auto ok = [](Value v) { return std::move(*value_to_vector(std::move(v))).into_vector(); };
  EXPECT_EQ(ok(Value::integer(5)), std::vector<double>{5.0});
  EXPECT_EQ(ok(Value::boolean(true)), std::vector<double>{1.0});
  EXPECT_EQ(ok(Value::intvec({1, 2})), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(ok(Value::boolvec({1, 0})), (std::vector<double>{1.0, 0.0}));

  // A borrowed vector stays borrowed.
  double buf[] = {1, 2, 3};
  // Converting a view gives back the same pointer, so no copy is made.
  auto view = value_to_vector(Value::vector_view(buf));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->is_view());
  EXPECT_EQ(view->data(), buf);

  // A matrix fails on its dimension; null, list and intmap fail naming their kind.
  struct Bad {
    Value v;
    std::string detail;
  } bads[] = {
      {Value(Matrix()), "must be 1-D, got 2-D"},
      {Value(), "must be a numeric vector, got null"},
      {Value::list({}), "must be a numeric vector, got a list"},
      {Value::intmap({}), "must be a numeric vector, got an integer-keyed map"},
  };
  for (Bad& c : bads) EXPECT_EQ(detail_of(value_to_vector(std::move(c.v))), c.detail);
}

// Any scalar, boolean included, reports 0-D; any vector, logical included, reports 1-D. A
// row-major matrix passes with its layout kept.
TEST(ValueToMatrix, DetailByDimension) {
  struct Bad {
    Value v;
    std::string detail;
  } bads[] = {
      {Value::number(1.0), "must be 2-D, got 0-D"},
      {Value::boolean(true), "must be 2-D, got 0-D"},
      {Value::vector({1.0}), "must be 2-D, got 1-D"},
      {Value::boolvec({1}), "must be 2-D, got 1-D"},
      {Value::list({}), "must be a numeric matrix, got a list"},
      {Value(), "must be a numeric matrix, got null"},
  };
  for (Bad& c : bads) EXPECT_EQ(detail_of(value_to_matrix(std::move(c.v))), c.detail);
  auto m = value_to_matrix(Value(Matrix::row_major(1, 2, {1.0, 2.0})));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->layout(), Matrix::Layout::RowMajor);
}

TEST(MatrixLayouts, ViewsAndColumnMajorDataAgree) {
  // The same 2 x 3 matrix [[1 2 3] [4 5 6]] in all three layouts.
  std::vector<double> rm = {1, 2, 3, 4, 5, 6};
  // cm is rm read column by column.
  std::vector<double> cm = {1, 4, 2, 5, 3, 6};
  Matrix row = Matrix::row_major(2, 3, rm);
  Matrix col = Matrix::col_major(2, 3, cm);
  // A strided view: every other element of a row-major buffer of width 6.
  std::vector<double> wide = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
  // With a row step of 6 and a column step of 2, row 0 reads wide[0], wide[2], wide[4] (1 2 3) and
  // row 1 reads wide[6], wide[8], wide[10] (4 5 6).
  Matrix view = Matrix::borrowed({wide.data(), 2, 3, 6, 2});

  // For 2 x 3, row-major steps 3 between rows and 1 between columns; column-major steps 1 and 2.
  core::MatView rv = row.view();
  EXPECT_EQ(rv.row_stride, 3);
  EXPECT_EQ(rv.col_stride, 1);
  EXPECT_TRUE(rv.is_row_major());
  core::MatView cv = col.view();
  EXPECT_EQ(cv.row_stride, 1);
  EXPECT_EQ(cv.col_stride, 2);

  for (const Matrix* m : {&row, &col, &view}) {
    EXPECT_EQ(m->col_major_data(), cm);
    // Matrix equality compares values, not layout.
    EXPECT_EQ(*m, col);
  }
  EXPECT_EQ(Matrix::from_row_major(rm, 2, 3).col_major_data(), cm);
  EXPECT_EQ(Matrix::from_view(core::Mat{{1, 2, 3}, {4, 5, 6}}).col_major_data(), cm);

  // The column-major buffer is handed out, not copied.
  const double* stored = col.if_col_major()->data.data();
  // On an rvalue, col_major_data releases the stored buffer, as the matching pointer shows.
  EXPECT_EQ(std::move(col).col_major_data().data(), stored);

  // A core matrix or column moves in with its storage; a copy of the value
  // is a separate buffer of the same values.
  core::Mat core_m{{1, 2, 3}, {4, 5, 6}};
  const double* core_data = core_m.data();
  // from_owned adopts the core::Mat buffer. Since that buffer equals col_major(2, 3, cm), core
  // storage is column-major.
  Matrix taken = Matrix::from_owned(std::move(core_m));
  EXPECT_EQ(taken.if_col_major()->data.data(), core_data);
  EXPECT_EQ(taken, Matrix::col_major(2, 3, cm));
  // clone copies owned buffers: the pointer differs, the values match.
  Value taken_copy = Value(taken).clone();
  EXPECT_NE(taken_copy.if_matrix()->if_col_major()->data.data(), core_data);
  EXPECT_EQ(*taken_copy.if_matrix(), taken);
  core::Vec core_v{{4.0, 5.0}};
  const double* core_v_data = core_v.data();
  Value taken_v = vector_value(std::move(core_v));
  EXPECT_EQ(taken_v.if_vector()->data(), core_v_data);
  EXPECT_EQ(taken_v, Value::vector({4.0, 5.0}));

  // into_owned copies a view into a column-major buffer, so writing to wide afterwards leaves the
  // copy unchanged.
  Matrix owned = Matrix(view).into_owned();
  EXPECT_EQ(owned.layout(), Matrix::Layout::ColMajor);
  wide[0] = 99;
  EXPECT_EQ(owned.col_major_data()[0], 1.0);
}

// Data that contradicts the shape throws core::Panic instead of returning an error result.
TEST(MatrixLayouts, ShapeContradictingDataIsAPanic) {
  EXPECT_THROW(Matrix::col_major(2, 2, {1, 2, 3}).view(), core::Panic);
  EXPECT_THROW(Matrix::row_major(2, 2, {1, 2, 3, 4, 5}).col_major_data(), core::Panic);
  // 2^33 × 2^33 = 2^66 elements overflows a 64-bit size.
  EXPECT_THROW(Matrix::row_major(1ull << 33, 1ull << 33, {}).view(), core::Panic);  // size overflows
  std::vector<double> three = {1, 2, 3};
  EXPECT_THROW(Matrix::from_row_major(three, 2, 2), core::Panic);
}

// set overwrites an existing name in place and appends a new one, giving the order a, b, c.
TEST(RecordOps, SetPushUniqueWithKeepOrder) {
  Record r;
  r.with("a", Value::integer(1)).with("b", Value::integer(2));
  r.set("a", Value::str("x"));
  r.set("c", Value::integer(3));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.fields[0].name, "a");
  EXPECT_EQ(r.fields[0].value, Value::str("x"));
  EXPECT_EQ(r.fields[2].name, "c");

  // The copy proves a refused push_unique leaves the record untouched.
  Record before = r;
  auto dup = r.push_unique("b", Value::integer(9));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, "invalid_argument");
  EXPECT_EQ(dup.error().message, "duplicate key 'b'");
  EXPECT_TRUE(dup.error().details.empty());
  EXPECT_EQ(r, before);
  EXPECT_TRUE(r.push_unique("d", Value()));
  EXPECT_EQ(r.size(), 4u);

  // First match wins on lookups; with() does not check duplicates.
  r.with("a", Value::integer(7));
  EXPECT_EQ(*r.find("a"), Value::str("x"));
  EXPECT_EQ(r.find("zz"), nullptr);
  EXPECT_EQ(Record::typed("PLS1Result").type_name, "PLS1Result");
}

// clone keeps borrowed vectors, strings and matrix views pointing at caller memory. into_owned
// copies every borrowed piece, nested records and lists included, and turns a matrix view into
// column-major data. kText is static so its view outlives the test.
TEST(ValueCopies, CloneKeepsViewsIntoOwnedCopiesThem) {
  double buf[] = {1.5, 2.5};
  static const char kText[] = "borrowed";
  List nested;
  nested.push_back(Value::vector_view(buf));
  Record inner = Record::typed("Inner").with("v", Value::vector_view(buf));
  Record outer = Record::typed("Outer")
                     .with("vec", Value::vector_view(buf))
                     .with("txt", Value::str_view(kText))
                     .with("mat", Value(Matrix::borrowed(core::MatView::col_major(buf, 2, 1))))
                     .with("inner", Value(inner))
                     .with("list", Value::list(nested));

  Value copy = Value(outer).clone();
  const Record& c = *copy.if_record();
  EXPECT_EQ(c.type_name, "Outer");
  EXPECT_EQ(c.find("vec")->if_vector()->data(), buf);
  EXPECT_EQ(c.find("txt")->if_str()->view().data(), kText);
  EXPECT_EQ(c.find("mat")->if_matrix()->layout(), Matrix::Layout::View);

  Value owned = Value(outer).into_owned();
  const Record& o = *owned.if_record();
  EXPECT_EQ(o.type_name, "Outer");
  EXPECT_FALSE(o.find("vec")->if_vector()->is_view());
  EXPECT_NE(o.find("vec")->if_vector()->data(), buf);
  EXPECT_FALSE(o.find("txt")->if_str()->is_view());
  EXPECT_EQ(o.find("mat")->if_matrix()->layout(), Matrix::Layout::ColMajor);
  EXPECT_FALSE(o.find("inner")->if_record()->find("v")->if_vector()->is_view());
  EXPECT_FALSE((*o.find("list")->if_list())[0].if_vector()->is_view());
  // Equality ignores ownership, so owned and borrowed forms compare equal.
  EXPECT_EQ(owned, Value(outer));  // same contents
  buf[0] = -1;
  EXPECT_EQ((*o.find("vec")->if_vector())[0], 1.5);
}

TEST(ValueBuilders, IntMapSaturatesAndKeepsKeyOrder) {
  // Keys come out sorted, and 2^64 - 1 saturates to 2^63 - 1, the largest signed 64-bit key.
  Value m = intmap_value({{3, 0.3}, {1, 0.1}, {2, 0.2}, {18446744073709551615ull, 9.0}});
  IntMap expected = {{1, 0.1}, {2, 0.2}, {3, 0.3}, {9223372036854775807, 9.0}};
  EXPECT_EQ(*m.if_intmap(), expected);

  // An empty optional boxes to nullptr; a present record boxes to a pointer that keeps its type
  // name.
  EXPECT_EQ(box_optional_record(std::nullopt), nullptr);
  auto boxed = box_optional_record(Record::typed("X"));
  ASSERT_NE(boxed, nullptr);
  EXPECT_EQ(boxed->type_name, "X");

  std::vector<double> w = {1, 2};
  // The column keeps the vector's length and values.
  core::Vec col = weights_column(std::move(w));
  EXPECT_EQ(col.size(), 2);
  EXPECT_EQ(col[1], 2.0);
  EXPECT_EQ(vector_value(std::vector<double>{4.0}), Value::vector({4.0}));
}

// The numeric kind tags are fixed: string 5, logical vector 10, record 11, list 12, unsigned
// integer 3. Reordering the kinds breaks this test.
TEST(ValueKinds, TagOrderIsFixed) {
  EXPECT_EQ(static_cast<int>(Value::list({}).kind()), 12);
  EXPECT_EQ(static_cast<int>(rec_value().kind()), 11);
  EXPECT_EQ(static_cast<int>(Value::boolvec({}).kind()), 10);
  EXPECT_EQ(static_cast<int>(Value::uinteger(1).kind()), 3);
  EXPECT_EQ(static_cast<int>(Value::str("").kind()), 5);
  Value v = Value::integer(4);
  // take moves the value out and leaves null in its place.
  Value taken = v.take();
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(taken, Value::integer(4));
}

}  // namespace
}  // namespace vexlor::bind
