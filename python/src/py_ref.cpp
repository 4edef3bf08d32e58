/*
 * Turns interpreter objects into text for messages, reads str contents as UTF-8 views, and raises
 * or annotates TypeErrors. The name helpers route through one placeholder function, so a failed
 * lookup yields "?" and never leaves an exception set.
 */
#include "py_ref.hpp"

namespace vexlor::python {

namespace {
// Takes over the new reference that name holds, or gets null with an exception set.
std::string text_or_placeholder(PyObject* name) {
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &len);
  // The text is copied before the decref below because s points into name's own buffer.
  std::string out = s ? std::string(s, static_cast<std::size_t>(len)) : std::string("?");
  if (!s) PyErr_Clear();
  Py_DECREF(name);
  return out;
}
}  // namespace

std::string python_type_name(PyObject* obj) {
  return text_or_placeholder(PyType_GetName(Py_TYPE(obj)));
}

std::string type_qualname(PyTypeObject* type) {
  return text_or_placeholder(PyType_GetQualName(type));
}

bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &len);
  if (s == nullptr) return false;
  // The view borrows the str's UTF-8 buffer, so it is valid only while str stays alive.
  out = std::string_view(s, static_cast<std::size_t>(len));
  return true;
}

bool str_text(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return false;
  }
  return utf8_of(obj, out);
}

void raise_not_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  std::string name = type_qualname(Py_TYPE(obj));
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), expected);
}

void add_note_to_current(const char* note) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Normalising turns value into an exception instance, which add_note needs.
  if (value != nullptr) {
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note);
    // A failing add_note is cleared so the original exception stays the current one.
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace vexlor::python
