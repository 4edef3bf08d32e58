// The two-block records: PLS3Result in both directions, and PLS3Scores.

#include "vexlor/bind/pls3_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {
namespace {

// Builds a fit with 3 rows, 3 X variables, 2 Y variables and 2 components. The sparse variant adds
// the keep counts and the per-component iteration record. Its second n_iter is the largest uint64,
// which shows what happens when the count is turned into a signed integer vector.
core::Pls3Model sample_model(bool sparse) {
  core::Pls3Model m;
  m.u_saliences = core::Mat{{0.6, 0.0}, {0.0, 1.0}, {0.8, 0.0}};
  m.v_saliences = core::Mat{{1.0, 0.0}, {0.0, -1.0}};
  m.singular_values = core::Vec{{4.5, 0.25}};
  m.x_scores = core::Mat{{1.0, -2.0}, {0.5, 3.0}, {-1.5, -1.0}};
  m.y_scores = core::Mat{{0.5, 2.0}, {-0.5, 1.0}, {0.0, -3.0}};
  m.x_mean = core::Vec{{1.0, 2.0, 3.0}};
  m.x_scale = core::Vec{{0.5, 1.0, 2.0}};
  m.y_mean = core::Vec{{-1.0, 0.0}};
  m.y_scale = core::Vec{{1.0, 4.0}};
  m.k_used = 2;
  m.pre_standardized_y = true;
  if (sparse) {
    m.keep_x = 2;
    m.keep_y = 1;
    m.converged = std::vector<bool>{true, false};
    m.n_iter = std::vector<std::uint64_t>{3, std::numeric_limits<std::uint64_t>::max()};
  }
  return m;
}

// Keeps the names in record order, so the comparison checks both order and presence.
std::vector<std::string> field_names(const Record& r) {
  std::vector<std::string> names;
  for (const auto& f : r.fields) names.push_back(f.name);
  return names;
}

TEST(BuildPls3Result, FieldsInSchemaOrder) {
  // A dense fit still carries all 16 fields. The sparse-only ones are present but null, so the
  // field count and order are the same for dense and sparse fits.
  const Record dense = build_pls3_result(sample_model(false));
  EXPECT_EQ(dense.type_name, "PLS3Result");
  EXPECT_EQ(field_names(dense),
            (std::vector<std::string>{"U",
                                      "V",
                                      "singular_values",
                                      "x_scores",
                                      "y_scores",
                                      "X_mean",
                                      "X_scale",
                                      "Y_mean",
                                      "Y_scale",
                                      "k_used",
                                      "pre_standardized_X",
                                      "pre_standardized_Y",
                                      "keep_X",
                                      "keep_Y",
                                      "converged",
                                      "n_iter"}));
  EXPECT_EQ(schema_violation(dense), std::nullopt);
  // Absent sparse results must be written as null fields, not left out.
  for (const char* name : {"keep_X", "keep_Y", "converged", "n_iter"})
    EXPECT_TRUE(dense.find(name)->is_null()) << name;
  // The rows {0.6,0.0}, {0.0,1.0} and {0.8,0.0} are stored column by column: first 0.6, 0.0, 0.8,
  // then 0.0, 1.0, 0.0.
  EXPECT_EQ(*dense.find("U"), Value(Matrix::col_major(3, 2, {0.6, 0.0, 0.8, 0.0, 1.0, 0.0})));
  EXPECT_EQ(*dense.find("pre_standardized_Y"), Value::boolean(true));

  const Record sparse = build_pls3_result(sample_model(true));
  EXPECT_EQ(schema_violation(sparse), std::nullopt);
  EXPECT_EQ(*sparse.find("keep_X"), Value::integer(2));
  // The bools {true, false} come out as a bool vector of 1 and 0.
  EXPECT_EQ(*sparse.find("converged"), Value::boolvec({1, 0}));
  // The uint64 maximum in n_iter is expected to come out as the int64 maximum, the largest value
  // the signed vector can hold.
  EXPECT_EQ(*sparse.find("n_iter"), Value::intvec({3, std::numeric_limits<std::int64_t>::max()}));
}

TEST(ReadPls3Model, RoundTripsAndLeavesTheIterationRecordOut) {
  for (bool sparse : {false, true}) {
    const core::Pls3Model m = sample_model(sparse);
    // A copy is passed in, so m stays whole for the field-by-field comparisons below.
    Record r = build_pls3_result(core::Pls3Model(m));
    // With the type name removed, the read still has to succeed: the reader goes by the fields,
    // not by the type name.
    r.type_name.reset();
    auto back = read_pls3_model(r);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->u_saliences, m.u_saliences);
    EXPECT_EQ(back->v_saliences, m.v_saliences);
    EXPECT_EQ(back->singular_values, m.singular_values);
    EXPECT_EQ(back->x_scores, m.x_scores);
    EXPECT_EQ(back->y_scores, m.y_scores);
    EXPECT_EQ(back->x_mean, m.x_mean);
    EXPECT_EQ(back->y_scale, m.y_scale);
    EXPECT_EQ(back->k_used, m.k_used);
    EXPECT_EQ(back->pre_standardized_x, m.pre_standardized_x);
    EXPECT_EQ(back->pre_standardized_y, m.pre_standardized_y);
    EXPECT_EQ(back->keep_x, m.keep_x);
    EXPECT_EQ(back->keep_y, m.keep_y);
    // Even when the sparse model carries converged and n_iter, the reader leaves both empty.
    EXPECT_FALSE(back->converged.has_value());
    EXPECT_FALSE(back->n_iter.has_value());
  }
}

TEST(ReadPls3Model, FailuresNameTheFirstBadFieldInReadingOrder) {
  struct Case {
    std::function<void(Record&)> edit;
    std::string message;
  };
  // Removes the field outright, which gives the "missing" message rather than the "is null" one.
  const auto erase = [](Record& r, std::string_view name) {
    std::erase_if(r.fields, [&](const Record::Field& f) { return f.name == name; });
  };
  const std::vector<Case> cases = {
      {[&](Record& r) { erase(r, "U"); }, "model is missing field 'U'"},
      {[](Record& r) { r.set("V", Value::vector({1.0})); }, "model field 'V' must be 2-D, got 1-D"},
      {[](Record& r) { r.set("singular_values", Value::null()); },
       "model field 'singular_values' is null"},
      {[](Record& r) { r.set("y_scores", Value::number(1.0)); },
       "model field 'y_scores' must be 2-D, got 0-D"},
      {[](Record& r) { r.set("Y_scale", Value(Record{})); },
       "model field 'Y_scale' must be a numeric vector, got a record"},
      {[](Record& r) { r.set("k_used", Value::integer(-2)); },
       "model field 'k_used' must be a non-negative whole number, got -2"},
      {[](Record& r) { r.set("pre_standardized_Y", Value::integer(0)); },
       "model field 'pre_standardized_Y' must be a bool, got 0"},
      {[](Record& r) { r.set("keep_Y", Value::number(0.5)); },
       "model field 'keep_Y' must be a non-negative whole number, got 0.5"},
      // Order of reading: the matrices, the vectors, k_used, the flags, the keeps.
      {[&](Record& r) {
         // These three faults are planted together. k_used and keep_X are read after the vectors,
         // so only the missing X_mean is reported.
         r.set("keep_X", Value::integer(-1));
         r.set("k_used", Value::null());
         erase(r, "X_mean");
       },
       "model is missing field 'X_mean'"},
  };
  for (const auto& c : cases) {
    // A fresh sparse record for each case, so one case's edits never carry over to the next.
    Record r = build_pls3_result(sample_model(true));
    c.edit(r);
    auto back = read_pls3_model(r);
    ASSERT_FALSE(back) << c.message;
    EXPECT_EQ(back.error().kind, "invalid_argument");
    EXPECT_EQ(back.error().message, c.message);
  }
  // The iteration record is not read, whatever it holds.
  Record r = build_pls3_result(sample_model(false));
  // A string in converged and a missing n_iter are both ignored. A missing keep_X is accepted too,
  // while a keep field of the wrong kind (the 0.5 case above) fails.
  r.set("converged", Value::str("x"));
  erase(r, "n_iter");
  erase(r, "keep_X");
  EXPECT_TRUE(read_pls3_model(r));
}

TEST(BuildPls3Scores, MatricesOrNull) {
  core::Pls3Scores scores;
  // Only y_scores is set. The empty x_scores goes out as a null field, and the 1x2 matrix keeps
  // its shape in column-major order.
  scores.y_scores = core::Mat{{1.0, 2.0}};
  const Record r = build_pls3_scores(std::move(scores));
  EXPECT_EQ(schema_violation(r), std::nullopt);
  EXPECT_TRUE(r.find("x_scores")->is_null());
  EXPECT_EQ(*r.find("y_scores"), Value(Matrix::col_major(1, 2, {1.0, 2.0})));
}

}  // namespace
}  // namespace vexlor::bind
