#pragma once
// VexlorException instances: every error the system reports reaches Python
// through these helpers.

#include <string>
#include <string_view>

#include "py_ref.hpp"

namespace vexlor::python {

// A VexlorException(message) with `code` set to kind, or the exception of a
// failed attribute set instead. Either way an object ready to be raised; null
// only if even that could not be built (an exception is then set).
Ref make_exception(std::string_view kind, std::string_view message);

// Sets `exception` (from make_exception or similar) as the current exception.
void raise_object(Ref exception);

// Raises make_exception("invalid_argument", path + " " + detail).
void path_error(std::string_view path, std::string_view detail);

}  // namespace vexlor::python

namespace vexlor::python {

// Takes the current exception out of the interpreter (normalised, traceback
// attached), leaving none set. Null if none was set.
Ref take_current_exception();

}  // namespace vexlor::python
