// The PLS1Result record in both directions and the shared result builders.

#include "vexlor/bind/pls1_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {
namespace {

// There are two variants. weighted_sparse=true adds weights, n_eff 3.2 and keep 2, and clears
// pre_standardized. false leaves weights and keep unset and sets pre_standardized. The 1e-300 in
// beta checks that very small values survive the trip exactly.
core::Pls1Model sample_model(bool weighted_sparse) {
  core::Pls1Model m;
  m.T = core::Mat{{1.0, -2.0}, {0.5, 3.0}, {-1.5, 0.25}, {0.0, -1.75}};
  m.P = core::Mat{{0.1, 0.2}, {0.3, -0.4}, {0.5, 0.6}};
  m.W = core::Mat{{0.6, 0.0}, {0.0, 0.8}, {0.8, -0.6}};
  m.Q = core::Vec{{1.25, -0.5}};
  m.coef = core::Vec{{0.3, -0.2, 0.1}};
  m.beta = core::Vec{{3.0, -2.0, 1.0e-300}};
  m.intercept = -7.5;
  m.k_used = 2;
  m.n_eff = 4.0;
  m.pre_standardized = !weighted_sparse;
  if (weighted_sparse) {
    m.weights = core::Vec{{0.5, 1.5, 1.0, 1.0}};
    m.n_eff = 3.2;
    m.keep = 2;
  }
  return m;
}

// Every field is compared exactly. The weights-presence check is an ASSERT, so *a.weights is only
// dereferenced when both sides have weights.
void expect_same_model(const core::Pls1Model& a, const core::Pls1Model& b) {
  EXPECT_EQ(a.keep, b.keep);
  EXPECT_EQ(a.T, b.T);
  EXPECT_EQ(a.P, b.P);
  EXPECT_EQ(a.W, b.W);
  EXPECT_EQ(a.Q, b.Q);
  EXPECT_EQ(a.coef, b.coef);
  EXPECT_EQ(a.beta, b.beta);
  EXPECT_EQ(a.intercept, b.intercept);
  EXPECT_EQ(a.k_used, b.k_used);
  ASSERT_EQ(a.weights.has_value(), b.weights.has_value());
  if (a.weights) {
    EXPECT_EQ(*a.weights, *b.weights);
  }
  EXPECT_EQ(a.n_eff, b.n_eff);
  EXPECT_EQ(a.pre_standardized, b.pre_standardized);
}

std::vector<std::string> field_names(const Record& r) {
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  return names;
}

// Removes every field with the given name, which leaves the record the way a caller that omits a
// field would send it.
void erase_field(Record& r, std::string_view name) {
  std::erase_if(r.fields, [&](const Record::Field& f) { return f.name == name; });
}

TEST(BuildPls1Result, FieldsInSchemaOrder) {
  const core::Pls1Model m = sample_model(false);
  // Null rotation_spec and selection_result arguments still give those two fields, as nulls.
  Record r = build_pls1_result(m, Value::null(), Value::null());
  EXPECT_EQ(r.type_name, "PLS1Result");
  EXPECT_EQ(field_names(r),
            (std::vector<std::string>{"T",
                                      "P",
                                      "W",
                                      "Q",
                                      "coef",
                                      "beta",
                                      "intercept",
                                      "k_used",
                                      "pre_standardized",
                                      "weights",
                                      "n_eff",
                                      "rotation_spec",
                                      "selection_result",
                                      "keep"}));
  EXPECT_EQ(schema_violation(r), std::nullopt);
  // A model with no weights and no keep gives null fields, not missing ones.
  EXPECT_TRUE(r.find("weights")->is_null());
  EXPECT_TRUE(r.find("keep")->is_null());
  EXPECT_EQ(*r.find("k_used"), Value::integer(2));
  // T is stored column-major. The 4x2 {{1,-2},{0.5,3},{-1.5,0.25},{0,-1.75}} flattens to the first
  // column 1,0.5,-1.5,0 and then the second.
  EXPECT_EQ(r.find("T")->if_matrix()->layout(), Matrix::Layout::ColMajor);
  EXPECT_EQ(*r.find("T"),
            Value(Matrix::col_major(4, 2, {1.0, 0.5, -1.5, 0.0, -2.0, 3.0, 0.25, -1.75})));

  // A record passed as selection_result is kept unchanged in the result.
  Record sel = Record::typed("FindKOptimalResult");
  sel.with("k_star", Value::integer(1));
  Record with_sel = build_pls1_result(m, Value::null(), Value(sel));
  EXPECT_EQ(*with_sel.find("selection_result"), Value(sel));
}

// The uint64 maximum for keep and k_used is capped at the int64 maximum rather than wrapping to a
// negative value.
TEST(BuildPls1Result, CountsSaturate) {
  core::Pls1Model m = sample_model(true);
  m.keep = std::numeric_limits<std::uint64_t>::max();
  m.k_used = std::numeric_limits<std::uint64_t>::max();
  Record r = build_pls1_result(m, Value::null(), Value::null());
  EXPECT_EQ(*r.find("keep"), Value::integer(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(*r.find("k_used"), Value::integer(std::numeric_limits<std::int64_t>::max()));
}

TEST(ReadPls1Model, RoundTripsTheModelThatBuiltTheRecord) {
  for (bool weighted_sparse : {false, true}) {
    const core::Pls1Model m = sample_model(weighted_sparse);
    // The rotation and selection arguments have arbitrary values. expect_same_model never looks at
    // them, so reading back ignores those two fields.
    Record r = build_pls1_result(m, Value::str("ignored"), Value::integer(5));
    auto back = read_pls1_model(r);
    ASSERT_TRUE(back) << back.error().message;
    expect_same_model(*back, m);
  }
}

// Reading accepts more than building writes. It takes an untyped record, ignores an extra field,
// accepts any matrix layout, reads a scalar Q as a length-1 vector, converts integer coef to
// doubles, and accepts a whole float as k_used.
TEST(ReadPls1Model, ReadsAnyMatrixLayoutAndLenientVectors) {
  const core::Pls1Model m = sample_model(false);
  Record r = build_pls1_result(m, Value::null(), Value::null());
  erase_field(r, "rotation_spec");
  erase_field(r, "selection_result");
  erase_field(r, "keep");
  erase_field(r, "weights");
  r.type_name.reset();
  r.with("unknown", Value::str("x"));
  // The same T as a row-major buffer, P as a strided view over a padded buffer.
  r.set("T", Value(Matrix::row_major(4, 2, {1.0, -2.0, 0.5, 3.0, -1.5, 0.25, 0.0, -1.75})));
  // Offsets 0,1,2 and 4,5,6 of this buffer form P's two columns. The 99.0 padding must never be
  // read, or P would differ from m.P.
  const std::vector<double> padded = {0.1, 0.3, 0.5, 99.0, 0.2, -0.4, 0.6, 99.0};
  r.set("P", Value(Matrix::borrowed(core::MatView{padded.data(), 3, 2, 1, 4})));
  r.set("Q", Value::number(0.5));
  r.set("coef", Value::intvec({3, -2, 1}));
  r.set("pre_standardized", Value::boolean(true));
  r.set("k_used", Value::number(2.0));

  auto back = read_pls1_model(r);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->T, m.T);
  EXPECT_EQ(back->P, m.P);
  EXPECT_EQ(back->Q, core::Vec{{0.5}});
  EXPECT_EQ(back->coef, (core::Vec{{3.0, -2.0, 1.0}}));
  EXPECT_EQ(back->k_used, 2u);
  // Absent weights and keep fields are read as absent optionals.
  EXPECT_FALSE(back->weights.has_value());
  EXPECT_FALSE(back->keep.has_value());

  // Present-but-null weights and keep are read the same as absent ones.
  r.with("weights", Value::null()).with("keep", Value::null());
  back = read_pls1_model(r);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->weights.has_value());
  EXPECT_FALSE(back->keep.has_value());
}

// An empty matrix holds no memory whatever its other dimension, so a record
// may carry one of 2^59 columns or rows: it is read at once, shape kept.
TEST(ReadPls1Model, EmptyMatricesOfAnySizeAreReadAtOnce) {
  // 2^59 rows or columns with the other dimension zero means zero elements. Any allocation or copy
  // proportional to the large side would show up as a failure or a hang.
  constexpr std::size_t kHuge = std::size_t{1} << 59;
  for (const auto& [rows, cols] : {std::pair{std::size_t{0}, kHuge}, std::pair{kHuge, std::size_t{0}}}) {
    Record r = build_pls1_result(sample_model(false), Value::null(), Value::null());
    for (const char* name : {"T", "P", "W"}) {
      // A null data pointer is acceptable here only because the view has no elements.
      r.set(name, Value(Matrix::borrowed(core::MatView::col_major(nullptr, rows, cols))));
    }
    auto back = read_pls1_model(r);
    ASSERT_TRUE(back) << back.error().message;
    for (const core::Mat* m : {&back->T, &back->P, &back->W}) {
      EXPECT_EQ(static_cast<std::size_t>(m->rows()), rows);
      EXPECT_EQ(static_cast<std::size_t>(m->cols()), cols);
    }
  }
}

// Each case breaks one field of an otherwise valid record and expects the exact message naming
// that field.
TEST(ReadPls1Model, FailuresNameTheFirstBadField) {
  struct Case {
    std::function<void(Record&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Record& r) { erase_field(r, "T"); }, "model is missing field 'T'"},
      {[](Record& r) { r.set("k_used", Value::null()); }, "model field 'k_used' is null"},
      {[](Record& r) { r.set("k_used", Value::number(2.5)); },
       "model field 'k_used' must be a non-negative whole number, got 2.5"},
      {[](Record& r) { r.set("pre_standardized", Value::integer(1)); },
       "model field 'pre_standardized' must be a bool, got 1"},
      {[](Record& r) { r.set("T", Value::vector({1.0})); }, "model field 'T' must be 2-D, got 1-D"},
      {[](Record& r) { r.set("P", Value::number(1.0)); }, "model field 'P' must be 2-D, got 0-D"},
      {[](Record& r) { r.set("W", Value::str("w")); },
       "model field 'W' must be a numeric matrix, got the string \"w\""},
      {[](Record& r) { r.set("Q", Value(Matrix::col_major(1, 1, {1.0}))); },
       "model field 'Q' must be 1-D, got 2-D"},
      {[](Record& r) { r.set("coef", Value::null()); }, "model field 'coef' is null"},
      {[](Record& r) { r.set("beta", Value(Record{})); },
       "model field 'beta' must be a numeric vector, got a record"},
      {[](Record& r) { r.set("intercept", Value::boolean(true)); },
       "model field 'intercept' must be a number, got true"},
      {[](Record& r) { r.set("weights", Value::list({})); },
       "model field 'weights' must be a numeric vector, got a list"},
      {[](Record& r) { erase_field(r, "n_eff"); }, "model is missing field 'n_eff'"},
      {[](Record& r) { r.set("keep", Value::integer(-1)); },
       "model field 'keep' must be a non-negative whole number, got -1"},
      // Fields are read in order: T before k_used, keep last.
      {[](Record& r) {
         // Three fields are broken at once. The message names T because T is read first.
         r.set("keep", Value::integer(-1));
         r.set("k_used", Value::null());
         erase_field(r, "T");
       },
       "model is missing field 'T'"},
  };
  for (const auto& c : cases) {
    // Each case starts from the weighted model, so weights and keep exist to be broken.
    Record r = build_pls1_result(sample_model(true), Value::null(), Value::null());
    c.edit(r);
    auto back = read_pls1_model(r);
    ASSERT_FALSE(back) << c.message;
    EXPECT_EQ(back.error().kind, "invalid_argument");
    EXPECT_EQ(back.error().message, c.message);
    // Every model-reading failure is an invalid_argument with no details attached.
    EXPECT_TRUE(back.error().details.empty());
  }
}

// An untyped record and a record typed as expected both pass, and the untyped one is returned
// unchanged.
TEST(CheckModelType, AcceptsUntypedOrExpected) {
  Record plain;
  plain.with("a", Value::integer(1));
  auto ok = check_model_type(Value(plain), "PLS1Result", "model");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, plain);
  EXPECT_TRUE(check_model_type(Value(Record::typed("PLS1Result")), "PLS1Result", "model"));

  struct Case {
    Value value;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back(
      {Value(Record::typed("PLS3Result")), "model must be a PLS1Result, got a PLS3Result"});
  cases.push_back(
      {Value(Matrix::col_major(1, 1, {1.0})), "model must be a PLS1Result, got a matrix"});
  cases.push_back({Value::null(), "model must be a PLS1Result, got null"});
  cases.push_back({Value::intmap({}), "model must be a PLS1Result, got an integer-keyed map"});
  for (auto& c : cases) {
    auto r = check_model_type(std::move(c.value), "PLS1Result", "model");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "invalid_argument");
    EXPECT_EQ(r.error().message, c.message);
  }
  // The third argument is the label that starts the message, so callers can name their own
  // parameter.
  auto rot =
      check_model_type(Value(Record::typed("PLS3Result")), "PLS1Result", "rotate() first arg");
  EXPECT_EQ(rot.error().message, "rotate() first arg must be a PLS1Result, got a PLS3Result");
}

// A NaN bound is kept as NaN, and it is checked with isnan because NaN never compares equal.
TEST(SharedBuilders, CiScalarAndPreprocessXPart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value ci = build_ci_scalar({0.5, nan, 1.5, 0.25});
  const Record* r = ci.if_record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type_name, "CIScalar");
  EXPECT_EQ(field_names(*r), (std::vector<std::string>{"point", "lower", "upper", "sd"}));
  EXPECT_TRUE(std::isnan(*r->find("lower")->if_float()));
  EXPECT_EQ(*r->find("upper"), Value::number(1.5));
  EXPECT_EQ(schema_violation(*r), std::nullopt);

  // With no X part, the three X fields are still appended, all null.
  Record none = build_preprocess_result(Record::typed("PreprocessResult"), std::nullopt);
  EXPECT_EQ(field_names(none), (std::vector<std::string>{"X_std", "X_mean", "X_scale"}));
  for (const auto& f : none.fields) EXPECT_TRUE(f.value.is_null());

  core::PreprocessX x{
      core::Mat{{1.0, 2.0}, {3.0, 4.0}}, core::Vec{{0.5, 0.25}}, core::Vec{{2.0, 4.0}}};
  Record some = build_preprocess_result(Record::typed("PreprocessResult"), std::move(x));
  // X_std {{1,2},{3,4}} is stored column-major as {1,3,2,4}.
  EXPECT_EQ(*some.find("X_std"), Value(Matrix::col_major(2, 2, {1.0, 3.0, 2.0, 4.0})));
  EXPECT_EQ(*some.find("X_mean"), Value::vector({0.5, 0.25}));
  EXPECT_EQ(*some.find("X_scale"), Value::vector({2.0, 4.0}));
}

}  // namespace
}  // namespace vexlor::bind
