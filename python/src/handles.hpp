#pragma once
// Objects the module creates once per process, on first use, and never
// releases. Every handle is written only with the interpreter lock held; when
// two threads race to create one (an import may let another thread in), the
// first stored wins and the loser's object is dropped, so no thread ever waits
// on a once-guard while holding the lock.

#include "py_ref.hpp"
#include "vexlor/bind/value.hpp"

namespace vexlor::python {

// The VexlorException class (borrowed), created on the first request; null
// with SystemError "Failed to initialize new exception type." if the
// interpreter refuses.
PyObject* create_exception_type();

// collections.abc.Mapping (borrowed). A class that cannot be imported is a
// fault (throws core::Panic).
PyObject* mapping_class();

// A new float64 C-ordered array of the given shape (nd is 1 or 2) over the
// buffer, which moves into a small owner object made the array's base; the
// owner frees the buffer when the array is collected. The buffer must hold
// exactly the product of the dims. Null with an exception set on failure.
Ref array_over_buffer(bind::Buffer&& buffer, int nd, const Py_ssize_t* dims);

}  // namespace vexlor::python
