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
#include <string_view>
#include <variant>
#include <vector>

#include "py_ref.hpp"
#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::python {

struct InputValue;

// A 1-D or 2-D float64 NumPy array, held for reading: the call's own view of
// the caller's array (or of the float64 copy made of it), made when the array
// was checked, so that what the second pass reads is what was checked.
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
// the objects themselves pass through). A dict changed during the walk is
// refused as invalid_argument.
bool read_arguments(PyObject* arguments, ArgumentInputs& out);

// Between the passes, before anything is copied, when an argument is a view
// whose elements share memory (a broadcast of billions of rows, say, which
// no copy could hold): the shapes of the data arrays compared with each
// other (rows of X, y, Y and the weights; gram and Y; W and L of rotate),
// giving the error the function itself gives for the first disagreement.
// The errors of the names (a repeated one, an unknown function, an argument
// the function does not have, a required one missing) come first, as in the
// call itself.
std::optional<bind::BindError> check_argument_shapes(std::string_view function,
                                                     const ArgumentInputs& inputs);

// Second pass. Fails only on a repeated name ("duplicate key '{}'").
std::expected<bind::Record, bind::BindError> build_argument_record(ArgumentInputs& inputs);

// The text that names an object in messages: "the string \"...\"" for a
// readable str, else its repr, else "a value of type {}".
std::string describe_object(PyObject* obj);

}  // namespace vexlor::python
