// The conversions after the checks: the float64 arrays of views of other
// dtypes (the one step here that runs Python code), then the argument Record,
// borrowing buffers where the layout allows and copying the rest.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "convert_args.hpp"
#include "exception.hpp"
#include "numpy_api.hpp"
#include "vexlor/bind/precheck.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::python {

namespace {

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

// A field of a model record, read where it lies through its own strides,
// whatever they are (the array is aligned: every stride of a dimension
// longer than one is a whole number of elements). The binding layer copies
// what it needs of it; what it does not need is never touched.
bind::Value strided_matrix(PyArrayObject* arr) {
  const auto nrows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const auto ncols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  auto step = [&](int d) -> std::ptrdiff_t {
    return PyArray_DIM(arr, d) > 1 ? PyArray_STRIDE(arr, d) / static_cast<npy_intp>(sizeof(double))
                                   : 0;
  };
  return bind::Value(bind::Matrix::borrowed(core::MatView{
      static_cast<const double*>(PyArray_DATA(arr)), nrows, ncols, step(0), step(1)}));
}

// The column-major copy of a matrix of any strides, a block of rows at a
// time: each block's rows are read while they sit in cache, and each column
// is written in runs of the block (a C-ordered matrix read column by column
// would pass over its memory once per column).
bind::Value col_major_copy(PyArrayObject* arr) {
  constexpr std::size_t kBlockRows = 64;
  const auto nrows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  const auto ncols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  const char* data = static_cast<const char*>(PyArray_DATA(arr));
  const npy_intp rs = PyArray_STRIDE(arr, 0);
  const npy_intp cs = PyArray_STRIDE(arr, 1);
  std::size_t count = 0;
  if (__builtin_mul_overflow(nrows, ncols, &count)) throw std::bad_alloc();
  bind::Buffer copy = bind::Buffer::uninitialized(count);
  double* out = copy.data();
  for (std::size_t i0 = 0; i0 < nrows; i0 += kBlockRows) {
    const std::size_t i1 = std::min(nrows, i0 + kBlockRows);
    for (std::size_t j = 0; j < ncols; ++j) {
      const char* column = data + static_cast<npy_intp>(j) * cs;
      double* to = out + j * nrows;
      for (std::size_t i = i0; i < i1; ++i) {
        std::memcpy(&to[i], column + static_cast<npy_intp>(i) * rs, sizeof(double));
      }
    }
  }
  return bind::Value(bind::Matrix::col_major(nrows, ncols, std::move(copy)));
}

bind::Value matrix_from_array(PyArrayObject* arr, bool row_major_ok) {
  auto nrows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  auto ncols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
  const char* data = static_cast<const char*>(PyArray_DATA(arr));
  bool c_order = PyArray_IS_C_CONTIGUOUS(arr);
  bool f_order = PyArray_IS_F_CONTIGUOUS(arr);
  bool empty = nrows == 0 || ncols == 0;
  if (!empty && !(PyArray_ISALIGNED(arr) && (c_order || f_order) && data != nullptr)) {
    return col_major_copy(arr);
  }
  const auto* values = reinterpret_cast<const double*>(data);
  if (row_major_ok && c_order) {
    return bind::Value(bind::Matrix::borrowed(core::MatView::row_major(values, nrows, ncols)));
  }
  if (f_order) {
    return bind::Value(bind::Matrix::borrowed(core::MatView::col_major(values, nrows, ncols)));
  }
  if (empty) {
    return bind::Value(
        bind::Matrix::from_row_major(std::span<const double>(values, 0), nrows, ncols));
  }
  return col_major_copy(arr);
}

// The names of a record being built, for its duplicate check: a set, since
// Record's own check looks through every field and a record of n names would
// cost n^2.
using UniqueNames = std::unordered_set<std::string_view>;

bind::Value array_value(const ArrayInput& a) {
  auto* arr = reinterpret_cast<PyArrayObject*>(a.array.get());
  const bool vector = PyArray_NDIM(arr) == 1;
  switch (a.use) {
    case ArrayUse::Unread:
      // Nothing reads it but to name its kind in a message.
      return vector ? bind::Value::vector_view(std::span<const double>())
                    : bind::Value(bind::Matrix());
    case ArrayUse::Header: {
      // Checked for its kind and shape (some vectors' values through their
      // Held), never read.
      const auto rows = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
      if (vector) {
        return a.checked ? bind::vector_header(rows, held_source(arr)) : bind::vector_header(rows);
      }
      return bind::matrix_header(rows, static_cast<std::uint64_t>(PyArray_DIM(arr, 1)));
    }
    case ArrayUse::Record:
      if (!vector && PyArray_DIM(arr, 0) > 0 && PyArray_DIM(arr, 1) > 0) return strided_matrix(arr);
      break;
    default:
      break;
  }
  return vector ? vector_from_array(arr) : matrix_from_array(arr, a.use == ArrayUse::RowMajorData);
}

std::expected<bind::Value, bind::BindError> input_to_value(InputValue& input) {
  if (auto* v = std::get_if<bind::Value>(&input.form)) return v->clone();
  if (auto* a = std::get_if<ArrayInput>(&input.form)) return array_value(*a);
  if (auto* e = std::get_if<NamedEntries>(&input.form)) {
    bind::Record record;
    record.type_name = e->type_name;
    UniqueNames seen;
    for (std::size_t i = 0; i < e->names.size(); ++i) {
      auto value = input_to_value(e->values[i]);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!seen.insert(e->names[i]).second) {
        return std::unexpected(bind::BindError::duplicate_key(e->names[i]));
      }
      record.with(e->names[i], std::move(*value));
    }
    return bind::Value(std::move(record));
  }
  if (std::holds_alternative<IntList>(input.form)) {
    core::panic("a list argument reached the record before it was read");
  }
  auto& list = std::get<ItemList>(input.form);
  bind::List items;
  items.reserve(list.items.size());
  for (auto& item : list.items) {
    auto value = input_to_value(item);
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return bind::Value::list(std::move(items));
}

bool fail_converted(const ArgumentInputs& in, const ArrayInput& a, std::string_view detail) {
  path_error(in.paths.text(a.path), detail);
  return false;
}

// A conversion that raised MemoryError, said as such: NumPy's own cast
// could not have the float64 copy (internal, as a copy that cannot be made);
// a subclass's own astype is the argument failing to give its values.
bool conversion_out_of_memory(const ArgumentInputs& in, const ArrayInput& a, bool own_astype) {
  PyErr_Clear();
  const std::string place = in.paths.text(a.path);
  if (own_astype) {
    return fail_converted(in, a, "could not be converted: its astype raised MemoryError");
  }
  raise_object(make_exception("internal", "no memory for the float64 copy of " + place));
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
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      return conversion_out_of_memory(in, a, custom == 1);
    }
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
    return !a->source || a->use == ArrayUse::Unread || a->use == ArrayUse::Header ||
           convert_view(*a, in);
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

// The caller's code changed the arguments dict while the call was reading
// them: a malformed call, refused like one.
bool arguments_changed() {
  raise_object(make_exception(
      "invalid_argument", "arguments changed while call was reading them (the dict must not "
                          "change during the call)"));
  return false;
}

}  // namespace

bool convert_arrays(PyObject* arguments, ArgumentInputs& inputs) {
  if (!read_int_lists(inputs)) return false;
  for (InputValue& value : inputs.values) {
    if (!convert_input(value, inputs)) return false;
  }
  if (!entries_unchanged(arguments, inputs)) return arguments_changed();
  return true;
}

std::expected<bind::Record, bind::BindError> build_argument_record(ArgumentInputs& inputs) {
  bind::Record record;
  UniqueNames seen;
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    const std::string& name = inputs.names[i];
    auto value = input_to_value(inputs.values[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!seen.insert(name).second) return std::unexpected(bind::BindError::duplicate_key(name));
    record.with(name, std::move(*value));
  }
  return record;
}

}  // namespace vexlor::python
