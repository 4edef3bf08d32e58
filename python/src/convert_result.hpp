#pragma once
// Conversion of results back into Python objects, and the raising of binding
// layer errors.

#include "py_ref.hpp"
#include "vexlor/bind/call.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::python {

// A new Python object for the value, which is taken over. Vectors and
// matrices become C-ordered float64 arrays: owned vectors and row-major
// buffers are handed to the array without a copy (an owner object as its
// base frees them), other layouts cost one row-major copy. Each typed record
// becomes make_result(type_name, fields), depth first. Null with an exception
// set on failure; an exception of make_result passes through unchanged.
Ref value_to_python(bind::Value&& value, PyObject* make_result);

// Sets a VexlorException describing the error as the current exception: the
// message as its argument, `code`, then one attribute per details field. A
// failure on the way replaces it with that failure's exception.
void raise_bind_error(bind::BindError&& error, PyObject* make_result);

}  // namespace vexlor::python
