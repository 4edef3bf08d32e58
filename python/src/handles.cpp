/*
 * Creates process-wide objects lazily: the exception class, collections.abc.Mapping, and a private
 * type whose instances own a bind::Buffer. array_over_buffer moves a buffer into such an owner,
 * wraps its memory in a float64 NumPy array without copying, and makes the owner the array's base,
 * so owner_dealloc frees the buffer only once the array is gone. Each getter caches its object in
 * a global on first success.
 */
#include "handles.hpp"

#include <structmember.h>

#include <cstddef>

#include "numpy_api.hpp"
#include "vexlor/core/error.hpp"

namespace vexlor::python {

namespace {

PyObject* g_exception_type = nullptr;
PyObject* g_mapping_class = nullptr;
PyTypeObject* g_owner_type = nullptr;

// Keeps a result buffer alive for as long as an array uses it. Weak references
// are supported so callers can watch the buffer being freed.
struct BufferOwner {
  // weakrefs must start null: owner_dealloc clears weak references only when it is set, and
  // owner_members publishes its offset as __weaklistoffset__.
  PyObject_HEAD PyObject* weakrefs;
  bind::Buffer* buffer;
};

void owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (owner->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  delete owner->buffer;
  owner->buffer = nullptr;
  // The type is a heap type built from a spec, so its free slot is read at run time; the decrement
  // after freeing releases the reference each heap-type instance holds on its type.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMemberDef owner_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(BufferOwner, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_members, owner_members},
    {0, nullptr},
};

// Python code cannot instantiate owners; only array_over_buffer makes them, through
// PyType_GenericAlloc.
PyType_Spec owner_spec = {
    "_vexlor.ResultBuffer",
    sizeof(BufferOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    owner_slots,
};

PyTypeObject* owner_type() {
  if (g_owner_type != nullptr) return g_owner_type;
  PyObject* type = PyType_FromSpec(&owner_spec);
  if (type == nullptr) {
    PyErr_Clear();
    core::panic("cannot create the result buffer owner type");
  }
  // If another thread stored a type meanwhile, the first one stored stays and this one is
  // released.
  if (g_owner_type == nullptr) {
    g_owner_type = reinterpret_cast<PyTypeObject*>(type);
  } else {
    Py_DECREF(type);
  }
  return g_owner_type;
}

}  // namespace

PyObject* create_exception_type() {
  if (g_exception_type != nullptr) return g_exception_type;
  PyObject* cls =
      PyErr_NewExceptionWithDoc("_vexlor.VexlorException", nullptr, PyExc_Exception, nullptr);
  if (cls == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    return nullptr;
  }
  if (g_exception_type == nullptr) {
    g_exception_type = cls;
  } else {
    Py_DECREF(cls);
  }
  return g_exception_type;
}

PyObject* mapping_class() {
  if (g_mapping_class != nullptr) return g_mapping_class;
  Ref abc(PyImport_ImportModule("collections.abc"));
  Ref cls = abc ? Ref(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
  if (!cls) {
    PyErr_Clear();
    core::panic("cannot import collections.abc.Mapping");
  }
  // release() hands the reference to the global for the process lifetime; if one was already
  // stored, cls drops its reference here.
  if (g_mapping_class == nullptr) g_mapping_class = cls.release();
  return g_mapping_class;
}

Ref array_over_buffer(bind::Buffer&& buffer, int nd, const Py_ssize_t* dims) {
  ensure_numpy();
  PyTypeObject* type = owner_type();
  // The owner exists before the array so the buffer always has exactly one
  // holder: the owner, then (through the base) the array.
  PyObject* raw = PyType_GenericAlloc(type, 0);
  if (raw == nullptr) return Ref();
  Ref owner(raw);
  auto* holder = reinterpret_cast<BufferOwner*>(raw);
  holder->weakrefs = nullptr;
  holder->buffer = new bind::Buffer(std::move(buffer));

  npy_intp shape[2] = {0, 0};
  npy_intp strides[2] = {0, 0};
  npy_intp elements = 1;
  for (int i = 0; i < nd; ++i) {
    shape[i] = static_cast<npy_intp>(dims[i]);
    elements *= shape[i];
  }
  // Example: shape 3×4 gives strides {32, 8}. A 2-D shape with no elements keeps zero strides.
  if (nd == 1 || elements != 0) {
    npy_intp step = static_cast<npy_intp>(sizeof(double));
    for (int i = nd - 1; i >= 0; --i) {
      strides[i] = step;
      step *= shape[i];
    }
  }
  // An empty buffer may have no storage at all; NumPy then needs some non-null
  // address it will never read.
  static double empty_slot = 0.0;
  double* data = holder->buffer->empty() ? &empty_slot : holder->buffer->data();

  // PyArray_NewFromDescr takes over this reference even when it fails, so no decrement follows on
  // either path.
  PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);  // steals below
  if (descr == nullptr) return Ref();
  Ref array(PyArray_NewFromDescr(
      &PyArray_Type, descr, nd, shape, strides, data, NPY_ARRAY_CARRAY, nullptr));
  if (!array) return Ref();
  // PyArray_SetBaseObject takes the owner's reference even on failure, hence release() first; on
  // failure dropping the array leaves the owner unreferenced, and freeing it frees the buffer.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    return Ref();
  }
  return array;
}

}  // namespace vexlor::python
