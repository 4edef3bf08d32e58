// The extension module _vexlor: its definition, initialisation, and the two
// functions `call` and `registry_json`.

#include <new>
#include <string>
#include <string_view>

#include "arg_notes.hpp"
#include "convert_args.hpp"
#include "convert_result.hpp"
#include "exception.hpp"
#include "handles.hpp"
#include "py_ref.hpp"
#include "vexlor/bind/call.hpp"
#include "vexlor/bind/registry.hpp"
#include "vexlor/bind/thread_exit.hpp"

namespace vexlor::python {

namespace {

constexpr const char* kParamNames[3] = {"name", "arguments", "make_result"};

// The interpreter's own wording for a malformed call of a function with three
// required positional-or-keyword parameters.
bool parse_call_params(PyObject* const* args,
                       Py_ssize_t nargs,
                       PyObject* kwnames,
                       PyObject* params[3]) {
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "call() takes 3 positional arguments but %zd were given", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) params[i] = args[i];
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* keyword = PyTuple_GetItem(kwnames, i);
    int slot = -1;
    for (int j = 0; j < 3; ++j) {
      if (PyUnicode_CompareWithASCIIString(keyword, kParamNames[j]) == 0) slot = j;
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "call() got an unexpected keyword argument '%U'", keyword);
      return false;
    }
    if (params[slot] != nullptr) {
      PyErr_Format(
          PyExc_TypeError, "call() got multiple values for argument '%s'", kParamNames[slot]);
      return false;
    }
    params[slot] = args[nargs + i];
  }
  std::string missing;
  int count = 0;
  for (int j = 0; j < 3; ++j) {
    if (params[j] == nullptr) ++count;
  }
  if (count == 0) return true;
  int listed = 0;
  for (int j = 0; j < 3; ++j) {
    if (params[j] != nullptr) continue;
    if (listed > 0) missing += count > 2 ? ", " : " ";
    if (listed > 0 && listed == count - 1) missing += "and ";
    missing += "'" + std::string(kParamNames[j]) + "'";
    ++listed;
  }
  PyErr_Format(PyExc_TypeError,
               "call() missing %d required positional argument%s: %s",
               count,
               count == 1 ? "" : "s",
               missing.c_str());
  return false;
}

// Steps from the conversion of the arguments to the conversion of the
// result.
bool convert_and_call(
    std::string_view name, PyObject* arguments, PyObject* make_result, Ref& result, Ref& warnings) {
  // Holds the argument arrays (and their float64 conversions) until the
  // result is converted, so every view lent to the binding layer stays valid.
  ArgumentInputs inputs;
  if (!read_arguments(arguments, inputs)) return false;
  // A refusal, with the notes of help that apply to it.
  auto refuse = [&](bind::BindError&& error) {
    const std::string_view kind = error.kind;
    const std::string message = error.message;
    raise_bind_error(std::move(error), make_result);
    if (PyErr_Occurred() != nullptr) add_help_notes(inputs, name, kind, message);
    return false;
  };
  if (auto mismatch = check_before_copy(name, inputs)) return refuse(std::move(*mismatch));
  if (!convert_arrays(arguments, inputs)) return false;
  auto record = build_argument_record(inputs);
  if (!record) {
    raise_bind_error(std::move(record.error()), make_result);
    return false;
  }
  auto output = bind::call(name, std::move(*record));
  if (!output) return refuse(std::move(output.error()));
  result = value_to_python(std::move(output->value), make_result);
  if (!result) return false;
  warnings = Ref(PyList_New(0));
  if (!warnings) return false;
  for (auto& warning : output->warnings) {
    Ref item = value_to_python(bind::Value(std::move(warning)), make_result);
    if (!item || PyList_Append(warnings.get(), item.get()) < 0) return false;
  }
  return true;
}

// convert_and_call under the module's guard: any C++ exception in there
// becomes an internal VexlorException naming the requested function,
// std::bad_alloc with the allocator's text and any other with the payload
// dropped.
VEXLOR_CATCHES_THREAD_EXIT
bool guarded_call(
    std::string_view name, PyObject* arguments, PyObject* make_result, Ref& result, Ref& warnings) {
  try {
    return convert_and_call(name, arguments, make_result, result, warnings);
  } catch (const std::bad_alloc& e) {
    // Memory that ran out reads the same wherever it ran out: in the binding
    // layer's guard or here, the function's name and the allocator's text.
    result = Ref();
    warnings = Ref();
    PyErr_Clear();
    raise_bind_error(bind::BindError::panic(name, e.what()), make_result);
    return false;
  } catch (const bind::ThreadExit&) {
    throw;  // the interpreter is ending this thread: let it go
  } catch (...) {
    result = Ref();
    warnings = Ref();
    PyErr_Clear();
    raise_object(
        make_exception("internal", "panic in the Python seam while running " + std::string(name)));
    return false;
  }
}

// call(name, arguments, make_result): its parameters checked, then the
// guarded call.
PyObject* checked_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* params[3] = {nullptr, nullptr, nullptr};
  if (!parse_call_params(args, nargs, kwnames, params)) return nullptr;
  PyObject* name = params[0];
  PyObject* arguments = params[1];
  PyObject* make_result = params[2];
  std::string name_storage;
  std::string_view name_text;
  if (!function_name_text(name, name_storage, name_text)) {
    add_note_to_current("while processing 'name'");
    return nullptr;
  }
  if (!PyDict_Check(arguments)) {
    raise_not_instance(arguments, "dict");
    add_note_to_current("while processing 'arguments'");
    return nullptr;
  }
  // The text of `name` lives in the str object, which the caller keeps
  // alive; keep our own reference too, since the walk runs the caller's code.
  Ref keep_name = Ref::borrow(name);
  Ref result, warnings;
  if (!guarded_call(name_text, arguments, make_result, result, warnings)) return nullptr;
  return PyTuple_Pack(2, result.get(), warnings.get());
}

VEXLOR_CATCHES_THREAD_EXIT
PyObject* call_entry(PyObject* /*self*/,
                     PyObject* const* args,
                     Py_ssize_t nargs,
                     PyObject* kwnames) {
  try {
    return checked_call(args, nargs, kwnames);
  } catch (const bind::ThreadExit&) {
    throw;
  } catch (...) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError,
                    "_vexlor.call: internal fault outside the guarded conversion");
    return nullptr;
  }
}

VEXLOR_CATCHES_THREAD_EXIT
PyObject* registry_json_entry(PyObject* /*self*/, PyObject* /*unused*/) {
  try {
    std::string text = bind::write_registry_json();
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  } catch (const bind::ThreadExit&) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "_vexlor.registry_json: internal fault");
    return nullptr;
  }
}

PyMethodDef call_def = {
    "call",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "call(name, arguments, make_result)\n"
    "--\n"
    "\n"
    "Run the public function `name`. `arguments` is a dict of its parameters\n"
    "by name; `make_result(type_name, fields)` builds each result object.\n"
    "Returns `(result, warnings)`, `warnings` a list of dicts that each hold\n"
    "`kind` and `message`.\n"
    "\n"
    "`vexlor_bind::call` turns a panic under it into an `internal` error;\n"
    "the guard here does the same for a panic in the conversion on either\n"
    "side of it, which would otherwise leave the module as a C++ exception and end the "
    "interpreter.",
};

PyMethodDef registry_json_def = {
    "registry_json",
    registry_json_entry,
    METH_NOARGS | METH_STATIC,
    "registry_json()\n"
    "--\n"
    "\n"
    "The function registry and the result types as JSON.",
};

// Appends `name` to the module's __all__ (created on first use), then sets the
// attribute.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
    return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref function(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return -1;
  Ref name(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  std::string_view text;
  if (!str_text(name.get(), text)) return -1;
  return add_to_module(module, std::string(text).c_str(), function.get());
}

VEXLOR_CATCHES_THREAD_EXIT
int module_exec(PyObject* module) {
  try {
    if (!PyModule_Check(module)) {
      std::string found = type_qualname(Py_TYPE(module));
      std::string expected = type_qualname(&PyModule_Type);
      PyErr_Format(PyExc_TypeError,
                   "'%s' object is not an instance of '%s'",
                   found.c_str(),
                   expected.c_str());
      return -1;
    }
    PyObject* cls = create_exception_type();
    if (cls == nullptr) return -1;
    if (add_to_module(module, "VexlorException", cls) < 0) return -1;
    if (add_function(module, &call_def) < 0) return -1;
    if (add_function(module, &registry_json_def) < 0) return -1;
    return 0;
  } catch (const bind::ThreadExit&) {
    throw;
  } catch (...) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "_vexlor: internal fault during module initialisation");
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vexlor",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vexlor::python

extern "C" PyMODINIT_FUNC PyInit__vexlor(void) {
  return PyModuleDef_Init(&vexlor::python::module_def);
}
