#pragma once
// The few C-API helpers every module source shares. Everything here runs on the
// calling thread with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace vexlor::python {

// Drops one reference, unless the interpreter is finalising. A daemon thread
// that asks for the interpreter lock then is ended by an unwind that runs our
// destructors without the lock: a reference released there could free an
// object under the finalising thread, so it is left to the process's end.
inline void release_ref(PyObject* p) {
  if (p != nullptr && Py_IsInitialized()) Py_DECREF(p);
}

// One owned reference; null means "an interpreter exception is set" wherever a
// function returns it.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { release_ref(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// The unqualified name of the object's type, "?" when the interpreter cannot
// give it. Never leaves an exception set.
std::string python_type_name(PyObject* obj);
// The qualified name of a type, "?" likewise.
std::string type_qualname(PyTypeObject* type);
// The UTF-8 text of a str, or nullopt-like failure: returns false with the
// encoding error set.
bool utf8_of(PyObject* str, std::string_view& out);
// The UTF-8 text of obj, which must be a str: false with raise_not_instance's
// TypeError when it is not, or with the encoding error set.
bool str_text(PyObject* obj, std::string_view& out);
// Raises TypeError "'{}' object is not an instance of '{}'" (for None:
// "'None' is not an instance of '{}'"), the interpreter's wording for a failed
// downcast.
void raise_not_instance(PyObject* obj, const char* expected);
// Adds a note to the exception currently set (it stays set).
void add_note_to_current(const char* note);

}  // namespace vexlor::python
