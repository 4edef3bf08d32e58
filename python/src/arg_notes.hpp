#pragma once
// Notes of help on a refusal, added to the exception being raised (its
// message stays the fixed text of its kind).

#include <optional>
#include <string>
#include <string_view>

#include "convert_args.hpp"
#include "py_ref.hpp"

namespace vexlor::python {

// With the call's exception set: for non_finite_input, where the first NaN or
// infinity sits among what the call reads ("X has a NaN at row 12, column 3
// (counting from 0)"; the function's model record first, then the data
// arrays, X before y, then the rest); for a message about k when k is a
// string of digits, "k is the string '2'; pass the integer 2". Nothing when
// no note applies.
void add_help_notes(const ArgumentInputs& inputs, std::string_view function,
                    std::string_view kind, std::string_view message);

// For an object of no accepted kind: a pandas object (known by its type's
// module, without importing pandas) gets "a pandas DataFrame: pass
// df.to_numpy()"; none for others.
std::optional<std::string> unsupported_type_note(PyObject* obj);

}  // namespace vexlor::python
