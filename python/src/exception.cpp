/*
 * Builds VexlorException instances and moves exceptions between Ref values and the interpreter's
 * error state. make_exception gets the shared class from create_exception_type, calls it with the
 * message and sets `code`, while raise_object and path_error set such an object as the current
 * exception.
 */
#include "exception.hpp"

#include "handles.hpp"

namespace vexlor::python {

Ref make_exception(std::string_view kind, std::string_view message) {
  PyObject* cls = create_exception_type();
  if (cls == nullptr) return Ref();
  Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return Ref();
  Ref instance(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
  if (!instance) return Ref();
  Ref code(PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size())));
  if (!code || PyObject_SetAttrString(instance.get(), "code", code.get()) < 0) {
    // The failure's own exception replaces the instance being built.
    return take_current_exception();
  }
  return instance;
}

Ref take_current_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // PyErr_Fetch may hand back an unnormalised value, such as a class with a bare argument;
  // normalising turns it into an instance, so the returned Ref holds an exception object.
  PyErr_NormalizeException(&type, &value, &tb);
  // Attaching the traceback keeps it with the instance when it is raised again.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref(value);
}

void raise_object(Ref exception) {
  if (!exception) return;  // the failure to build it is already set
  // The type comes from the instance itself, so PyErr_SetObject sets this exact object rather than
  // building a new one.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  PyErr_SetObject(type, exception.get());
}

void path_error(std::string_view path, std::string_view detail) {
  std::string message;
  message.reserve(path.size() + 1 + detail.size());
  message.append(path).append(" ").append(detail);
  raise_object(make_exception("invalid_argument", message));
}

}  // namespace vexlor::python
