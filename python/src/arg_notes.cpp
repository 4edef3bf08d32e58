// Notes of help on a refusal (PEP 678 notes, so that the message itself stays
// the system's fixed text): where a NaN or an infinity sits, what to pass for
// a pandas object, and that a k of digits is a string.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "arg_notes.hpp"
#include "numpy_api.hpp"
#include "vexlor/bind/registry.hpp"

namespace vexlor::python {

namespace {

bool is_read(const ArrayInput& a) {
  return a.checked || (a.use != ArrayUse::Unread && a.use != ArrayUse::Header);
}

std::string place_note(const std::string& place, PyArrayObject* arr, const NonFinitePlace& at) {
  std::string note = place + " has " + (at.nan ? "a NaN" : "an infinity") + " at ";
  if (PyArray_NDIM(arr) == 1) {
    note += "index " + std::to_string(at.row);
  } else {
    note += "row " + std::to_string(at.row) + ", column " + std::to_string(at.col);
  }
  return note + " (counting from 0)";
}

// The first non-finite value below `value` that the call reads, named at its
// place: arrays by their first NaN or infinity, numbers of a model record by
// themselves.
std::optional<std::string> non_finite_below(const InputValue& value, const std::string& place,
                                            bool in_record) {
  if (const auto* a = std::get_if<ArrayInput>(&value.form)) {
    if (!is_read(*a)) return std::nullopt;
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    if (const auto at = first_non_finite(arr)) return place_note(place, arr, *at);
    return std::nullopt;
  }
  if (const auto* v = std::get_if<bind::Value>(&value.form)) {
    const double* x = v->if_float();
    if (!in_record || x == nullptr || std::isfinite(*x)) return std::nullopt;
    return place + " is " + (std::isnan(*x) ? "NaN" : "infinite");
  }
  if (const auto* e = std::get_if<NamedEntries>(&value.form)) {
    for (std::size_t i = 0; i < e->names.size(); ++i) {
      const std::string below =
          e->type_name ? place + "." + e->names[i] : place + "['" + e->names[i] + "']";
      if (auto note = non_finite_below(e->values[i], below, true)) return note;
    }
  }
  return std::nullopt;
}

// The data arrays, in the order the cores scan them.
constexpr std::string_view kDataOrder[] = {"X", "gram", "y", "Y", "X_new", "Y_new", "weights", "L"};

bool is_data(std::string_view name) {
  for (std::string_view data : kDataOrder) {
    if (name == data) return true;
  }
  return false;
}

// The model record first (a function with one checks it before it reads any
// data, so a NaN there is the one refused, and the data need not be scanned),
// then the data arrays in the order the cores scan them, then the rest in the
// order they were passed.
std::optional<std::string> non_finite_note(const ArgumentInputs& inputs,
                                           const bind::FunctionSpec* spec) {
  auto at = [&](std::size_t i) { return non_finite_below(inputs.values[i], inputs.names[i], false); };
  auto is_model = [&](std::size_t i) {
    const bind::ParamSpec* p = spec != nullptr ? spec->find_param(inputs.names[i]) : nullptr;
    return p != nullptr &&
           (p->kind == bind::ParamKind::Model || p->kind == bind::ParamKind::ModelOrMat);
  };
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    if (!is_model(i)) continue;
    if (auto note = at(i)) return note;
  }
  for (std::string_view name : kDataOrder) {
    for (std::size_t i = 0; i < inputs.names.size(); ++i) {
      if (inputs.names[i] != name) continue;
      if (auto note = at(i)) return note;
    }
  }
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    if (is_model(i) || is_data(inputs.names[i])) continue;
    if (auto note = at(i)) return note;
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A k of digits passed as a string, when the message is about k.
std::optional<std::string> k_note(const ArgumentInputs& inputs, std::string_view message) {
  const bool about_k = message.starts_with("k=") || message.starts_with("k ") ||
                       message.starts_with("unknown k mode");
  if (!about_k) return std::nullopt;
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    if (inputs.names[i] != "k") continue;
    const auto* v = std::get_if<bind::Value>(&inputs.values[i].form);
    const bind::Text* text = v != nullptr ? v->if_str() : nullptr;
    if (text == nullptr || !all_digits(text->view())) return std::nullopt;
    const std::string digits(text->view());
    return "k is the string '" + digits + "'; pass the integer " + digits;
  }
  return std::nullopt;
}

}  // namespace

void add_help_notes(const ArgumentInputs& inputs, std::string_view function,
                    std::string_view kind, std::string_view message) {
  std::optional<std::string> note;
  if (kind == "non_finite_input") {
    note = non_finite_note(inputs, bind::find_function(function));
  } else {
    note = k_note(inputs, message);
  }
  if (note) add_note_to_current(note->c_str());
}

std::optional<std::string> unsupported_type_note(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  std::string_view text;
  if (!module || !PyUnicode_Check(module.get()) || !utf8_of(module.get(), text)) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (text != "pandas" && !text.starts_with("pandas.")) return std::nullopt;
  const std::string name = python_type_name(obj);
  const std::string var = name == "DataFrame" ? "df" : name == "Series" ? "s" : "x";
  return "a pandas " + name + ": pass " + var + ".to_numpy()";
}

}  // namespace vexlor::python
