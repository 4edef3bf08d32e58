// The PermNullResult and PermAlphaResult records: schema, layouts, capped counts.

#include "fns/perm_null.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {
namespace {

// Collects field names in record order, so a test can compare the whole schema order in one
// equality.
std::vector<std::string> field_names(const Record& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) out.push_back(f.name);
  return out;
}

// Builds one fixed outcome for both cases. with_table decides whether a permutation table is
// attached, and n_perm is passed through so the caller can feed the largest unsigned value and
// check the capped count. The middle coefficient pairs a zero sd with a NaN z.
core::PermNullOutcome outcome(bool with_table, std::uint64_t n_perm) {
  core::PermNullOutcome o;
  o.beta_ref = core::Vec{{1.0, -2.0, 0.5}};
  o.beta_perm_mean = core::Vec{{0.0, 0.1, -0.1}};
  o.beta_perm_sd = core::Vec{{0.5, 0.0, 1.0}};
  o.beta_perm_z = core::Vec{{2.0, std::numeric_limits<double>::quiet_NaN(), 0.5}};
  if (with_table) {
    // Permutation b in column b: the row-major n_perm x p table.
    o.perm_table = core::Mat{{1.0, 4.0}, {2.0, 5.0}, {3.0, 6.0}};
  }
  o.n_perm = n_perm;
  o.k = 2;
  // The seed is set to the largest uint64 so the record must keep it unsigned; n_perm at the same
  // value is capped instead.
  o.seed = std::numeric_limits<std::uint64_t>::max();
  o.n_eff = 37.5;
  return o;
}

TEST(PermNullRecords, PermNullResult) {
  const Record r = fns::build_perm_null_result(outcome(true, 2));
  EXPECT_EQ(field_names(r), (std::vector<std::string>{"n_perm", "k", "seed", "beta_ref", "beta_perm_mean",
                                                      "beta_perm_sd", "beta_perm_z", "beta_perm_matrix",
                                                      "n_eff"}));
  EXPECT_EQ(schema_violation(r), std::nullopt);
  // The 3x2 table (rows {1,4},{2,5},{3,6}) must come back as a row-major 2x3 matrix whose rows are
  // its columns: {1,2,3} and {4,5,6}.
  const Matrix* m = r.find("beta_perm_matrix")->if_matrix();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->layout(), Matrix::Layout::RowMajor);
  EXPECT_EQ(*m, Matrix::row_major(2, 3, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  // The seed keeps its full unsigned value as a uinteger, with no cap.
  EXPECT_EQ(*r.find("seed"), Value::uinteger(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(*r.find("n_eff"), Value::number(37.5));

  // Two things vary here at once: no table, and n_perm at the uint64 maximum.
  const Record none = fns::build_perm_null_result(outcome(false, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(schema_violation(none), std::nullopt);
  // A missing table becomes a null field, and the record still passes the schema.
  EXPECT_TRUE(none.find("beta_perm_matrix")->is_null());
  // The uint64 maximum for n_perm comes back as the int64 maximum.
  EXPECT_EQ(*none.find("n_perm"), Value::integer(std::numeric_limits<std::int64_t>::max()));
}

TEST(PermNullRecords, PermAlphaResult) {
  core::PermAlphaOutcome o;
  o.alpha = core::Mat{{1.0, 0.0}, {2.0, 0.0}};
  // The second k_used entry is the uint64 maximum, which the record caps the same way.
  o.k_used = {1, std::numeric_limits<std::uint64_t>::max()};
  o.resolved = {1, 0};
  o.k = 1;
  // 2^53 is the largest integer a double holds exactly, and the count must still arrive exactly as
  // an integer.
  o.n_features = std::uint64_t{1} << 53;
  const Record r = fns::build_perm_alpha_result(std::move(o));
  EXPECT_EQ(field_names(r), (std::vector<std::string>{"alpha", "k_used", "resolved", "k", "n_features"}));
  EXPECT_EQ(schema_violation(r), std::nullopt);
  // alpha {{1,0},{2,0}} is stored column-major as {1,2,0,0}, so the first column is 1,2.
  EXPECT_EQ(*r.find("alpha"), Value(Matrix::col_major(2, 2, {1.0, 2.0, 0.0, 0.0})));
  EXPECT_EQ(*r.find("k_used"), Value::intvec({1, std::numeric_limits<std::int64_t>::max()}));
  // The resolved flags come out as a bool vector, not as integers.
  EXPECT_EQ(*r.find("resolved"), Value::boolvec({1, 0}));
  EXPECT_EQ(*r.find("n_features"), Value::integer(std::int64_t{1} << 53));
}

}  // namespace
}  // namespace vexlor::bind
