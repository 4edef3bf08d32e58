// The first pass over the arguments: each object walked once, with the
// Python code the reading needs run here and nowhere later; containers read
// from a snapshot of their items or fields, arrays held as the call's own
// views of their headers.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arg_notes.hpp"
#include "convert_args.hpp"
#include "exception.hpp"
#include "handles.hpp"
#include "numpy_api.hpp"
#include "vexlor/core/error.hpp"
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

// The UTF-8 text of a str, which lives as long as the str; one UTF-8 cannot
// hold is refused at `at`.
bool str_key_text(PyObject* str, const Place& at, std::string_view& text) {
  if (utf8_of(str, text)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  fail_at(at, "must be valid Unicode text, got " + describe_unencodable(str));
  return false;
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
    if (!str_key_text(obj, at, text)) return Scalar::Error;
    out = bind::Value::str(std::string(text));
    return Scalar::Yes;
  }
  // NumPy's scalar types from its C interface: the same classes as
  // numpy.bool_, numpy.integer and numpy.floating, without a lookup per value.
  ensure_numpy();
  if (PyArray_IsScalar(obj, Bool)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return Scalar::Error;
    out = bind::Value::boolean(truth == 1);
    return Scalar::Yes;
  }
  if (PyArray_IsScalar(obj, Integer)) {
    Ref index(PyObject_CallMethod(obj, "__index__", nullptr));
    if (!index) return Scalar::Error;
    return int_from_python(index.get(), at, out) ? Scalar::Yes : Scalar::Error;
  }
  if (PyArray_IsScalar(obj, Floating)) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) return Scalar::Error;
    out = bind::Value::number(d);
    return Scalar::Yes;
  }
  return Scalar::No;
}

bool python_to_input(
    PyObject* obj, const Place& at, int depth, InputValue& out, ArgumentInputs& in);

// 1 for an instance of numpy.ma.MaskedArray, 0 otherwise, -1 on error. Such
// an array exists only once numpy.ma is imported: nothing is imported here.
int is_masked_array(PyObject* obj) {
  if (PyArray_CheckExact(obj)) return 0;
  Ref name(PyUnicode_FromString("numpy.ma"));
  if (!name) return -1;
  Ref ma(PyImport_GetModule(name.get()));
  if (!ma) return PyErr_Occurred() ? -1 : 0;
  Ref cls(PyObject_GetAttrString(ma.get(), "MaskedArray"));
  if (!cls) return -1;
  return PyObject_IsInstance(obj, cls.get());
}

// A container whose items could not be taken for want of memory: its length
// claims more than memory holds (a __len__ that lies, or a giant). Refused
// with what it claimed; any other error passes through.
bool refuse_unreadable_items(PyObject* container, const Place& at) {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();
  const Py_ssize_t claimed = PyObject_Size(container);
  if (claimed < 0) PyErr_Clear();
  const std::string length =
      claimed < 0 ? std::string() : " (its length says " + std::to_string(claimed) + " items)";
  fail_at(at, "could not be read: there is no memory for its items" + length);
  return false;
}

bool array_from_python(PyObject* obj, const Place& at, InputValue& out, ArgumentInputs& in) {
  // The mask would be dropped by every reading below: the masked values
  // would count as data.
  if (const int masked = is_masked_array(obj); masked != 0) {
    if (masked > 0) fail_at(at, "is a masked array; fill or drop its masked entries first");
    return false;
  }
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
  if (!is_f64 && (std::strchr("biuf", descr->kind) == nullptr || descr->kind == '\0' ||
                  !readable_dtype(arr))) {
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
  // affect the walk; the snapshot stays held, since the places of the values
  // point into its keys. A plain dict is copied (one object, no item
  // tuples); any other mapping gives its items.
  std::vector<std::pair<PyObject*, PyObject*>> items;
  if (PyDict_CheckExact(mapping)) {
    Ref copy(PyDict_Copy(mapping));
    if (!copy) return false;
    items.reserve(static_cast<std::size_t>(PyDict_Size(copy.get())));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(copy.get(), &pos, &key, &value)) items.emplace_back(key, value);
    in.held.push_back(std::move(copy));
  } else {
    Ref list(PyMapping_Items(mapping));
    if (!list) return refuse_unreadable_items(mapping, at);
    const Py_ssize_t n = PyList_Size(list.get());
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(list.get(), i);
      if (item == nullptr) return false;
      if (!PyTuple_Check(item)) {
        raise_not_instance(item, "tuple");
        return false;
      }
      const Py_ssize_t len = PyTuple_Size(item);
      if (len != 2) {
        PyErr_Format(
            PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", len);
        return false;
      }
      items.emplace_back(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1));
    }
    in.held.push_back(std::move(list));
  }
  bind::IntMap pairs;
  NamedEntries entries;
  bool saw_int = false;
  bool saw_str = false;
  const Place key_at{&at, Part::KeyOf, {}, 0};
  for (const auto& [key, value] : items) {
    if (PyUnicode_CheckExact(key) && !saw_int) {
      // The common key, read without a copy of its text: the snapshot keeps
      // the str alive.
      std::string_view name;
      if (!str_key_text(key, key_at, name)) return false;
      const Place value_at{&at, Part::Key, name, 0};
      InputValue converted;
      if (!python_to_input(value, value_at, depth + 1, converted, in)) return false;
      entries.names.emplace_back(name);
      entries.values.push_back(std::move(converted));
      saw_str = true;
      continue;
    }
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
    } else if (ks == Scalar::Yes && k.if_uint() != nullptr && !saw_str) {
      // A whole number, but no key of an integer-keyed map can hold it.
      fail_at(key_at, "is too large for an integer key: must be below 2^63, got " +
                          describe_object(key));
      return false;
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

// What the items of a list or tuple make of it, read without running any
// code of theirs: all whole numbers in the 64-bit signed range (an integer
// vector), surely something else (a list: a float, a string, a row, an integer
// outside that range...), or not known without the walk (a NumPy integer or a
// 0-D array, whose reading runs their code).
enum class ListItems : std::uint8_t { Ints, Other, Unknown };

ListItems classify_items(PyObject* seq) {
  ensure_numpy();
  const Py_ssize_t n = items_length(seq);
  ListItems found = ListItems::Ints;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = item_at(seq, i);
    if (PyLong_Check(item) && !PyBool_Check(item)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow != 0) return ListItems::Other;
    } else if (PyArray_IsScalar(item, Integer) ||
               (PyArray_Check(item) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item)) == 0)) {
      found = ListItems::Unknown;
    } else {
      return ListItems::Other;
    }
  }
  return found;
}

bool walk_sequence(
    PyObject* seq, const Place& at, int depth, InputValue& out, ArgumentInputs& in);

// The values of a list argument's items walked for their faults alone.
constexpr std::uint64_t kListWalk = std::uint64_t{1} << 16;

// An argument that is a list of anything but whole numbers: no parameter
// takes one, and the call refuses it from its kind, which needs none of its
// items. Its first items are still walked, up to kListWalk values, so that a
// fault among them is named as the walk names it; past those the walk stops
// and nothing more of the list is read.
bool other_list(PyObject* seq, const Place& at, InputValue& out, ArgumentInputs& in) {
  const Py_ssize_t n = items_length(seq);
  if (n < 0) return false;
  Ref head(PySequence_GetSlice(seq, 0, std::min<Py_ssize_t>(n, kListWalk)));
  if (!head) return false;
  InputValue walked;
  in.walk_left = kListWalk;
  const bool read = walk_sequence(head.get(), at, 0, walked, in);
  in.walk_left.reset();
  if (!read && !in.walk_stopped) return false;
  in.walk_stopped = false;
  out.form = ItemList{};
  return true;
}

bool sequence_from_python(
    PyObject* seq, const Place& at, int depth, InputValue& out, ArgumentInputs& in) {
  if (depth == 0 && (PyList_CheckExact(seq) || PyTuple_CheckExact(seq))) {
    // An argument's kind and length come before its items: a list of whole
    // numbers is read only once the call has been checked on what it holds
    // (read_int_lists), any other is refused from its kind.
    switch (classify_items(seq)) {
      case ListItems::Ints:
        out.form = IntList{Ref::borrow(seq), at.text};
        return true;
      case ListItems::Other:
        return other_list(seq, at, out, in);
      case ListItems::Unknown:
        break;
    }
  }
  return walk_sequence(seq, at, depth, out, in);
}

bool walk_sequence(
    PyObject* seq, const Place& at, int depth, InputValue& out, ArgumentInputs& in) {
  // The items are taken once up front: code run while converting one of them
  // cannot add to or remove from the list being walked.
  Ref items(PySequence_List(seq));
  if (!items) return refuse_unreadable_items(seq, at);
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
    if (!PyUnicode_Check(name.get())) {
      raise_not_instance(name.get(), "str");
      return -1;
    }
    std::string_view text;
    if (!utf8_of(name.get(), text)) {
      // A name UTF-8 cannot hold is refused as such a mapping key is.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
      PyErr_Clear();
      fail_at(Place{&at, Part::KeyOf, {}, 0},
              "must be valid Unicode text, got " + describe_unencodable(name.get()));
      return -1;
    }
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
  if (in.walk_left) {
    if (*in.walk_left == 0) {
      in.walk_stopped = true;
      return false;
    }
    --*in.walk_left;
  }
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
  if (PyArray_Check(obj)) return array_from_python(obj, at, out, in);
  if (PyDict_Check(obj)) return mapping_from_python(obj, at, depth, out, in);
  // A plain list or tuple is no Mapping: spared the abstract class's test.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    return sequence_from_python(obj, at, depth, out, in);
  }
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
  if (const auto note = unsupported_type_note(obj)) add_note_to_current(note->c_str());
  return false;
}

}  // namespace

bool dtype_name(PyArray_Descr* descr, std::string& out) {
  Ref text(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
  if (!text) return false;
  std::string_view name;
  if (!utf8_of(text.get(), name)) return false;
  out = std::string(name);
  return true;
}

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

bool read_int_lists(ArgumentInputs& inputs) {
  for (InputValue& value : inputs.values) {
    // Walked again, a changed list may come back as whole numbers: then read
    // at once, since no code runs in between.
    while (auto* pending = std::get_if<IntList>(&value.form)) {
      if (pending->use != ArrayUse::Data) {
        value.form = bind::Value::intvec({});
        break;
      }
      PyObject* list = pending->list.get();
      const Py_ssize_t n = items_length(list);
      bind::IntVec ints;
      ints.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = item_at(list, i);
        int overflow = 0;
        if (!PyLong_Check(item) || PyBool_Check(item)) break;
        ints.push_back(PyLong_AsLongLongAndOverflow(item, &overflow));
        if (overflow != 0) break;
      }
      if (ints.size() == static_cast<std::size_t>(n)) {
        value.form = bind::Value::intvec(std::move(ints));
        break;
      }
      // The caller's code changed the list after the walk: walked as it is now.
      const Ref keep = Ref::borrow(list);
      const ArrayUse use = pending->use;
      const Place at{nullptr, Part::Name, pending->name, 0};
      InputValue read;
      if (!python_to_input(keep.get(), at, 0, read, inputs)) return false;
      if (auto* again = std::get_if<IntList>(&read.form)) again->use = use;
      value = std::move(read);
    }
  }
  return true;
}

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

}  // namespace vexlor::python
