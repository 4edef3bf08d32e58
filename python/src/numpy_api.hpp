#pragma once
// NumPy's C interface, reached through its _ARRAY_API capsule. Include this
// header instead of numpy's own so every source shares one table pointer.

#include "py_ref.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vexlor_python_ARRAY_API
#ifndef VEXLOR_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vexlor::python {

// Loads the table on first use (never at import). A table that cannot be
// loaded is a fault: throws core::Panic, which the call's guard reports.
void ensure_numpy();

}  // namespace vexlor::python
