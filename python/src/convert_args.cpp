#include "convert_args.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exception.hpp"
#include "handles.hpp"
#include "numpy_api.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::python {

std::size_t ArgPaths::add(std::size_t parent, Part part, std::string_view text,
                          std::int64_t index) {
  nodes_.push_back({parent, part, text, index});
  return nodes_.size() - 1;
}

namespace {

void append_part(std::string& out, ArgPaths::Part part, std::string_view text,
                 std::int64_t index) {
  switch (part) {
    case ArgPaths::Part::Name:
      out.append(text);
      break;
    case ArgPaths::Part::Index:
      out.append("[").append(std::to_string(index)).append("]");
      break;
    case ArgPaths::Part::Key:
      out.append("['").append(text).append("']");
      break;
    case ArgPaths::Part::Field:
      out.append(".").append(text);
      break;
    case ArgPaths::Part::KeyOf:
      out.append(" key");
      break;
  }
}

}  // namespace

std::string ArgPaths::text(std::size_t at) const {
  std::vector<const Node*> chain;
  for (std::size_t i = at; i != kNone; i = nodes_[i].parent) chain.push_back(&nodes_[i]);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    append_part(out, (*it)->part, (*it)->text, (*it)->index);
  }
  return out;
}

namespace {

// The argument itself has depth 0; values at this depth or deeper are refused.
constexpr int kMaxDepth = 33;

using Part = ArgPaths::Part;

// A place during the walk: one link of a chain on the stack, joined into text
// only for a message, and entered in the table only when a value below it
// must be named after the walk (a view still to convert).
struct Place {
  const Place* parent;
  Part part;
  std::string_view text;
  std::int64_t index;
  mutable std::size_t node = ArgPaths::kNone;
};

std::string place_text(const Place& at) {
  std::vector<const Place*> chain;
  for (const Place* p = &at; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    append_part(out, (*it)->part, (*it)->text, (*it)->index);
  }
  return out;
}

std::size_t persist(const Place& at, ArgPaths& paths) {
  if (at.node == ArgPaths::kNone) {
    const std::size_t parent =
        at.parent != nullptr ? persist(*at.parent, paths) : ArgPaths::kNone;
    at.node = paths.add(parent, at.part, at.text, at.index);
  }
  return at.node;
}

void fail_at(const Place& at, std::string_view detail) { path_error(place_text(at), detail); }

enum class Scalar { Yes, No, Error };

bool int_from_python(PyObject* integer, const Place& at, bind::Value& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = bind::Value::integer(static_cast<std::int64_t>(v));
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(integer);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = bind::Value::uinteger(static_cast<std::uint64_t>(u));
      return true;
    }
    PyErr_Clear();
  }
  std::string detail;
  Ref bits(PyObject_CallMethod(integer, "bit_length", nullptr));
  long long nbits = bits ? PyLong_AsLongLong(bits.get()) : -1;
  if (PyErr_Occurred()) PyErr_Clear();
  if (nbits > 128) {
    detail = "an integer of " + std::to_string(nbits) + " bits";
  } else {
    detail = describe_object(integer);
  }
  fail_at(at, "is outside the 64-bit integer range [-2^63, 2^64), got " + detail);
  return false;
}

// A str that UTF-8 cannot hold, in order: each run of other characters as
// UTF-8 to on_text, each lone surrogate to on_surrogate.
template <class OnText, class OnSurrogate>
void split_at_surrogates(PyObject* str, OnText on_text, OnSurrogate on_surrogate) {
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    on_text(std::string_view(run));
    run.clear();
  };
  const Py_ssize_t n = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 cp = PyUnicode_ReadChar(str, i);
    if (cp == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      break;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      flush();
      on_surrogate(cp);
    } else if (cp < 0x80) {
      run += static_cast<char>(cp);
    } else if (cp < 0x800) {
      run += static_cast<char>(0xC0 | (cp >> 6));
      run += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      run += static_cast<char>(0xE0 | (cp >> 12));
      run += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      run += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      run += static_cast<char>(0xF0 | (cp >> 18));
      run += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      run += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      run += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  flush();
}

// A str with lone surrogates, which UTF-8 cannot hold, described as
// describe_object describes other strings, each lone surrogate written as
// \u{...}.
std::string describe_unencodable(PyObject* str) {
  const std::string prefix = "the string \"";
  std::string out = prefix;
  split_at_surrogates(
      str,
      [&](std::string_view run) {
        std::string part = bind::describe_value(bind::Value::str_view(run));
        out.append(part, prefix.size(), part.size() - prefix.size() - 1);
      },
      [&](Py_UCS4 cp) { core::append_hex_escape(out, cp); });
  return out + "\"";
}

// 1 instance, 0 not, -1 error (the attribute lookup or the test failed).
int is_instance_of_attr(PyObject* obj, PyObject* module, const char* attr) {
  Ref cls(PyObject_GetAttrString(module, attr));
  if (!cls) return -1;
  return PyObject_IsInstance(obj, cls.get());
}

Scalar scalar_from_python(PyObject* obj, const Place& at, bind::Value& out) {
  if (obj == Py_None) {
    out = bind::Value::null();
    return Scalar::Yes;
  }
  if (Py_IS_TYPE(obj, &PyBool_Type)) {
    out = bind::Value::boolean(obj == Py_True);
    return Scalar::Yes;
  }
  if (PyLong_Check(obj)) return int_from_python(obj, at, out) ? Scalar::Yes : Scalar::Error;
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return Scalar::Error;
    out = bind::Value::number(d);
    return Scalar::Yes;
  }
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (!utf8_of(obj, text)) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Scalar::Error;
      PyErr_Clear();
      fail_at(at, "must be valid Unicode text, got " + describe_unencodable(obj));
      return Scalar::Error;
    }
    out = bind::Value::str(std::string(text));
    return Scalar::Yes;
  }
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return Scalar::Error;
  int r = is_instance_of_attr(obj, numpy.get(), "bool_");
  if (r < 0) return Scalar::Error;
  if (r == 1) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return Scalar::Error;
    out = bind::Value::boolean(truth == 1);
    return Scalar::Yes;
  }
  r = is_instance_of_attr(obj, numpy.get(), "integer");
  if (r < 0) return Scalar::Error;
  if (r == 1) {
    Ref index(PyObject_CallMethod(obj, "__index__", nullptr));
    if (!index) return Scalar::Error;
    return int_from_python(index.get(), at, out) ? Scalar::Yes : Scalar::Error;
  }
  r = is_instance_of_attr(obj, numpy.get(), "floating");
  if (r < 0) return Scalar::Error;
  if (r == 1) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return Scalar::Error;
    out = bind::Value::number(d);
    return Scalar::Yes;
  }
  return Scalar::No;
}

bool python_to_input(
    PyObject* obj, const Place& at, int depth, InputValue& out, ArgumentInputs& in);

// The dtype as NumPy prints it; false with the Python error set.
bool dtype_name(PyArray_Descr* descr, std::string& out) {
  Ref text(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
  if (!text) return false;
  std::string_view name;
  if (!utf8_of(text.get(), name)) return false;
  out = std::string(name);
  return true;
}

bool array_from_python(PyObject* obj, const Place& at, InputValue& out, ArgumentInputs& in) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  int nd = PyArray_NDIM(arr);
  if (nd == 0) {
    // A 0-D array stands for its item; no dtype or alignment rule applies.
    Ref item(PyObject_CallMethod(obj, "item", nullptr));
    if (!item) return false;
    bind::Value v;
    switch (scalar_from_python(item.get(), at, v)) {
      case Scalar::Error:
        return false;
      case Scalar::No:
        fail_at(at, "has unsupported type '" + python_type_name(item.get()) + "'");
        return false;
      case Scalar::Yes:
        out.form = std::move(v);
        return true;
    }
  }
  if (nd > 2) {
    fail_at(at, "must be an array of at most 2 dimensions, got " + std::to_string(nd) + "-D");
    return false;
  }
  Ref f64(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  if (!f64) return false;
  PyArray_Descr* descr = PyArray_DESCR(arr);
  const bool is_f64 = PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(f64.get()));
  if (!is_f64 && (std::strchr("biuf", descr->kind) == nullptr || descr->kind == '\0')) {
    std::string name;
    if (!dtype_name(descr, name)) return false;
    fail_at(at, "has unsupported array dtype " + name);
    return false;
  }
  // The call keeps a view of its own: a plain ndarray over the same buffer
  // with the shape, strides and dtype read here. User code that runs later
  // in the conversion (an astype override, a dataclass property) may
  // reassign the caller's shape or dtype; it cannot reach this view, whose
  // base keeps the buffer alive. Nothing is converted yet: the shapes are
  // compared first.
  Ref own(PyArray_View(arr, nullptr, &PyArray_Type));
  if (!own) return false;
  auto* held = reinterpret_cast<PyArrayObject*>(own.get());
  if (PyArray_NDIM(held) != nd || !PyArray_EquivTypes(PyArray_DESCR(held), descr)) {
    core::panic("an array view differs from the array it was made of");
  }
  if (!is_f64) {
    out.form = ArrayInput{std::move(own), Ref::borrow(obj), persist(at, in.paths)};
    return true;
  }
  if (!PyArray_ISALIGNED(held)) {
    fail_at(at, "must be an aligned array, got a misaligned one");
    return false;
  }
  out.form = ArrayInput{std::move(own), Ref(), ArgPaths::kNone};
  return true;
}

bool mapping_from_python(
    PyObject* mapping, const Place& at, int depth, InputValue& out, ArgumentInputs& in) {
  // Items are taken once up front, so later changes to the mapping cannot
  // affect the walk; the list stays held, since the places of the values
  // point into its keys.
  Ref items(PyMapping_Items(mapping));
  if (!items) return false;
  Py_ssize_t n = PyList_Size(items.get());
  if (n < 0) return false;
  in.held.push_back(Ref::borrow(items.get()));
  bind::IntMap pairs;
  NamedEntries entries;
  bool saw_int = false;
  bool saw_str = false;
  const Place key_at{&at, Part::KeyOf, {}, 0};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::borrow(PyList_GetItem(items.get(), i));
    if (!item) return false;
    if (!PyTuple_Check(item.get())) {
      raise_not_instance(item.get(), "tuple");
      return false;
    }
    Py_ssize_t len = PyTuple_Size(item.get());
    if (len != 2) {
      PyErr_Format(
          PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", len);
      return false;
    }
    PyObject* key = PyTuple_GetItem(item.get(), 0);
    PyObject* value = PyTuple_GetItem(item.get(), 1);
    bind::Value k;
    Scalar ks = scalar_from_python(key, key_at, k);
    if (ks == Scalar::Error) return false;
    if (ks == Scalar::Yes && k.if_int() != nullptr && !saw_str) {
      const Place value_at{&at, Part::Index, {}, *k.if_int()};
      bind::Value v;
      Scalar vs = scalar_from_python(value, value_at, v);
      if (vs == Scalar::Error) return false;
      double number = 0.0;
      if (vs == Scalar::Yes && (v.if_int() != nullptr || v.if_uint() != nullptr)) {
        number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) return false;
      } else if (vs == Scalar::Yes && v.if_float() != nullptr) {
        number = *v.if_float();
      } else {
        fail_at(value_at, "must be a number, got " + describe_object(value));
        return false;
      }
      pairs.emplace_back(*k.if_int(), number);
      saw_int = true;
    } else if (ks == Scalar::Yes && k.if_str() != nullptr && !saw_int) {
      // The key's text as the str holds it: the items list keeps it alive.
      std::string_view name;
      if (!utf8_of(key, name)) return false;
      const Place value_at{&at, Part::Key, name, 0};
      InputValue converted;
      if (!python_to_input(value, value_at, depth + 1, converted, in)) return false;
      entries.names.emplace_back(name);
      entries.values.push_back(std::move(converted));
      saw_str = true;
    } else {
      fail_at(at,
              "must have all string keys or all integer keys, got the key " +
                  describe_object(key));
      return false;
    }
  }
  if (saw_int) {
    out.form = bind::Value::intmap(std::move(pairs));
  } else {
    out.form = std::move(entries);
  }
  return true;
}

bool sequence_from_python(
    PyObject* seq, const Place& at, int depth, InputValue& out, ArgumentInputs& in) {
  // The items are taken once up front: code run while converting one of them
  // cannot add to or remove from the list being walked.
  Ref items(PySequence_List(seq));
  if (!items) return false;
  const Py_ssize_t n = PyList_Size(items.get());
  if (n < 0) return false;
  ItemList list;
  list.items.reserve(static_cast<std::size_t>(n));
  bool all_int = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (item == nullptr) return false;
    const Place item_at{&at, Part::Index, {}, static_cast<std::int64_t>(i)};
    InputValue converted;
    if (!python_to_input(item, item_at, depth + 1, converted, in)) return false;
    auto* v = std::get_if<bind::Value>(&converted.form);
    all_int = all_int && v != nullptr && v->if_int() != nullptr;
    list.items.push_back(std::move(converted));
  }
  if (all_int) {
    bind::IntVec ints;
    ints.reserve(list.items.size());
    for (const auto& item : list.items) ints.push_back(*std::get<bind::Value>(item.form).if_int());
    out.form = bind::Value::intvec(std::move(ints));
  } else {
    out.form = std::move(list);
  }
  return true;
}

// 1 converted, 0 not a dataclass instance, -1 error.
int dataclass_from_python(
    PyObject* obj, const Place& at, int depth, InputValue& out, ArgumentInputs& in) {
  Ref dataclasses(PyImport_ImportModule("dataclasses"));
  if (!dataclasses) return -1;
  Ref is_dataclass(PyObject_GetAttrString(dataclasses.get(), "is_dataclass"));
  if (!is_dataclass) return -1;
  Ref answer(PyObject_CallFunctionObjArgs(is_dataclass.get(), obj, nullptr));
  if (!answer) return -1;
  if (answer.get() != Py_True) return 0;
  Ref fields_fn(PyObject_GetAttrString(dataclasses.get(), "fields"));
  if (!fields_fn) return -1;
  Ref fields(PyObject_CallFunctionObjArgs(fields_fn.get(), obj, nullptr));
  if (!fields) return -1;
  Ref it(PyObject_GetIter(fields.get()));
  if (!it) return -1;
  // Every field is read before any is converted, so that the record the call
  // sees is the one read, whatever a conversion runs.
  std::vector<std::pair<std::string_view, Ref>> read;
  while (true) {
    Ref field(PyIter_Next(it.get()));
    if (!field) {
      if (PyErr_Occurred()) return -1;
      break;
    }
    Ref name(PyObject_GetAttrString(field.get(), "name"));
    if (!name) return -1;
    std::string_view text;
    if (!str_text(name.get(), text)) return -1;
    Ref value(PyObject_GetAttr(obj, name.get()));
    if (!value) return -1;
    // The name stays held: the places of the values point into it.
    in.held.push_back(std::move(name));
    read.emplace_back(text, std::move(value));
  }
  NamedEntries entries;
  entries.type_name = python_type_name(obj);
  for (auto& [name, value] : read) {
    const Place field_at{&at, Part::Field, name, 0};
    InputValue converted;
    if (!python_to_input(value.get(), field_at, depth + 1, converted, in)) return -1;
    entries.names.emplace_back(name);
    entries.values.push_back(std::move(converted));
  }
  out.form = std::move(entries);
  return 1;
}

bool python_to_input(
    PyObject* obj, const Place& at, int depth, InputValue& out, ArgumentInputs& in) {
  if (depth >= kMaxDepth) {
    fail_at(at, "is nested too deeply");
    return false;
  }
  bind::Value scalar;
  switch (scalar_from_python(obj, at, scalar)) {
    case Scalar::Error:
      return false;
    case Scalar::Yes:
      out.form = std::move(scalar);
      return true;
    case Scalar::No:
      break;
  }
  ensure_numpy();
  if (PyArray_Check(obj)) return array_from_python(obj, at, out, in);
  if (PyDict_Check(obj)) return mapping_from_python(obj, at, depth, out, in);
  int is_mapping = PyObject_IsInstance(obj, mapping_class());
  if (is_mapping < 0) {
    // A broken __instancecheck__ must not decide the call; report it and
    // carry on as if the object were no mapping.
    PyErr_WriteUnraisable(obj);
    is_mapping = 0;
  }
  if (is_mapping == 1) return mapping_from_python(obj, at, depth, out, in);
  if (PyList_Check(obj) || PyTuple_Check(obj)) return sequence_from_python(obj, at, depth, out, in);
  if (!PyType_Check(obj)) {
    int r = dataclass_from_python(obj, at, depth, out, in);
    if (r < 0) return false;
    if (r == 1) return true;
  }
  fail_at(at, "has unsupported type '" + python_type_name(obj) + "'");
  return false;
}

// ---- second pass: no Python code from here on ----

bind::Value vector_from_array(PyArrayObject* arr) {
  auto n = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const char* data = static_cast<const char*>(PyArray_DATA(arr));
  if (n == 0) return bind::Value::vector_view(std::span<const double>());
  bool contiguous = PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr);
  if (PyArray_ISALIGNED(arr) && contiguous && data != nullptr) {
    return bind::Value::vector_view(
        std::span<const double>(reinterpret_cast<const double*>(data), n));
  }
  npy_intp stride = PyArray_STRIDE(arr, 0);
  std::vector<double> copy(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&copy[i], data + static_cast<npy_intp>(i) * stride, sizeof(double));
  }
  return bind::Value::vector(std::move(copy));
}

bind::Value matrix_from_array(PyArrayObject* arr, bool row_major_ok) {
  auto nrows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  auto ncols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  const char* data = static_cast<const char*>(PyArray_DATA(arr));
  bool c_order = PyArray_IS_C_CONTIGUOUS(arr);
  bool f_order = PyArray_IS_F_CONTIGUOUS(arr);
  bool empty = nrows == 0 || ncols == 0;
  if (!empty && !(PyArray_ISALIGNED(arr) && (c_order || f_order) && data != nullptr)) {
    npy_intp rs = PyArray_STRIDE(arr, 0);
    npy_intp cs = PyArray_STRIDE(arr, 1);
    std::vector<double> copy(nrows * ncols);
    for (std::size_t j = 0; j < ncols; ++j) {
      for (std::size_t i = 0; i < nrows; ++i) {
        std::memcpy(&copy[i + j * nrows],
                    data + static_cast<npy_intp>(i) * rs + static_cast<npy_intp>(j) * cs,
                    sizeof(double));
      }
    }
    return bind::Value(bind::Matrix::col_major(nrows, ncols, std::move(copy)));
  }
  const auto* values = reinterpret_cast<const double*>(data);
  if (row_major_ok && c_order) {
    return bind::Value(bind::Matrix::borrowed(core::MatView::row_major(values, nrows, ncols)));
  }
  if (f_order) {
    return bind::Value(bind::Matrix::borrowed(core::MatView::col_major(values, nrows, ncols)));
  }
  return bind::Value(
      bind::Matrix::from_row_major(std::span<const double>(values, nrows * ncols), nrows, ncols));
}

// The names of a record being built, for its duplicate check: a set, since
// Record's own check looks through every field and a record of n names would
// cost n^2.
using UniqueNames = std::unordered_set<std::string_view>;

std::expected<bind::Value, bind::BindError> input_to_value(InputValue& input, bool row_major_ok) {
  if (auto* v = std::get_if<bind::Value>(&input.form)) return v->clone();
  if (auto* a = std::get_if<ArrayInput>(&input.form)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    return PyArray_NDIM(arr) == 1 ? vector_from_array(arr) : matrix_from_array(arr, row_major_ok);
  }
  if (auto* e = std::get_if<NamedEntries>(&input.form)) {
    bind::Record record;
    record.type_name = e->type_name;
    UniqueNames seen;
    for (std::size_t i = 0; i < e->names.size(); ++i) {
      auto value = input_to_value(e->values[i], false);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!seen.insert(e->names[i]).second) {
        return std::unexpected(bind::BindError::duplicate_key(e->names[i]));
      }
      record.with(e->names[i], std::move(*value));
    }
    return bind::Value(std::move(record));
  }
  auto& list = std::get<ItemList>(input.form);
  bind::List items;
  items.reserve(list.items.size());
  for (auto& item : list.items) {
    auto value = input_to_value(item, false);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return bind::Value::list(std::move(items));
}

}  // namespace

std::string describe_object(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (utf8_of(obj, text)) return bind::describe_value(bind::Value::str_view(text));
    PyErr_Clear();
  }
  Ref repr(PyObject_Repr(obj));
  std::string_view text;
  if (repr && utf8_of(repr.get(), text)) return std::string(text);
  PyErr_Clear();
  return "a value of type " + python_type_name(obj);
}

bool function_name_text(PyObject* name, std::string& storage, std::string_view& out) {
  if (!PyUnicode_Check(name)) {
    raise_not_instance(name, "str");
    return false;
  }
  if (utf8_of(name, out)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  storage.clear();
  split_at_surrogates(
      name, [&](std::string_view run) { storage.append(run); },
      [&](Py_UCS4 cp) { core::append_hex_escape(storage, cp); });
  out = storage;
  return true;
}

namespace {
// The caller's code changed the arguments dict while the call was reading
// them: a malformed call, refused like one.
bool arguments_changed() {
  raise_object(make_exception(
      "invalid_argument", "arguments changed while call was reading them (the dict must not "
                          "change during the call)"));
  return false;
}
}  // namespace

bool read_arguments(PyObject* arguments, ArgumentInputs& out) {
  // The entries are taken before any of the caller's code runs: the walk
  // reads these, whatever that code does to the dict (convert_arrays refuses
  // the call if the dict no longer holds them).
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(arguments, &pos, &borrowed_key, &borrowed_value)) {
    out.entries.emplace_back(Ref::borrow(borrowed_key), Ref::borrow(borrowed_value));
  }
  for (const auto& [key, value] : out.entries) {
    std::string_view name;
    if (!PyUnicode_Check(key.get()) || !utf8_of(key.get(), name)) {
      PyErr_Clear();
      raise_object(make_exception(
          "invalid_argument", "argument names must be strings, got " + describe_object(key.get())));
      return false;
    }
    const Place at{nullptr, Part::Name, name, 0};
    InputValue converted;
    if (!python_to_input(value.get(), at, 0, converted, out)) return false;
    out.names.emplace_back(name);
    out.values.push_back(std::move(converted));
  }
  return true;
}

namespace {

// NumPy could not have the memory of a conversion: the same failure as a copy
// that cannot be made, which the call's guard reports.
[[noreturn]] void conversion_out_of_memory() {
  PyErr_Clear();
  throw std::bad_alloc();
}

bool fail_converted(const ArgumentInputs& in, const ArrayInput& a, std::string_view detail) {
  path_error(in.paths.text(a.path), detail);
  return false;
}

// 1 when the object's type has an astype of its own, 0 when it inherits
// NumPy's, -1 on error.
int overrides_astype(PyObject* obj) {
  Ref own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "astype"));
  if (!own) return -1;
  Ref numpy_s(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyArray_Type), "astype"));
  if (!numpy_s) return -1;
  return own.get() != numpy_s.get() ? 1 : 0;
}

// The float64 array of a view of another dtype. NumPy's astype runs on the
// call's own view, so that what is converted is what was checked; a subclass
// with an astype of its own gets it called on its object, and what it gives
// back must be a float64 array of the shape that was checked.
bool convert_view(ArrayInput& a, ArgumentInputs& in) {
  auto* view = reinterpret_cast<PyArrayObject*>(a.array.get());
  const int nd = PyArray_NDIM(view);
  Ref f64(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  if (!f64) return false;
  const int custom = overrides_astype(a.source.get());
  if (custom < 0) return false;
  Ref converted(
      PyObject_CallMethod(custom == 1 ? a.source.get() : a.array.get(), "astype", "O", f64.get()));
  if (!converted) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) conversion_out_of_memory();
    return false;
  }
  const std::string want =
      "must convert by astype to a " + std::to_string(nd) + "-D float64 array, got ";
  if (!PyArray_Check(converted.get())) {
    return fail_converted(in, a, want + "type '" + python_type_name(converted.get()) + "'");
  }
  auto* result = reinterpret_cast<PyArrayObject*>(converted.get());
  if (PyArray_NDIM(result) != nd) {
    return fail_converted(in, a, want + "a " + std::to_string(PyArray_NDIM(result)) + "-D array");
  }
  if (!PyArray_EquivTypes(PyArray_DESCR(result), reinterpret_cast<PyArray_Descr*>(f64.get()))) {
    std::string name;
    if (!dtype_name(PyArray_DESCR(result), name)) return false;
    return fail_converted(in, a, want + "an array of dtype " + name);
  }
  for (int d = 0; d < nd; ++d) {
    if (PyArray_DIM(result, d) != PyArray_DIM(view, d)) {
      auto shape_text = [nd](PyArrayObject* arr) {
        std::string out = "(" + std::to_string(PyArray_DIM(arr, 0));
        out += nd == 1 ? ",)" : ", " + std::to_string(PyArray_DIM(arr, 1)) + ")";
        return out;
      };
      return fail_converted(in, a,
                            "must convert by astype to a float64 array of its shape " +
                                shape_text(view) + ", got one of shape " + shape_text(result));
    }
  }
  Ref own(PyArray_View(result, nullptr, &PyArray_Type));
  if (!own) return false;
  if (!PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(own.get()))) {
    return fail_converted(in, a, "must be an aligned array, got a misaligned one");
  }
  a.array = std::move(own);
  a.source = Ref();
  return true;
}

bool convert_input(InputValue& value, ArgumentInputs& in) {
  if (auto* a = std::get_if<ArrayInput>(&value.form)) {
    return !a->source || convert_view(*a, in);
  }
  if (auto* e = std::get_if<NamedEntries>(&value.form)) {
    for (InputValue& v : e->values) {
      if (!convert_input(v, in)) return false;
    }
  } else if (auto* l = std::get_if<ItemList>(&value.form)) {
    for (InputValue& v : l->items) {
      if (!convert_input(v, in)) return false;
    }
  }
  return true;
}

// The dict holds the very keys and values that were read, in the same order.
bool entries_unchanged(PyObject* arguments, const ArgumentInputs& in) {
  if (PyDict_Size(arguments) != static_cast<Py_ssize_t>(in.entries.size())) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (const auto& [read_key, read_value] : in.entries) {
    if (!PyDict_Next(arguments, &pos, &key, &value)) return false;
    if (key != read_key.get() || value != read_value.get()) return false;
  }
  return true;
}

}  // namespace

bool convert_arrays(PyObject* arguments, ArgumentInputs& inputs) {
  for (InputValue& value : inputs.values) {
    if (!convert_input(value, inputs)) return false;
  }
  if (!entries_unchanged(arguments, inputs)) return arguments_changed();
  return true;
}

namespace {

// The shape of a top-level argument that is an array of nd dimensions.
struct Shape {
  bool present = false;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

Shape array_shape(const ArgumentInputs& inputs, std::string_view name, int nd_lo, int nd_hi) {
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    if (inputs.names[i] != name) continue;
    const auto* a = std::get_if<ArrayInput>(&inputs.values[i].form);
    if (a == nullptr) return {};
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    const int nd = PyArray_NDIM(arr);
    if (nd < nd_lo || nd > nd_hi) return {};
    return {true, static_cast<std::uint64_t>(PyArray_DIM(arr, 0)),
            nd == 2 ? static_cast<std::uint64_t>(PyArray_DIM(arr, 1)) : 0};
  }
  return {};
}

std::string count_text(std::uint64_t n) { return core::format_count(n); }

// The first disagreement among the data arrays' shapes, as the function
// itself reports it.
std::optional<bind::BindError> shape_error(const bind::FunctionSpec& spec,
                                           std::string_view function,
                                           const ArgumentInputs& inputs) {
  auto kind_of = [&](std::string_view name) -> std::optional<bind::ParamKind> {
    const bind::ParamSpec* p = spec.find_param(name);
    return p != nullptr ? std::optional(p->kind) : std::nullopt;
  };
  const Shape x = array_shape(inputs, "X", 2, 2);
  const Shape y = array_shape(inputs, "y", 1, 1);
  const auto y_kind = kind_of("Y");
  const Shape big_y = array_shape(inputs, "Y", y_kind == bind::ParamKind::VecOrMat ? 1 : 2, 2);
  // The observations: X, y and Y share their rows, and the weights give one per row.
  for (const Shape* other : {&y, &big_y}) {
    if (x.present && other->present && other->rows != x.rows) {
      return bind::BindError::from_core(core::CoreError::DimensionMismatch{x.rows, x.cols, other->rows});
    }
  }
  const Shape w = array_shape(inputs, "weights", 1, 1);
  // The two-block fits refuse weights whatever their length.
  const bool weights_counted = spec.find_param("y") != nullptr || function == "preprocess" ||
                               function == "split_nb_gate";
  const Shape& n_from = x.present ? x : big_y;
  if (weights_counted && w.present && n_from.present && w.rows != n_from.rows) {
    return bind::BindError::from_core(core::CoreError::InvalidWeights{"length_mismatch"});
  }
  const Shape gram = array_shape(inputs, "gram", 2, 2);
  if (gram.present && gram.cols != gram.rows) {
    return bind::BindError::from_core(core::CoreError::ShapeMismatch{core::fill_template(
        "gram must be square, got {} x {}", {count_text(gram.rows), count_text(gram.cols)})});
  }
  if (gram.present && big_y.present && big_y.rows != gram.rows) {
    return bind::BindError::from_core(core::CoreError::ShapeMismatch{core::fill_template(
        "Y has {} rows, gram is {} x {}",
        {count_text(big_y.rows), count_text(gram.rows), count_text(gram.rows)})});
  }
  const Shape w_mat = array_shape(inputs, "model_or_W", 2, 2);
  const Shape l = array_shape(inputs, "L", 2, 2);
  if (w_mat.present && l.present && l.cols != w_mat.cols) {
    return bind::BindError::from_core(core::CoreError::ShapeMismatch{core::fill_template(
        "L.ncols={} but W.ncols={}", {count_text(l.cols), count_text(w_mat.cols)})});
  }
  return std::nullopt;
}

}  // namespace

std::optional<bind::BindError> check_argument_shapes(std::string_view function,
                                                     const ArgumentInputs& inputs) {
  // Only a view whose elements share memory (a zero stride, as a broadcast
  // has) can stand for far more values than it holds, and only an array of
  // another dtype is converted (to up to eight times its size) before the
  // function could refuse it; a plain copy costs no more than the array's own
  // size. Other calls keep the function's own order of checks.
  bool shared = false;
  bool converted = false;
  for (const InputValue& value : inputs.values) {
    const auto* a = std::get_if<ArrayInput>(&value.form);
    if (a == nullptr) continue;
    converted = converted || static_cast<bool>(a->source);
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    for (int d = 0; d < PyArray_NDIM(arr); ++d) {
      shared = shared || (PyArray_DIM(arr, d) > 1 && PyArray_STRIDE(arr, d) == 0);
    }
  }
  if (!shared && !converted) return std::nullopt;
  // What the call would refuse by the names alone comes first, as it would,
  // with the same errors: a repeated name, an unknown function, an argument
  // it does not have, a required one missing. A shared view is never copied
  // for a call refused by its names; a conversion, cheaper, keeps its place
  // before them unless the shapes disagree.
  const bind::FunctionSpec* spec = bind::find_function(function);
  auto names_error = [&]() -> std::optional<bind::BindError> {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : inputs.names) {
      if (!seen.insert(name).second) return bind::BindError::duplicate_key(name);
    }
    if (spec == nullptr) return bind::BindError::unknown_function(function);
    for (const std::string& name : inputs.names) {
      if (spec->find_param(name) == nullptr) {
        return bind::BindError::unexpected_argument(spec->name, name);
      }
    }
    for (const bind::ParamSpec& p : spec->params) {
      if (!p.def.is_required()) continue;
      bool given = false;
      for (std::size_t i = 0; i < inputs.names.size() && !given; ++i) {
        const auto* v = std::get_if<bind::Value>(&inputs.values[i].form);
        given = inputs.names[i] == p.name && (v == nullptr || !v->is_null());
      }
      if (!given) return bind::BindError::missing_argument(spec->name, p.name);
    }
    return std::nullopt;
  };
  std::optional<bind::BindError> by_name = names_error();
  if (by_name && shared) return by_name;
  if (spec == nullptr) return std::nullopt;
  std::optional<bind::BindError> by_shape = shape_error(*spec, function, inputs);
  if (!by_shape) return std::nullopt;
  return by_name ? std::move(by_name) : std::move(by_shape);
}

std::expected<bind::Record, bind::BindError> build_argument_record(ArgumentInputs& inputs) {
  bind::Record record;
  UniqueNames seen;
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    const std::string& name = inputs.names[i];
    auto value = input_to_value(inputs.values[i], name == "X" || name == "X_new");
    if (!value) return std::unexpected(std::move(value.error()));
    if (!seen.insert(name).second) return std::unexpected(bind::BindError::duplicate_key(name));
    record.with(name, std::move(*value));
  }
  return record;
}

}  // namespace vexlor::python
