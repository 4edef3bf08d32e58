/*
 * Tests the registry's JSON export, its lookups and its schema checks. The written text must equal
 * a golden file byte for byte and come out the same on every call. It must parse under an outside
 * JSON reader, with functions and result types in a fixed order. json_string must escape only what
 * JSON requires. Function lookup is exact and case-sensitive, and two function names share one
 * parameter list and wrapper. schema_violation compares a typed record field by field with its
 * result-type schema and names the first fault it meets.
 */
#include "vexlor/bind/registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vexlor::bind {
namespace {

// Reads the file in binary mode, so line endings are compared byte for byte. A file that can't be
// opened gives empty text, which the assertion below catches.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RegistryJson, MatchesGoldenFileByteForByte) {
  // VEXLOR_TEST_DATA_DIR must be defined when the test is compiled.
  std::string golden = read_file(std::string(VEXLOR_TEST_DATA_DIR) + "/registry.json");
  ASSERT_FALSE(golden.empty());
  std::string text = write_registry_json();
  if (text != golden) {
    // Point at the first differing line rather than dumping 370 lines.
    std::istringstream a(text), b(golden);
    std::string la, lb;
    int line = 1;
    while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
    FAIL() << "first difference at line " << line << "\n  got:      " << la << "\n  expected: " << lb;
  }
  // A second call must give exactly the first call's text, so the output doesn't change from call
  // to call.
  EXPECT_EQ(write_registry_json(), text);  // always the same text
}

TEST(RegistryJson, ParsesAsJsonWithTheListedOrders) {
  std::string path = testing::TempDir() + "registry_under_test.json";
  {
    // Written in its own scope, so the stream is flushed and closed before the outside parser
    // opens the file.
    std::ofstream out(path, std::ios::binary);
    out << write_registry_json();
  }
  // An independent parser: Python's json module reads the text and prints
  // the function and result-type names in order.
  std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8'));"
                    "print(' '.join(f['name'] for f in d['functions']));"
                    "print(' '.join(r['name'] for r in d['result_types']))\" " +
                    path;
  // Needs python3 on the command path. A parse failure gives a nonzero exit status, and the test
  // prints whatever the parser wrote.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(pclose(p), 0) << out;
  // The 21 function names and 16 result-type names match the counts checked in the lookup test.
  EXPECT_EQ(out,
            "preprocess pls1_fit pls1_predict pls1_find_k_optimal pls1_find_k_sequence spls1_fit "
            "spls1_find_keep_optimal spls1_find_k_optimal spls1_find_k_sequence pls3_fit plssvd_fit "
            "pls3_transform plssvd_transform spls3_fit pls1_confirmatory_test split_nb_gate pls1_perm_null "
            "pls3_confirmatory_test pls1_perm_alpha rotate pls1_rotation_stability\n"
            "PreprocessResult PLS1Result PLS3Result PLS3Scores FindKOptimalResult FindKSequenceResult "
            "FindKeepOptimalResult ConfirmatoryTestResult SplitNbGateResult PermNullResult PermAlphaResult "
            "CIScalar ConfirmatoryCI RotateResult RotationStabilityResult RotationSpec\n");
}

TEST(JsonString, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\tb\"c\xC3\xA9", "\"a\\u0009b\\\"c\xC3\xA9\""},
      {"back\\slash\nline", "\"back\\\\slash\\nline\""},
      {std::string("nul\0\x1f\x7f", 6), "\"nul\\u0000\\u001f\x7f\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(Registry, LookupIsExactAndAliasesShareParameters) {
  EXPECT_EQ(find_function("pls1_fitt"), nullptr);
  // Lookup doesn't fold case, so the upper-case name is not found.
  EXPECT_EQ(find_function("PLS1_FIT"), nullptr);
  const FunctionSpec* pls3 = find_function("pls3_fit");
  const FunctionSpec* svd = find_function("plssvd_fit");
  ASSERT_TRUE(pls3 && svd);
  EXPECT_EQ(svd->name, "plssvd_fit");
  // Equal data pointers show that the two names share one parameter list, not just equal contents.
  EXPECT_EQ(svd->params.data(), pls3->params.data());
  EXPECT_EQ(svd->wrapper, pls3->wrapper);
  EXPECT_EQ(registry_functions().size(), 21u);
  EXPECT_EQ(result_type_specs().size(), 16u);
  // Every result type a function names has a schema.
  for (const FunctionSpec& f : registry_functions()) {
    for (std::string_view rt : f.result_types) EXPECT_NE(find_result_type(rt), nullptr) << rt;
  }
}

// A record that conforms to PLS1Result, built the way a builder would.
Record sample_pls1_result() {
  // Each lambda call makes a fresh Value for its field. The 14 fields follow PLS1Result's schema
  // order, and the nullable ones are set to null.
  auto mat = [] { return Value(Matrix::col_major(2, 1, {1.0, 2.0})); };
  auto vec = [] { return Value::vector({1.0}); };
  return Record::typed("PLS1Result")
      .with("T", mat())
      .with("P", mat())
      .with("W", mat())
      .with("Q", vec())
      .with("coef", vec())
      .with("beta", vec())
      .with("intercept", Value::number(0.5))
      .with("k_used", Value::integer(1))
      .with("pre_standardized", Value::boolean(false))
      .with("weights", Value())
      .with("n_eff", Value::number(2.0))
      .with("rotation_spec", Value())
      .with("selection_result", Value())
      .with("keep", Value());
}

TEST(SchemaViolation, AcceptsConformingRecordsAndNamesTheFirstFault) {
  EXPECT_EQ(schema_violation(sample_pls1_result()), std::nullopt);

  Record ci = Record::typed("CIScalar")
                  .with("point", Value::number(1))
                  .with("lower", Value::number(0))
                  .with("upper", Value::number(2))
                  .with("sd", Value::number(std::nan("")));
  EXPECT_EQ(schema_violation(ci), std::nullopt);

  struct Case {
    const char* what;
    Record record;
    std::string message;
  };
  Record swapped = sample_pls1_result();
  // Swapping the first two fields breaks the order check at field 0.
  std::swap(swapped.fields[0], swapped.fields[1]);
  Record null_required = sample_pls1_result();
  null_required.set("intercept", Value());
  Record wrong_kind = sample_pls1_result();
  // An unsigned 1 is refused where the schema expects i64, even though the number itself would
  // fit.
  wrong_kind.set("k_used", Value::uinteger(1));
  Record wrong_nested = sample_pls1_result();
  wrong_nested.set("selection_result", Value(Record::typed("CIScalar")));
  Record short_record = sample_pls1_result();
  // Removing the last field leaves 13 of the schema's 14.
  short_record.fields.pop_back();
  Record untyped = sample_pls1_result();
  untyped.type_name.reset();
  Case cases[] = {
      {"order", swapped, "PLS1Result field 0 is 'P', schema has 'T'"},
      {"null", null_required, "PLS1Result.intercept is null but not nullable"},
      {"kind", wrong_kind, "PLS1Result.k_used is 1, expected i64"},
      {"nested type", wrong_nested,
       "PLS1Result.selection_result has type CIScalar, expected FindKOptimalResult|FindKSequenceResult"},
      {"count", short_record, "PLS1Result has 13 fields, schema has 14"},
      {"untyped", untyped, "record has no type name"},
  };
  for (const Case& c : cases) EXPECT_EQ(schema_violation(c.record), c.message) << c.what;
}

}  // namespace
}  // namespace vexlor::bind
