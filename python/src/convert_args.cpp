#include "convert_args.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "exception.hpp"
#include "handles.hpp"
#include "numpy_api.hpp"
#include "vexlor/core/error.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/core/text.hpp"

namespace vexlor::python {

namespace {

// The argument itself has depth 0; values at this depth or deeper are refused.
constexpr int kMaxDepth = 33;

enum class Scalar { Yes, No, Error };

bool int_from_python(PyObject* integer, const std::string& path, bind::Value& out) {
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
  path_error(path, "is outside the 64-bit integer range [-2^63, 2^64), got " + detail);
  return false;
}

// A str with lone surrogates, which UTF-8 cannot hold, described as
// describe_object describes other strings, each lone surrogate written as
// \u{...}.
std::string describe_unencodable(PyObject* str) {
  const std::string prefix = "the string \"";
  std::string out = prefix;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string part = bind::describe_value(bind::Value::str_view(run));
    out.append(part, prefix.size(), part.size() - prefix.size() - 1);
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
      core::append_hex_escape(out, cp);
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
  return out + "\"";
}

// 1 instance, 0 not, -1 error (the attribute lookup or the test failed).
int is_instance_of_attr(PyObject* obj, PyObject* module, const char* attr) {
  Ref cls(PyObject_GetAttrString(module, attr));
  if (!cls) return -1;
  return PyObject_IsInstance(obj, cls.get());
}

Scalar scalar_from_python(PyObject* obj, const std::string& path, bind::Value& out) {
  if (obj == Py_None) {
    out = bind::Value::null();
    return Scalar::Yes;
  }
  if (Py_IS_TYPE(obj, &PyBool_Type)) {
    out = bind::Value::boolean(obj == Py_True);
    return Scalar::Yes;
  }
  if (PyLong_Check(obj)) return int_from_python(obj, path, out) ? Scalar::Yes : Scalar::Error;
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
      path_error(path, "must be valid Unicode text, got " + describe_unencodable(obj));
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
    return int_from_python(index.get(), path, out) ? Scalar::Yes : Scalar::Error;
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

bool python_to_input(PyObject* obj, const std::string& path, int depth, InputValue& out);

// The dtype as NumPy prints it; false with the Python error set.
bool dtype_name(PyArray_Descr* descr, std::string& out) {
  Ref text(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
  if (!text) return false;
  std::string_view name;
  if (!utf8_of(text.get(), name)) return false;
  out = std::string(name);
  return true;
}

// obj.astype(float64) into out. Only a subclass overriding astype could return
// anything but a float64 array of nd dimensions; the second pass relies on
// that, so anything else is refused like any other unusable array.
bool float64_by_astype(PyObject* obj, int nd, PyObject* f64, const std::string& path, Ref& out) {
  Ref astype(PyObject_GetAttrString(obj, "astype"));
  if (!astype) return false;
  out = Ref(PyObject_CallFunctionObjArgs(astype.get(), f64, nullptr));
  if (!out) return false;
  const std::string want =
      "must convert by astype to a " + std::to_string(nd) + "-D float64 array, got ";
  if (!PyArray_Check(out.get())) {
    path_error(path, want + "type '" + python_type_name(out.get()) + "'");
    return false;
  }
  auto* converted = reinterpret_cast<PyArrayObject*>(out.get());
  if (PyArray_NDIM(converted) != nd) {
    path_error(path, want + "a " + std::to_string(PyArray_NDIM(converted)) + "-D array");
    return false;
  }
  if (!PyArray_EquivTypes(PyArray_DESCR(converted), reinterpret_cast<PyArray_Descr*>(f64))) {
    std::string name;
    if (!dtype_name(PyArray_DESCR(converted), name)) return false;
    path_error(path, want + "an array of dtype " + name);
    return false;
  }
  return true;
}

bool array_from_python(PyObject* obj, const std::string& path, InputValue& out) {
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  int nd = PyArray_NDIM(arr);
  if (nd == 0) {
    // A 0-D array stands for its item; no dtype or alignment rule applies.
    Ref item(PyObject_CallMethod(obj, "item", nullptr));
    if (!item) return false;
    bind::Value v;
    switch (scalar_from_python(item.get(), path, v)) {
      case Scalar::Error:
        return false;
      case Scalar::No:
        path_error(path, "has unsupported type '" + python_type_name(item.get()) + "'");
        return false;
      case Scalar::Yes:
        out.form = std::move(v);
        return true;
    }
  }
  if (nd > 2) {
    path_error(path, "must be an array of at most 2 dimensions, got " + std::to_string(nd) + "-D");
    return false;
  }
  Ref f64(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  if (!f64) return false;
  PyArray_Descr* descr = PyArray_DESCR(arr);
  Ref in_use;
  if (PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(f64.get()))) {
    in_use = Ref::borrow(obj);
  } else if (std::strchr("biuf", descr->kind) != nullptr && descr->kind != '\0') {
    if (!float64_by_astype(obj, nd, f64.get(), path, in_use)) return false;
  } else {
    std::string name;
    if (!dtype_name(descr, name)) return false;
    path_error(path, "has unsupported array dtype " + name);
    return false;
  }
  // The call keeps a view of its own: a plain ndarray over the same buffer
  // with the shape, strides and dtype checked here. User code that runs
  // later in the conversion (an astype override, a dataclass property) may
  // reassign the caller's shape or dtype; it cannot reach this view, whose
  // base keeps the buffer alive.
  Ref own(PyArray_View(reinterpret_cast<PyArrayObject*>(in_use.get()), nullptr, &PyArray_Type));
  if (!own) return false;
  auto* held = reinterpret_cast<PyArrayObject*>(own.get());
  if (PyArray_NDIM(held) != nd ||
      !PyArray_EquivTypes(PyArray_DESCR(held), reinterpret_cast<PyArray_Descr*>(f64.get()))) {
    core::panic("an array view differs from the array it was made of");
  }
  if (!PyArray_ISALIGNED(held)) {
    path_error(path, "must be an aligned array, got a misaligned one");
    return false;
  }
  out.form = ArrayInput{std::move(own)};
  return true;
}

bool mapping_from_python(PyObject* mapping, const std::string& path, int depth, InputValue& out) {
  // Items are taken once up front, so later changes to the mapping cannot
  // affect the walk.
  Ref items(PyMapping_Items(mapping));
  if (!items) return false;
  Py_ssize_t n = PyList_Size(items.get());
  if (n < 0) return false;
  bind::IntMap pairs;
  NamedEntries entries;
  bool saw_int = false;
  bool saw_str = false;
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
    Scalar ks = scalar_from_python(key, path + " key", k);
    if (ks == Scalar::Error) return false;
    if (ks == Scalar::Yes && k.if_int() != nullptr && !saw_str) {
      std::string vpath = path + "[" + std::to_string(*k.if_int()) + "]";
      bind::Value v;
      Scalar vs = scalar_from_python(value, vpath, v);
      if (vs == Scalar::Error) return false;
      double number = 0.0;
      if (vs == Scalar::Yes && (v.if_int() != nullptr || v.if_uint() != nullptr)) {
        number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) return false;
      } else if (vs == Scalar::Yes && v.if_float() != nullptr) {
        number = *v.if_float();
      } else {
        path_error(vpath, "must be a number, got " + describe_object(value));
        return false;
      }
      pairs.emplace_back(*k.if_int(), number);
      saw_int = true;
    } else if (ks == Scalar::Yes && k.if_str() != nullptr && !saw_int) {
      std::string name(k.if_str()->view());
      InputValue converted;
      if (!python_to_input(value, path + "['" + name + "']", depth + 1, converted)) return false;
      entries.names.push_back(std::move(name));
      entries.values.push_back(std::move(converted));
      saw_str = true;
    } else {
      path_error(
          path,
          "must have all string keys or all integer keys, got the key " + describe_object(key));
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

bool sequence_from_python(PyObject* seq, const std::string& path, int depth, InputValue& out) {
  Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  ItemList list;
  bool all_int = true;
  for (std::size_t i = 0;; ++i) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return false;
      break;
    }
    InputValue converted;
    if (!python_to_input(item.get(), path + "[" + std::to_string(i) + "]", depth + 1, converted))
      return false;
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
int dataclass_from_python(PyObject* obj, const std::string& path, int depth, InputValue& out) {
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
  NamedEntries entries;
  entries.type_name = python_type_name(obj);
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
    std::string field_name(text);
    Ref value(PyObject_GetAttr(obj, name.get()));
    if (!value) return -1;
    InputValue converted;
    if (!python_to_input(value.get(), path + "." + field_name, depth + 1, converted)) return -1;
    entries.names.push_back(std::move(field_name));
    entries.values.push_back(std::move(converted));
  }
  out.form = std::move(entries);
  return 1;
}

bool python_to_input(PyObject* obj, const std::string& path, int depth, InputValue& out) {
  if (depth >= kMaxDepth) {
    path_error(path, "is nested too deeply");
    return false;
  }
  bind::Value scalar;
  switch (scalar_from_python(obj, path, scalar)) {
    case Scalar::Error:
      return false;
    case Scalar::Yes:
      out.form = std::move(scalar);
      return true;
    case Scalar::No:
      break;
  }
  ensure_numpy();
  if (PyArray_Check(obj)) return array_from_python(obj, path, out);
  if (PyDict_Check(obj)) return mapping_from_python(obj, path, depth, out);
  int is_mapping = PyObject_IsInstance(obj, mapping_class());
  if (is_mapping < 0) {
    // A broken __instancecheck__ must not decide the call; report it and
    // carry on as if the object were no mapping.
    PyErr_WriteUnraisable(obj);
    is_mapping = 0;
  }
  if (is_mapping == 1) return mapping_from_python(obj, path, depth, out);
  if (PyList_Check(obj) || PyTuple_Check(obj)) return sequence_from_python(obj, path, depth, out);
  if (!PyType_Check(obj)) {
    int r = dataclass_from_python(obj, path, depth, out);
    if (r < 0) return false;
    if (r == 1) return true;
  }
  path_error(path, "has unsupported type '" + python_type_name(obj) + "'");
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

std::expected<bind::Value, bind::BindError> input_to_value(InputValue& input, bool row_major_ok) {
  if (auto* v = std::get_if<bind::Value>(&input.form)) return v->clone();
  if (auto* a = std::get_if<ArrayInput>(&input.form)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    return PyArray_NDIM(arr) == 1 ? vector_from_array(arr) : matrix_from_array(arr, row_major_ok);
  }
  if (auto* e = std::get_if<NamedEntries>(&input.form)) {
    bind::Record record;
    record.type_name = e->type_name;
    for (std::size_t i = 0; i < e->names.size(); ++i) {
      auto value = input_to_value(e->values[i], false);
      if (!value) return std::unexpected(std::move(value.error()));
      auto pushed = record.push_unique(e->names[i], std::move(*value));
      if (!pushed) return std::unexpected(std::move(pushed.error()));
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

namespace {
// The caller's code changed the arguments dict while it was being read: a
// malformed call, refused like one, before anything is read twice or missed.
bool arguments_changed() {
  raise_object(make_exception(
      "invalid_argument", "arguments changed while call was reading them (the dict must not "
                          "change during the call)"));
  return false;
}
}  // namespace

bool read_arguments(PyObject* arguments, ArgumentInputs& out) {
  // The walk may run the caller's code, which may change the dict; such a
  // change is caught here instead of reading freed entries.
  const Py_ssize_t initial = PyDict_Size(arguments);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  while (true) {
    if (PyDict_Size(arguments) != initial) return arguments_changed();
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    if (!PyDict_Next(arguments, &pos, &borrowed_key, &borrowed_value)) break;
    if (++seen > initial) return arguments_changed();
    Ref key = Ref::borrow(borrowed_key);
    Ref value = Ref::borrow(borrowed_value);
    std::string_view name;
    if (!PyUnicode_Check(key.get()) || !utf8_of(key.get(), name)) {
      PyErr_Clear();
      raise_object(make_exception(
          "invalid_argument", "argument names must be strings, got " + describe_object(key.get())));
      return false;
    }
    std::string arg_name(name);
    InputValue converted;
    if (!python_to_input(value.get(), arg_name, 0, converted)) return false;
    out.names.push_back(std::move(arg_name));
    out.values.push_back(std::move(converted));
  }
  if (seen != initial) return arguments_changed();
  return true;
}

namespace {

// The shape of a top-level argument that is a float64 array of nd dimensions.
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

}  // namespace

std::optional<bind::BindError> check_argument_shapes(std::string_view function,
                                                     const ArgumentInputs& inputs) {
  // Only a view whose elements share memory (a zero stride, as a broadcast
  // has) can stand for far more values than it holds, and only its copy can
  // run out of memory or time before the function would refuse it; other
  // calls keep the function's own order of checks.
  bool shared = false;
  for (const InputValue& value : inputs.values) {
    const auto* a = std::get_if<ArrayInput>(&value.form);
    if (a == nullptr) continue;
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    for (int d = 0; d < PyArray_NDIM(arr); ++d) {
      shared = shared || (PyArray_DIM(arr, d) > 1 && PyArray_STRIDE(arr, d) == 0);
    }
  }
  if (!shared) return std::nullopt;
  // What the call would refuse by the names alone comes first, as it would,
  // with the same errors: a repeated name, an unknown function, an argument
  // it does not have, a required one missing.
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (inputs.names[j] == inputs.names[i]) {
        return bind::BindError::duplicate_key(inputs.names[i]);
      }
    }
  }
  const bind::FunctionSpec* spec = bind::find_function(function);
  if (spec == nullptr) {
    return bind::BindError::unknown_function(function);
  }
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
    if (!given) {
      return bind::BindError::missing_argument(spec->name, p.name);
    }
  }
  auto kind_of = [&](std::string_view name) -> std::optional<bind::ParamKind> {
    const bind::ParamSpec* p = spec->find_param(name);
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
  const bool weights_counted = spec->find_param("y") != nullptr || function == "preprocess" ||
                               function == "split_nb_gate";
  const Shape& n_from = x.present ? x : big_y;
  if (weights_counted && w.present && n_from.present && w.rows != n_from.rows) {
    return bind::BindError::from_core(core::CoreError::InvalidWeights{"length_mismatch"});
  }
  const Shape gram = array_shape(inputs, "gram", 2, 2);
  if (gram.present && big_y.present && gram.cols == gram.rows && big_y.rows != gram.rows) {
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

std::expected<bind::Record, bind::BindError> build_argument_record(ArgumentInputs& inputs) {
  bind::Record record;
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    const std::string& name = inputs.names[i];
    auto value = input_to_value(inputs.values[i], name == "X" || name == "X_new");
    if (!value) return std::unexpected(std::move(value.error()));
    auto pushed = record.push_unique(name, std::move(*value));
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return record;
}

}  // namespace vexlor::python
