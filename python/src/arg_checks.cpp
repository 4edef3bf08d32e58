// Between the walk and the conversions: what the call reads of each array,
// what copying it would cost, and the binding layer's checks on the array
// headers when some copy would cost far more than the caller's own bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "convert_args.hpp"
#include "numpy_api.hpp"
#include "vexlor/bind/precheck.hpp"
#include "vexlor/bind/registry.hpp"

namespace vexlor::python {

namespace {

// A call that copies, converts or reads in place no more than this of any
// array keeps the function's own order of checks (the same errors, at a cost
// that cannot matter); any larger one is checked on its headers first, so
// that a refusal costs neither a copy nor the core's work before its own
// checks (the moments of a fit before its scan of X, say).
constexpr std::uint64_t kFreeBytes = std::uint64_t{1} << 20;

// Sets the use of every array below `value` to Unread: nothing is read
// there (an option, an args record, a list, a name the function does not
// have).
void set_unread(InputValue& value) {
  if (auto* a = std::get_if<ArrayInput>(&value.form)) {
    a->use = ArrayUse::Unread;
  } else if (auto* e = std::get_if<NamedEntries>(&value.form)) {
    for (InputValue& v : e->values) set_unread(v);
  } else if (auto* l = std::get_if<ItemList>(&value.form)) {
    for (InputValue& v : l->items) set_unread(v);
  }
}

bool listed(std::span<const std::string_view> names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The uses in a model record: the arrays the function reads (`reads`, by
// their dotted names) are record fields, its other arrays headers, nested
// records' too; anything in a list is never read.
void set_model_uses(NamedEntries& record,
                    std::span<const std::string_view> reads,
                    const std::string& prefix) {
  for (std::size_t i = 0; i < record.names.size(); ++i) {
    const std::string name = prefix + record.names[i];
    InputValue& value = record.values[i];
    if (auto* a = std::get_if<ArrayInput>(&value.form)) {
      a->use = listed(reads, name) ? ArrayUse::Record : ArrayUse::Header;
      a->checked = listed(bind::model_vectors_checked(), name);
    } else if (auto* e = std::get_if<NamedEntries>(&value.form)) {
      set_model_uses(*e, reads, name + ".");
    } else {
      set_unread(value);
    }
  }
}

// The use of an array argument: read as data where the parameter takes an
// array of its kind, a header where it takes the other kind (the taker
// refuses it from that alone), never read elsewhere.
ArrayUse use_of_argument(const bind::ParamSpec* p, std::string_view name, int nd) {
  if (p == nullptr) return ArrayUse::Unread;
  const ArrayUse data = name == "X" || name == "X_new" ? ArrayUse::RowMajorData : ArrayUse::Data;
  switch (p->kind) {
    case bind::ParamKind::Mat:
    case bind::ParamKind::ModelOrMat:
      return nd == 2 ? data : ArrayUse::Header;
    case bind::ParamKind::Vec:
      return nd == 1 ? data : ArrayUse::Header;
    case bind::ParamKind::VecOrMat:
      return data;
    default:
      return ArrayUse::Unread;
  }
}

void set_uses(const bind::FunctionSpec* spec, std::string_view name, InputValue& value) {
  const bind::ParamSpec* p = spec != nullptr ? spec->find_param(name) : nullptr;
  if (auto* ints = std::get_if<IntList>(&value.form)) {
    const bool vector = p != nullptr && (p->kind == bind::ParamKind::Vec ||
                                         p->kind == bind::ParamKind::VecOrMat);
    ints->use = vector ? ArrayUse::Data : ArrayUse::Unread;
    return;
  }
  if (auto* a = std::get_if<ArrayInput>(&value.form)) {
    const int nd = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a->array.get()));
    a->use = use_of_argument(p, name, nd);
    return;
  }
  auto* record = std::get_if<NamedEntries>(&value.form);
  const bool model = p != nullptr && (p->kind == bind::ParamKind::Model ||
                                      p->kind == bind::ParamKind::ModelOrMat);
  if (record != nullptr && model) {
    set_model_uses(*record, bind::model_arrays_read(spec->name), "");
  } else {
    set_unread(value);
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The caller's bytes: the span of memory the view's elements lie in (less
// than their count times their size when elements share memory, by zero or
// overlapping strides).
std::uint64_t held_bytes(PyArrayObject* arr) {
  const int nd = PyArray_NDIM(arr);
  std::uint64_t span = static_cast<std::uint64_t>(PyArray_ITEMSIZE(arr));
  for (int d = 0; d < nd; ++d) {
    const npy_intp n = PyArray_DIM(arr, d);
    if (n == 0) return 0;
    const auto stride = static_cast<std::uint64_t>(std::llabs(PyArray_STRIDE(arr, d)));
    span = saturating_add(span, saturating_mul(static_cast<std::uint64_t>(n - 1), stride));
  }
  return span;
}

// The float64 values a conversion or copy of the array makes, in bytes: none
// for an array read where it lies. The binding layer copies every model field
// it reads, whatever its layout; a C-ordered matrix is read in place only as X
// or X_new, and copied into column order anywhere else (Y, gram, Y_new, W, L).
std::uint64_t copied_bytes(const ArrayInput& a) {
  auto* arr = reinterpret_cast<PyArrayObject*>(a.array.get());
  const int nd = PyArray_NDIM(arr);
  std::uint64_t count = 1;
  for (int d = 0; d < nd; ++d) {
    count = saturating_mul(count, static_cast<std::uint64_t>(PyArray_DIM(arr, d)));
  }
  if (count == 0 || a.use == ArrayUse::Unread || a.use == ArrayUse::Header) return 0;
  const std::uint64_t bytes = saturating_mul(count, sizeof(double));
  if (a.source) return bytes;  // converted
  if (a.use == ArrayUse::Record) return bytes;
  if (PyArray_IS_F_CONTIGUOUS(arr)) return 0;
  if (!PyArray_IS_C_CONTIGUOUS(arr)) return bytes;
  return nd == 2 && a.use != ArrayUse::RowMajorData ? bytes : 0;
}

// Arrays read where they lie count only when the core would make more of
// them before its own checks: a matrix it reads by columns (Fortran-ordered,
// strided, or of a single column, which is C- and Fortran-ordered at once),
// whose moments take buffers of their own. One it reads as rows (C-ordered,
// of several columns) costs the core one pass of its moments at worst, and a
// scan here would cost every valid call a pass more. `read_first`: the
// function's core scans the arrays it reads in place before any other work
// on them (prediction and transform).
bool costly(const InputValue& value, bool read_first) {
  if (const auto* ints = std::get_if<IntList>(&value.form)) {
    const auto n = static_cast<std::uint64_t>(items_length(ints->list.get()));
    return ints->use == ArrayUse::Data && saturating_mul(n, sizeof(std::int64_t)) > kFreeBytes;
  }
  if (const auto* a = std::get_if<ArrayInput>(&value.form)) {
    if (a->use == ArrayUse::Unread || a->use == ArrayUse::Header) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    if (copied_bytes(*a) > kFreeBytes) return true;
    if (read_first || PyArray_NDIM(arr) < 2) return false;
    if (PyArray_IS_C_CONTIGUOUS(arr) && PyArray_DIM(arr, 1) > 1) return false;
    return held_bytes(arr) > kFreeBytes;
  }
  if (const auto* e = std::get_if<NamedEntries>(&value.form)) {
    for (const InputValue& v : e->values) {
      if (costly(v, read_first)) return true;
    }
  } else if (const auto* l = std::get_if<ItemList>(&value.form)) {
    for (const InputValue& v : l->items) {
      if (costly(v, read_first)) return true;
    }
  }
  return false;
}

// The value with every array as a header of its kind and shape, and, where
// the call reads it or checks it, of what its elements hold.
bind::Value header_of(const InputValue& value, bool& list_changed) {
  if (const auto* v = std::get_if<bind::Value>(&value.form)) return v->clone();
  if (const auto* ints = std::get_if<IntList>(&value.form)) {
    // Anywhere but a vector place its kind alone is refused.
    if (ints->use != ArrayUse::Data) return bind::Value::intvec({});
    const auto n = static_cast<std::uint64_t>(items_length(ints->list.get()));
    return bind::vector_header(n, int_list_source(ints->list.get(), list_changed));
  }
  if (const auto* a = std::get_if<ArrayInput>(&value.form)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(a->array.get());
    const auto rows = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
    // Values are checked where the call reads them, and in the headers that
    // a check reads.
    const bool read = a->use != ArrayUse::Unread && a->use != ArrayUse::Header;
    // Read only when a check asks, after the shapes, counts and scalars
    // that come before it.
    if (PyArray_NDIM(arr) == 1) {
      return read || a->checked ? bind::vector_header(rows, held_source(arr))
                                : bind::vector_header(rows);
    }
    const auto cols = static_cast<std::uint64_t>(PyArray_DIM(arr, 1));
    return read ? bind::matrix_header(rows, cols, held_source(arr))
                : bind::matrix_header(rows, cols);
  }
  if (const auto* e = std::get_if<NamedEntries>(&value.form)) {
    bind::Record record;
    record.type_name = e->type_name;
    record.fields.reserve(e->names.size());
    for (std::size_t i = 0; i < e->names.size(); ++i) {
      record.fields.push_back({e->names[i], header_of(e->values[i], list_changed)});
    }
    return bind::Value(std::move(record));
  }
  bind::List items;
  for (const InputValue& v : std::get<ItemList>(value.form).items) items.push_back(header_of(v, list_changed));
  return bind::Value::list(std::move(items));
}

}  // namespace

std::optional<bind::BindError> check_before_copy(std::string_view function,
                                                 ArgumentInputs& inputs) {
  const bind::FunctionSpec* spec = bind::find_function(function);
  const bool read_first = bind::scans_arrays_first(function);
  bool any_costly = false;
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    set_uses(spec, inputs.names[i], inputs.values[i]);
    any_costly = any_costly || costly(inputs.values[i], read_first);
  }
  if (!any_costly) return std::nullopt;
  bind::Record headers;
  headers.fields.reserve(inputs.names.size());
  bool list_changed = false;
  for (std::size_t i = 0; i < inputs.names.size(); ++i) {
    headers.fields.push_back({inputs.names[i], header_of(inputs.values[i], list_changed)});
  }
  auto error = bind::check_argument_headers(function, std::move(headers));
  // A list the caller's code changed after the walk is judged as it is then,
  // by the call's own checks.
  return list_changed ? std::nullopt : std::move(error);
}

}  // namespace vexlor::python
