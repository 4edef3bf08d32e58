#include "convert_result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "exception.hpp"
#include "handles.hpp"
#include "numpy_api.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::python {

namespace {

Ref vector_to_python(bind::Floats&& floats) {
  if (!floats.is_view()) {
    bind::Buffer buffer = std::move(floats).into_buffer();
    Py_ssize_t n = static_cast<Py_ssize_t>(buffer.size());
    return array_over_buffer(std::move(buffer), 1, &n);
  }
  // A view lends an argument's memory, which the caller still owns: the array
  // gets NumPy-allocated memory of its own.
  ensure_numpy();
  npy_intp n = static_cast<npy_intp>(floats.size());
  Ref array(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!array) return Ref();
  if (n > 0) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())),
                floats.data(),
                static_cast<std::size_t>(n) * sizeof(double));
  }
  return array;
}

Ref row_major_to_python(std::uint64_t nrows, std::uint64_t ncols, bind::Buffer&& data) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::string shape = std::to_string(nrows) + "×" + std::to_string(ncols);
  const std::string count = std::to_string(data.size());
  std::string fault;
  if (nrows > kMax || ncols > kMax || (ncols != 0 && nrows > kMax / ncols)) {
    fault = "overflow: " + shape + " elements exceed a signed 64-bit count";
  } else if (nrows * ncols > data.size()) {
    fault = "index out of bounds: " + count + " values for a " + shape + " matrix";
  } else if (nrows * ncols < data.size()) {
    fault = "incompatible shapes: " + count + " values for a " + shape + " matrix";
  }
  if (!fault.empty()) {
    raise_object(make_exception("internal", "result matrix: " + fault));
    return Ref();
  }
  Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(nrows), static_cast<Py_ssize_t>(ncols)};
  return array_over_buffer(std::move(data), 2, dims);
}

// out[i * ncols + j] = v(i, j) for the whole matrix, tile by tile so that both
// the strided reads and the contiguous writes of a tile stay in cache.
void copy_to_row_major(const core::MatView& v, double* out) {
  constexpr std::size_t kTile = 32;
  const std::size_t nrows = v.rows;
  const std::size_t ncols = v.cols;
  for (std::size_t i0 = 0; i0 < nrows; i0 += kTile) {
    const std::size_t i1 = std::min(nrows, i0 + kTile);
    for (std::size_t j0 = 0; j0 < ncols; j0 += kTile) {
      const std::size_t j1 = std::min(ncols, j0 + kTile);
      for (std::size_t i = i0; i < i1; ++i) {
        const double* src = v.data + static_cast<std::ptrdiff_t>(i) * v.row_stride;
        double* dst = out + i * ncols;
        for (std::size_t j = j0; j < j1; ++j) {
          dst[j] = src[static_cast<std::ptrdiff_t>(j) * v.col_stride];
        }
      }
    }
  }
}

Ref matrix_to_python(bind::Matrix&& m) {
  // The Value is ours to consume, so its buffer may move into the array: a
  // row-major one, and a column-major one of a single column or row, whose
  // values lie in the same order either way.
  bind::Matrix::Owned* owned = m.if_row_major();
  bind::Matrix::Owned* col = m.if_col_major();
  if (col != nullptr && (col->ncols == 1 || col->nrows == 1)) owned = col;
  if (owned != nullptr) {
    return row_major_to_python(owned->nrows, owned->ncols, std::move(owned->data));
  }
  std::uint64_t nrows = m.nrows();
  std::uint64_t ncols = m.ncols();
  // view() checks an owned buffer's length against its shape and panics on a
  // mismatch, which the call's guard reports.
  core::MatView v = m.view();
  const auto n = static_cast<std::size_t>(nrows * ncols);
  // Every element is written below, so the buffer needs no zero fill. A
  // matrix without elements may still count 2^59 rows: walking them would
  // never end, and there is nothing to copy.
  bind::Buffer rows = n == 0 ? bind::Buffer() : bind::Buffer::uninitialized(n);
  if (n != 0) copy_to_row_major(v, rows.data());
  m = bind::Matrix();  // release the column-major buffer before the array exists
  return row_major_to_python(nrows, ncols, std::move(rows));
}

Ref record_to_python(bind::Record&& record, PyObject* make_result) {
  std::optional<std::string> type_name = std::move(record.type_name);
  Ref dict(PyDict_New());
  if (!dict) return Ref();
  for (auto& field : record.fields) {
    Ref converted = value_to_python(std::move(field.value), make_result);
    if (!converted) return Ref();
    Ref key(
        PyUnicode_FromStringAndSize(field.name.data(), static_cast<Py_ssize_t>(field.name.size())));
    if (!key || PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return Ref();
  }
  if (!type_name) return dict;
  Ref name(
      PyUnicode_FromStringAndSize(type_name->data(), static_cast<Py_ssize_t>(type_name->size())));
  if (!name) return Ref();
  return Ref(PyObject_CallFunctionObjArgs(make_result, name.get(), dict.get(), nullptr));
}

}  // namespace

Ref value_to_python(bind::Value&& value, PyObject* make_result) {
  auto& s = value.storage();
  switch (value.kind()) {
    case bind::ValueKind::Null:
      return Ref::borrow(Py_None);
    case bind::ValueKind::Bool:
      return Ref::borrow(std::get<1>(s) ? Py_True : Py_False);
    case bind::ValueKind::Int:
      return Ref(PyLong_FromLongLong(std::get<2>(s)));
    case bind::ValueKind::UInt:
      return Ref(PyLong_FromUnsignedLongLong(std::get<3>(s)));
    case bind::ValueKind::Float:
      return Ref(PyFloat_FromDouble(std::get<4>(s)));
    case bind::ValueKind::Str: {
      std::string_view text = std::get<5>(s).view();
      return Ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case bind::ValueKind::Vector:
      return vector_to_python(std::move(std::get<6>(s)));
    case bind::ValueKind::Matrix:
      return matrix_to_python(std::move(std::get<7>(s)));
    case bind::ValueKind::IntMap: {
      Ref dict(PyDict_New());
      if (!dict) return Ref();
      for (const auto& [key, number] : std::get<8>(s)) {
        Ref k(PyLong_FromLongLong(key));
        Ref v(PyFloat_FromDouble(number));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return Ref();
      }
      return dict;
    }
    case bind::ValueKind::IntVec: {
      const auto& ints = std::get<9>(s);
      Ref list(PyList_New(0));
      if (!list) return Ref();
      for (std::int64_t i : ints) {
        Ref item(PyLong_FromLongLong(i));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
      }
      return list;
    }
    case bind::ValueKind::BoolVec: {
      Ref list(PyList_New(0));
      if (!list) return Ref();
      for (std::uint8_t b : std::get<10>(s)) {
        if (PyList_Append(list.get(), b ? Py_True : Py_False) < 0) return Ref();
      }
      return list;
    }
    case bind::ValueKind::Record:
      return record_to_python(std::move(std::get<11>(s)), make_result);
    case bind::ValueKind::List: {
      Ref list(PyList_New(0));
      if (!list) return Ref();
      for (auto& item : std::get<12>(s)) {
        Ref converted = value_to_python(std::move(item), make_result);
        if (!converted || PyList_Append(list.get(), converted.get()) < 0) return Ref();
      }
      return list;
    }
  }
  core::panic("value_to_python: unknown value kind");
}

void raise_bind_error(bind::BindError&& error, PyObject* make_result) {
  Ref exception = make_exception(error.kind, error.message);
  if (!exception) return;
  for (auto& field : error.details.fields) {
    Ref converted = value_to_python(std::move(field.value), make_result);
    if (!converted ||
        PyObject_SetAttrString(exception.get(), field.name.c_str(), converted.get()) < 0) {
      exception = take_current_exception();
      break;
    }
  }
  raise_object(std::move(exception));
}

}  // namespace vexlor::python
