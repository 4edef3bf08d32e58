#pragma once
// The two static tables of the binding layer: the registry of the 21 callable
// functions and the 16 result-type schemas. Both live for the whole process,
// are read-only, and are read by call() and by write_registry_json().

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::bind {

// What a front end should pass; descriptive only (takers check values).
enum class ParamKind : std::uint8_t {
  Mat = 0,
  Vec = 1,
  VecOrMat = 2,
  Int = 3,
  Seed = 4,
  Float = 5,
  Bool = 6,
  Str = 7,
  KOrMode = 8,
  Args = 9,
  Model = 10,
  ModelOrMat = 11,
};
std::string_view param_kind_name(ParamKind kind);

struct ParamDefault {
  enum class Tag : std::uint8_t { None = 0, Null = 1, Bool = 2, Int = 3, Str = 4 };
  Tag tag = Tag::None;
  bool b = false;
  std::int64_t i = 0;
  std::string_view s;

  static constexpr ParamDefault required() { return {}; }
  static constexpr ParamDefault null() { return {Tag::Null, false, 0, {}}; }
  static constexpr ParamDefault boolean(bool v) { return {Tag::Bool, v, 0, {}}; }
  static constexpr ParamDefault integer(std::int64_t v) { return {Tag::Int, false, v, {}}; }
  static constexpr ParamDefault text(std::string_view v) { return {Tag::Str, false, 0, v}; }

  bool is_required() const { return tag == Tag::None; }
  // The default as a Value (Null for null; strings owned). Must not be called
  // for a required parameter.
  Value make() const;
};

struct ParamSpec {
  std::string_view name;
  ParamDefault def;
  ParamKind kind;
  bool keyword_only;
};

struct FunctionSpec {
  std::string_view name;
  std::span<const ParamSpec> params;
  std::span<const std::string_view> result_types;
  Wrapper wrapper;

  const ParamSpec* find_param(std::string_view param) const;
};

struct FieldSpec {
  std::string_view name;
  // mat, vec, vec_or_mat, f64, f64_or_vec, i64, u64, bool, str, intmap,
  // intvec, boolvec, args, list:T, record:T, record:A|B.
  std::string_view type;
  bool nullable;
};

struct ResultTypeSpec {
  std::string_view name;
  std::string_view r_class;
  std::span<const FieldSpec> fields;
};

// The 21 functions in registry order.
std::span<const FunctionSpec> registry_functions();
// The 16 result types in table order.
std::span<const ResultTypeSpec> result_type_specs();
// Exact byte comparison; nullptr when unknown.
const FunctionSpec* find_function(std::string_view name);
const ResultTypeSpec* find_result_type(std::string_view name);

// The registry JSON text; always the same text.
std::string write_registry_json();
// A JSON string literal: escapes ", \, line feed (\n) and other controls below
// U+0020 (\u00XX); everything else is copied unchanged.
std::string json_string(std::string_view text);

// Checks a result record against its type's schema: the record is typed with a
// known result type, has exactly the schema's fields in order, Null only in
// nullable fields, and each non-null value of the field's type (nested typed
// records are checked recursively). Returns the first violation found, or
// nothing. Meant for tests of the result builders.
std::optional<std::string> schema_violation(const Record& record);

}  // namespace vexlor::bind
