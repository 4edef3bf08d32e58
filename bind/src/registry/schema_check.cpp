// Conformance of a built result record to its result-type schema.

#include <string>

#include "vexlor/bind/registry.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::bind {

namespace {

// Accepts only a record that has a type name equal to one of the names in allowed_types. That
// record is then checked against its own schema through schema_violation, so nested records are
// checked recursively. Every error is prefixed with where.
std::optional<std::string> check_record_of(const Value& v, std::string_view allowed_types, std::string_view where) {
  const Record* r = v.if_record();
  if (r == nullptr || !r->type_name) {
    return core::fill_template("{} is not a typed record", {where});
  }
  // allowed_types is "A" or "A|B|...".
  bool match = false;
  std::string_view rest = allowed_types;
  // Tracing "A|B" against type B: the first pass compares "A", finds the bar at index 1 and drops
  // "A|", leaving "B". The second pass matches. Once no bar remains, the loop stops after
  // comparing the last name.
  while (!match) {
    std::size_t bar = rest.find('|');
    match = rest.substr(0, bar) == *r->type_name;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (!match) {
    return core::fill_template("{} has type {}, expected {}", {where, *r->type_name, allowed_types});
  }
  if (auto err = schema_violation(*r)) return core::fill_template("{}: {}", {where, *err});
  return std::nullopt;
}

// Maps each schema type string to the value kinds it admits. "record:" types go to
// check_record_of, and "list:" types check every element the same way with its index appended to
// where, e.g. "T.items[2]". A type string not listed here is reported as an error in its own
// right.
std::optional<std::string> check_field(const Value& v, std::string_view type, std::string_view where) {
  auto is = [&](ValueKind k) { return v.kind() == k; };
  bool ok = true;
  if (type == "mat") {
    ok = is(ValueKind::Matrix);
  } else if (type == "vec") {
    ok = is(ValueKind::Vector);
  } else if (type == "vec_or_mat") {
    ok = is(ValueKind::Vector) || is(ValueKind::Matrix);
  } else if (type == "f64") {
    ok = is(ValueKind::Float);
  } else if (type == "f64_or_vec") {
    ok = is(ValueKind::Float) || is(ValueKind::Vector);
  } else if (type == "i64") {
    ok = is(ValueKind::Int);
  } else if (type == "u64") {
    ok = is(ValueKind::UInt);
  } else if (type == "bool") {
    ok = is(ValueKind::Bool);
  } else if (type == "str") {
    ok = is(ValueKind::Str);
  } else if (type == "intmap") {
    ok = is(ValueKind::IntMap);
  } else if (type == "intvec") {
    ok = is(ValueKind::IntVec);
  } else if (type == "boolvec") {
    ok = is(ValueKind::BoolVec);
  } else if (type == "args") {
    // Here "args" means an untyped record, that is, one whose type_name is empty.
    ok = is(ValueKind::Record) && !v.if_record()->type_name;
  } else if (type.starts_with("record:")) {
    return check_record_of(v, type.substr(7), where);
  } else if (type.starts_with("list:")) {
    const List* items = v.if_list();
    if (items == nullptr) return core::fill_template("{} is not a list", {where});
    for (std::size_t i = 0; i < items->size(); ++i) {
      std::string item_where = std::string(where) + "[" + std::to_string(i) + "]";
      if (auto err = check_record_of((*items)[i], type.substr(5), item_where)) return err;
    }
    return std::nullopt;
  } else {
    return core::fill_template("{} has unknown schema type {}", {where, type});
  }
  if (!ok) return core::fill_template("{} is {}, expected {}", {where, describe_value(v), type});
  return std::nullopt;
}

}  // namespace

// Record fields must match the schema one to one, in count, order and name. A null value passes
// only when the field is nullable, and any other value goes to check_field. Returns the first
// violation found, or nothing.
std::optional<std::string> schema_violation(const Record& record) {
  if (!record.type_name) return "record has no type name";
  const ResultTypeSpec* spec = find_result_type(*record.type_name);
  if (spec == nullptr) return core::fill_template("unknown result type {}", {*record.type_name});
  const std::string& type = *record.type_name;
  // The count check must come first so that the index loop below can read record.fields[i] for
  // every schema index.
  if (record.fields.size() != spec->fields.size()) {
    return core::fill_template("{} has {} fields, schema has {}",
                               {type, std::to_string(record.fields.size()), std::to_string(spec->fields.size())});
  }
  for (std::size_t i = 0; i < spec->fields.size(); ++i) {
    const FieldSpec& f = spec->fields[i];
    const Record::Field& actual = record.fields[i];
    if (actual.name != f.name) {
      return core::fill_template("{} field {} is '{}', schema has '{}'", {type, std::to_string(i), actual.name, f.name});
    }
    std::string where = type + "." + actual.name;
    if (actual.value.is_null()) {
      if (!f.nullable) return core::fill_template("{} is null but not nullable", {where});
      continue;
    }
    if (auto err = check_field(actual.value, f.type, where)) return err;
  }
  return std::nullopt;
}

}  // namespace vexlor::bind
