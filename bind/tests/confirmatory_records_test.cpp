// The ConfirmatoryTestResult record and the conversion of parsed test-method options.

#include "vexlor/bind/confirmatory_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {
namespace {

// With full=false the optional parts stay unset. With full=true they are all filled, and
// UINT64_MAX goes into both k and n_perm to test capping. The seed is UINT64_MAX - 4 either way.
core::ConfirmatoryTestOutcome sample_outcome(bool full) {
  core::ConfirmatoryTestOutcome o;
  o.test_method = "split_exact";
  o.pvalue = 0.25;
  o.statistic = -0.125;
  o.k = full ? UINT64_MAX : 1;
  o.seed = UINT64_MAX - 4;
  o.n_eff = 37.5;
  if (full) {
    o.n_perm = UINT64_MAX;
    o.n_splits = 50;
    o.rho_hat = 0.75;
    o.stable_rank = 4.5;
    core::SubsampleCiOutput ci;
    ci.n_boot = 1000;
    ci.m = 40;
    ci.m_rate = 0.7;
    ci.level = 0.95;
    // All eight CI vectors get the same three-element vector, so later checks only look at their
    // presence and length.
    for (core::Vec* v : {&ci.beta_sign_z,
                         &ci.beta_sign_z_signed,
                         &ci.leverage_ci_lower,
                         &ci.leverage_ci_upper,
                         &ci.leverage_se,
                         &ci.beta_ci_lower,
                         &ci.beta_ci_upper,
                         &ci.beta_se}) {
      *v = core::Vec{{0.5, -1.5, 2.0}};
    }
    // holdout_corr is given as four numbers but comes back as a record; the test below reads 0.05,
    // the fourth number, from its sd field.
    ci.holdout_corr = {0.4, 0.1, 0.6, 0.05};
    ci.n_boot_finite = 998;
    ci.n_boot_finite_holdout_corr = 990;
    o.ci = std::move(ci);
  }
  return o;
}

// Field names in stored order, used to compare against the schema order.
std::vector<std::string> names(const Record& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) out.push_back(f.name);
  return out;
}

// Both records must pass schema_violation and list every field in schema order. Unset optional
// fields appear as null instead of being left out.
TEST(BuildConfirmatoryTestResult, FieldsInSchemaOrderWithNullsAndCaps) {
  const Record bare = build_confirmatory_test_result(sample_outcome(false));
  EXPECT_EQ(schema_violation(bare), std::nullopt);
  EXPECT_EQ(names(bare),
            (std::vector<std::string>{"pvalue",
                                      "statistic",
                                      "test_method",
                                      "k",
                                      "n_perm",
                                      "n_splits",
                                      "seed",
                                      "n_eff",
                                      "rho_hat",
                                      "stable_rank",
                                      "ci"}));
  for (const char* f : {"n_perm", "n_splits", "rho_hat", "stable_rank", "ci"})
    EXPECT_TRUE(bare.find(f)->is_null()) << f;
  // The seed keeps its full unsigned value, while k and n_perm are capped at INT64_MAX when they
  // do not fit a signed integer, as the full record shows.
  EXPECT_EQ(*bare.find("seed")->if_uint(), UINT64_MAX - 4);
  EXPECT_EQ(bare.find("test_method")->if_str()->view(), "split_exact");

  const Record full = build_confirmatory_test_result(sample_outcome(true));
  EXPECT_EQ(schema_violation(full), std::nullopt);
  EXPECT_EQ(*full.find("k")->if_int(), INT64_MAX);
  EXPECT_EQ(*full.find("n_perm")->if_int(), INT64_MAX);
  EXPECT_EQ(*full.find("n_splits")->if_int(), 50);
  EXPECT_EQ(*full.find("rho_hat")->if_float(), 0.75);
  // ci becomes a nested record typed ConfirmatoryCI, whose fields also follow a fixed order.
  const Record* ci = full.find("ci")->if_record();
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->type_name, "ConfirmatoryCI");
  EXPECT_EQ(names(*ci),
            (std::vector<std::string>{"n_boot",
                                      "m",
                                      "m_rate",
                                      "level",
                                      "beta_sign_z",
                                      "beta_sign_z_signed",
                                      "leverage_ci_lower",
                                      "leverage_ci_upper",
                                      "leverage_se",
                                      "beta_ci_lower",
                                      "beta_ci_upper",
                                      "beta_se",
                                      "holdout_corr",
                                      "n_boot_finite",
                                      "n_boot_finite_holdout_corr"}));
  EXPECT_EQ(*ci->find("n_boot_finite")->if_int(), 998);
  EXPECT_EQ(ci->find("beta_se")->if_vector()->size(), 3u);
  EXPECT_EQ(*ci->find("holdout_corr")->if_record()->find("sd")->if_float(), 0.05);
}

// However small the p-value, the warning appears only when pvalue_is_bound is set. Its fields are
// kind, pvalue and message, in that order.
TEST(PvalueBoundWarning, OnlyForABoundAndItsFieldsInOrder) {
  core::ConfirmatoryTestOutcome o = sample_outcome(false);
  o.test_method = "score";
  o.pvalue = 2.5e-7;
  EXPECT_FALSE(pvalue_bound_warning(o).has_value());
  o.pvalue_is_bound = true;
  const std::optional<Record> w = pvalue_bound_warning(o);
  ASSERT_TRUE(w.has_value());
  std::vector<std::string> names;
  for (const auto& f : w->fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kind", "pvalue", "message"}));
  EXPECT_EQ(*w->find("kind"), Value::str("pvalue_bound"));
  EXPECT_EQ(*w->find("pvalue"), Value::number(2.5e-7));
  // The message includes the method name and shows the p-value as 2.5e-07.
  EXPECT_EQ(*w->find("message"),
            Value::str("the score p-value 2.5e-07 is an upper bound: the statistic's null "
                       "distribution could not be inverted to its error bound on this design (the "
                       "inversion missed it, or the statistic lies within rounding of its largest "
                       "value), so the bound stands in for the exact tail, which lies below it"));
}

// core_test_method_args copies into core only the counts the chosen method carries. The rest keep
// fallbacks of n_perm 1000, n_folds 5, n_splits 50 and force false. For example, SplitNbArgs{9,
// true} sets n_splits 9 and force true and leaves n_perm 1000 and n_folds 5.
TEST(CoreTestMethodArgs, EachMethodCarriesItsOwnCounts) {
  struct Case {
    ConfirmatoryArgs args;
    core::TestMethod method;
    std::uint64_t n_perm, n_folds, n_splits;
    bool force;
  };
  // AutoArgs carries n_perm and n_splits, so 13 and 6 pass through while n_folds stays 5;
  // ScoreArgs and EArgs carry no counts.
  const std::vector<Case> cases{
      {{RawPermArgs{7, 3}}, core::TestMethod::RawPerm, 7, 3, 50, false},
      {{SplitNbArgs{9, true}}, core::TestMethod::SplitNb, 1000, 5, 9, true},
      {{SplitExactArgs{11, 4}}, core::TestMethod::SplitExact, 11, 5, 4, false},
      {{ScoreArgs{}}, core::TestMethod::Score, 1000, 5, 50, false},
      {{EArgs{}}, core::TestMethod::E, 1000, 5, 50, false},
      {{AutoArgs{13, 6}}, core::TestMethod::Auto, 13, 5, 6, false},
  };
  for (const Case& c : cases) {
    const core::TestMethodArgs a = core_test_method_args(c.args);
    EXPECT_EQ(a.method, c.method);
    EXPECT_EQ(a.n_perm, c.n_perm);
    EXPECT_EQ(a.n_folds, c.n_folds);
    EXPECT_EQ(a.n_splits, c.n_splits);
    EXPECT_EQ(a.force, c.force);
  }
}

}  // namespace
}  // namespace vexlor::bind
