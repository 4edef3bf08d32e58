#define VEXLOR_NUMPY_API_OWNER
#include "numpy_api.hpp"

#include "vexlor/core/error.hpp"

namespace vexlor::python {

void ensure_numpy() {
  // Only ever written with the interpreter lock held, and every writer stores
  // the same table, so a second thread racing through here is harmless.
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) {
    PyErr_Clear();
    core::panic("Failed to access NumPy array API capsule");
  }
}

}  // namespace vexlor::python
