#pragma once
// Conversion of call arguments from Python objects into the binding layer's
// argument Record, in two passes.
//
// The first pass (read_arguments) walks every object once and runs all the
// Python code the conversion needs (imports, __index__, item, astype, dataclass
// fields, mapping items); arrays come out of it only as references. The second
// pass (build_argument_record) runs no Python code: it turns what the first
// pass produced into Values, borrowing array buffers where the layout allows.
// The ArgumentInputs must outlive every use of the Record built from them,
// since borrowed views point into the arrays they hold.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "py_ref.hpp"
#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::python {

struct InputValue;

// A 1-D or 2-D float64 NumPy array, held for reading: the caller's array or
// the float64 copy made of it.
struct ArrayInput {
  Ref array;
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

struct InputValue {
  // A Value holds only Null, Bool, Int, UInt, Float, Str (owned), IntMap, IntVec.
  std::variant<bind::Value, ArrayInput, NamedEntries, ItemList> form;
};

struct ArgumentInputs {
  std::vector<std::string> names;
  std::vector<InputValue> values;
};

// First pass over the arguments dict. False with an exception set on failure
// (a rejected value raises VexlorException "invalid_argument"; exceptions of
// the objects themselves pass through). A dict changed during the walk is a
// fault: throws core::Panic.
bool read_arguments(PyObject* arguments, ArgumentInputs& out);

// Second pass. Fails only on a repeated name ("duplicate key '{}'").
std::expected<bind::Record, bind::BindError> build_argument_record(ArgumentInputs& inputs);

// The text that names an object in messages: "the string \"...\"" for a
// readable str, else its repr, else "a value of type {}".
std::string describe_object(PyObject* obj);

}  // namespace vexlor::python
