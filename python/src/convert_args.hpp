#pragma once
// Conversion of call arguments from Python objects into the binding layer's
// argument Record: a walk, the checks made before anything is copied, the
// conversions, then the record. One file each: arg_walk.cpp, arg_checks.cpp,
// arg_convert.cpp.
//
// The walk (read_arguments) takes the arguments dict's entries, and each
// container's items or fields, once before walking them, and walks every
// object once, running the Python code the reading needs (__index__, item,
// dataclass fields, mapping items); arrays come out of it only as the call's
// own views of their headers, nothing copied or converted. Then
// check_before_copy decides from each array's place whether the call reads
// it and what copying it would cost, and, when any copy or conversion would
// cost much more than the caller's own bytes, has the binding layer check
// the call on the headers first. convert_arrays makes the float64 arrays of
// the views of other dtypes (astype), after the integer vectors of the list
// arguments (read_int_lists), and makes sure the dict still holds what was
// read. The last pass (build_argument_record) runs no Python code:
// it turns what the others produced into Values, borrowing array buffers
// where the layout allows. The ArgumentInputs must outlive every use of the
// Record built from them, since borrowed views point into the arrays they
// hold.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::python {

struct InputValue;

// Where a value sits among the arguments ("a['b'][0].c"), kept as its parts:
// the text is joined only when a message names the place, so that reading a
// value costs nothing for the length of the names above it.
class ArgPaths {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  enum class Part : std::uint8_t { Name, Index, Key, Field, KeyOf };
  // A place below `parent` (kNone for an argument itself). The text must stay
  // valid as long as the table: it points into a str that the inputs hold.
  std::size_t add(std::size_t parent, Part part, std::string_view text, std::int64_t index);
  std::string text(std::size_t at) const;

 private:
  struct Node {
    std::size_t parent;
    Part part;
    std::string_view text;
    std::int64_t index;
  };
  std::vector<Node> nodes_;
};

// How the call reads an array, from its place among the arguments.
enum class ArrayUse : std::uint8_t {
  // An array argument (X, y, weights, a W to rotate...): borrowed where its
  // layout allows, else copied.
  Data,
  // As Data, and a C-ordered matrix is read in place as row-major (X, X_new).
  RowMajorData,
  // A field of a model record that the function reads: a matrix is passed
  // through its own strides, never copied here (the binding layer copies what
  // it reads of it, which the cost of a copy counts).
  Record,
  // Where no array is ever read (an option, an args record, a name the
  // function does not have): only its kind is passed on, as an empty array.
  Unread,
  // Read for its kind, shape and what its elements hold, never copied or
  // converted: an array of the wrong kind for its place (refused from its
  // kind), a model field the function does not read (checked for kind and
  // shape). Passed on as a header (bind::vector_header, matrix_header).
  Header,
};

// A 1-D or 2-D NumPy array, held for reading: the call's own view of the
// caller's array, made when the array was read, so that user code running
// later cannot change the shape or dtype the call checked. A view of another
// dtype keeps the caller's object (`source`, whose astype makes the float64
// array) and its place until convert_arrays replaces it by a float64 view.
struct ArrayInput {
  Ref array;
  Ref source;
  std::size_t path = ArgPaths::kNone;
  ArrayUse use = ArrayUse::Data;
  // A Header vector whose values a check reads: it carries what its elements
  // hold (bind::Held), read from the caller's memory.
  bool checked = false;
};

// Fields of a dataclass instance (typed with its class name) or the string-keyed
// entries of a mapping (untyped).
struct NamedEntries {
  std::vector<std::string> names;
  std::vector<InputValue> values;
  std::optional<std::string> type_name;
};

struct ItemList {
  std::vector<InputValue> items;
};

// A list or tuple passed as an argument whose items were all whole numbers
// when the walk met it: its kind and length are known without its items, so
// it becomes an integer vector only after the checks made before any copy
// (read_int_lists). `use` is Data where the parameter takes a vector, which
// reads the numbers; anywhere else it is refused from its kind alone.
struct IntList {
  Ref list;
  std::string_view name;
  ArrayUse use = ArrayUse::Unread;
};

struct InputValue {
  // A Value holds only Null, Bool, Int, UInt, Float, Str (owned), IntMap, IntVec.
  // An argument that is a list or tuple of anything but whole numbers is an
  // ItemList without its items: no parameter takes one, so the call refuses it
  // from its kind, and its items are never read.
  std::variant<bind::Value, ArrayInput, NamedEntries, ItemList, IntList> form;
};

struct ArgumentInputs {
  std::vector<std::string> names;
  std::vector<InputValue> values;
  // The dict's entries as they were read, and the objects whose text the
  // places point into.
  std::vector<std::pair<Ref, Ref>> entries;
  std::vector<Ref> held;
  ArgPaths paths;
  // While a list argument's items are walked for their faults alone: how many
  // more values the walk may read, and whether it stopped there.
  std::optional<std::uint64_t> walk_left;
  bool walk_stopped = false;
};

// First pass over the arguments dict. False with an exception set on failure
// (a rejected value raises VexlorException "invalid_argument": a masked
// array, a container whose items memory cannot hold among them; exceptions
// of the objects themselves pass through).
bool read_arguments(PyObject* arguments, ArgumentInputs& out);

// The length and the items (borrowed) of an exact list or tuple.
inline Py_ssize_t items_length(PyObject* seq) {
  return PyList_Check(seq) ? PyList_Size(seq) : PyTuple_Size(seq);
}
inline PyObject* item_at(PyObject* seq, Py_ssize_t i) {
  return PyList_Check(seq) ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
}

// After the checks made before any copy, first thing: each IntList argument
// as the walk would have read it now, an integer vector at a vector place
// (an empty one elsewhere: it is refused from its kind). One whose items
// changed since the walk is walked again. False with an exception set on
// failure.
bool read_int_lists(ArgumentInputs& inputs);

// After the first pass, before anything is copied or converted: sets each
// array's use from its place (the function's parameter kinds, the model
// fields it reads: bind::model_arrays_read), then, when the call would copy,
// convert or read in place more than a mebibyte of some array it reads (a
// view whose elements share memory, such as a broadcast of billions of rows;
// a large array of another dtype; a large X read where it lies), the first
// error of bind::check_argument_headers on the arguments with every array as
// a header: the names, each argument as its taker reads it, the function's
// model records and options, then what its core judges in its order, each
// value read from the caller's memory only when a check asks (held_source).
// Otherwise none: the call then makes the same checks in its wrapper and
// core. A wrong-kind array at a data place, and a model field the function
// does not read, are headers in the call too: never copied or converted.
std::optional<bind::BindError> check_before_copy(std::string_view function,
                                                 ArgumentInputs& inputs);

// After the checks: the list arguments first (read_int_lists), then the
// float64 arrays of the views of other dtypes that the call reads, in the
// order they were read (a plain ndarray cast by NumPy, a subclass by its
// own astype, whose result must have the shape that was checked). A MemoryError
// of NumPy's cast is internal ("no memory for the float64 copy of {place}"),
// one of a subclass's own astype invalid_argument ("{place} could not be
// converted: its astype raised MemoryError"). Then the dict
// must hold the very entries that were read: one changed by the caller's code
// during the conversion is refused as invalid_argument. False with an
// exception set on failure.
bool convert_arrays(PyObject* arguments, ArgumentInputs& inputs);

// The last pass. Fails only on a repeated name ("duplicate key '{}'").
std::expected<bind::Record, bind::BindError> build_argument_record(ArgumentInputs& inputs);

// What the elements of an array hold, each element the view reaches read
// once where the caller holds it (a broadcast or overlapping view costs its
// held bytes, not its logical size); an empty Held for a dtype other than a
// float of 2, 4 or 8 bytes or the platform's long double, an integer or a bool
// (a bool's nonzero byte read as 1, as NumPy reads it). And whether one of them is
// a NaN or an infinity, read up to the first that is.
bind::Held held_values(PyArrayObject* arr);
bool holds_non_finite(PyArrayObject* arr);
// The first NaN or infinity the held scan meets (runs of the view's memory in
// order, so row by row in a C-ordered array, column by column in a Fortran
// one), as the smallest row and column among the places that share it.
struct NonFinitePlace {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  bool nan = false;
};
std::optional<NonFinitePlace> first_non_finite(PyArrayObject* arr);
// Whether held_values can read the array's dtype (every dtype the walk takes).
bool readable_dtype(PyArrayObject* arr);
// The array's values as a header reads them: held_values and holds_non_finite
// when a check first asks, and a vector's elements in order.
std::shared_ptr<const bind::HeldSource> held_source(PyArrayObject* arr);
// The same for a list or tuple of whole numbers (an IntList), read from
// its items when a check asks. An item found changed since the walk (no such
// number, or past the end) sets `changed`, which must outlive the source: the
// checks made on it then say nothing.
std::shared_ptr<const bind::HeldSource> int_list_source(PyObject* list, bool& changed);

// The dtype as NumPy prints it (its str); false with the Python error set.
bool dtype_name(PyArray_Descr* descr, std::string& out);

// The text that names an object in messages: "the string \"...\"" for a
// readable str, else its repr, else "a value of type {}".
std::string describe_object(PyObject* obj);

// The text of a function name, which must be a str (else TypeError, false).
// A name that UTF-8 cannot hold is written with each lone surrogate as
// \u{...}: no function has such a name, so the call refuses it as unknown,
// at the place and with the message of any other unknown name.
bool function_name_text(PyObject* name, std::string& storage, std::string_view& out);

}  // namespace vexlor::python
