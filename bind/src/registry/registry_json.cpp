// The registry as JSON text, laid out line by line so that every front end
// (and every golden file) sees the same bytes.

#include <string>

#include "vexlor/bind/registry.hpp"

namespace vexlor::bind {

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // The unsigned copy keeps bytes above 0x7F, which are negative as a signed char, from passing
    // the u < 0x20 test and being escaped.
    auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

// None and Null both fall out of the switch to the final return, so an absent default and an
// explicit null default print the same JSON null.
std::string default_json(const ParamDefault& d) {
  switch (d.tag) {
    case ParamDefault::Tag::Bool: return d.b ? "true" : "false";
    case ParamDefault::Tag::Int: return std::to_string(d.i);
    case ParamDefault::Tag::Str: return json_string(d.s);
    case ParamDefault::Tag::None:
    case ParamDefault::Tag::Null: break;
  }
  return "null";
}

const char* bool_json(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string write_registry_json() {
  // Functions come first and result types second, each entry opening on one line with its params
  // or fields on lines of their own indented eight spaces.
  std::string out = "{\n  \"functions\": [\n";
  bool first_fn = true;
  for (const FunctionSpec& fn : registry_functions()) {
    // The separator is written before every entry except the first, so the list never ends with a
    // trailing comma.
    if (!first_fn) out += ",\n";
    first_fn = false;
    out += "    {\"name\": " + json_string(fn.name) + ", \"result_types\": [";
    for (std::size_t i = 0; i < fn.result_types.size(); ++i) {
      if (i > 0) out += ", ";
      out += json_string(fn.result_types[i]);
    }
    out += "], \"params\": [\n";
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
      const ParamSpec& p = fn.params[i];
      out += "        {\"name\": " + json_string(p.name) + ", \"kind\": " + json_string(param_kind_name(p.kind)) +
             ", \"required\": " + bool_json(p.def.is_required()) + ", \"keyword_only\": " +
             bool_json(p.keyword_only) + ", \"default\": " + default_json(p.def) + "}";
      // The last param gets a bare newline instead of ",\n", for the same reason.
      out += i + 1 < fn.params.size() ? ",\n" : "\n";
    }
    // With no params the newline still parts "[" from the closing "]}", giving the same line
    // layout as a non-empty list.
    if (fn.params.empty()) out += "\n";
    out += "    ]}";
  }
  out += "\n  ],\n  \"result_types\": [\n";
  bool first_rt = true;
  for (const ResultTypeSpec& rt : result_type_specs()) {
    if (!first_rt) out += ",\n";
    first_rt = false;
    out += "    {\"name\": " + json_string(rt.name) + ", \"r_class\": " + json_string(rt.r_class) +
           ", \"fields\": [\n";
    for (std::size_t i = 0; i < rt.fields.size(); ++i) {
      const FieldSpec& f = rt.fields[i];
      out += "        {\"name\": " + json_string(f.name) + ", \"type\": " + json_string(f.type) +
             ", \"nullable\": " + bool_json(f.nullable) + "}";
      out += i + 1 < rt.fields.size() ? ",\n" : "\n";
    }
    if (rt.fields.empty()) out += "\n";
    out += "    ]}";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace vexlor::bind
