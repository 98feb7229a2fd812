/*
 * Checks that incoming NumPy arrays have the expected dtype, rank and native byte order, and wraps
 * an outgoing buffer in a new NumPy array. The array's base is a capsule that frees the buffer
 * with std::free.
 */
#include "python/ndarray.hpp"

#include <cstdlib>

#include "python/ref.hpp"

namespace vistrel::py {

bool check_array(PyObject* o, const char* name, int typenum, const char* type_name, int ndim) {
  bool ok = PyArray_Check(o);
  if (ok) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Only the dtype number, the dimension count and the byte order are tested; strides and
    // contiguity are not, and subclasses pass PyArray_Check.
    ok = PyArray_TYPE(a) == typenum && PyArray_NDIM(a) == ndim && PyArray_ISNOTSWAPPED(a);
  }
  if (!ok) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s %d-D array'", name,
                 Py_TYPE(o)->tp_name, type_name, ndim);
  }
  return ok;
}

namespace {
void free_capsule(PyObject* cap) { std::free(PyCapsule_GetPointer(cap, "vistrel.buffer")); }
}  // namespace

PyObject* to_numpy_raw(void* data, int ndim, const std::size_t* shape, int typenum) {
  npy_intp dims[NPY_MAXDIMS];
  for (int d = 0; d < ndim; ++d) dims[d] = static_cast<npy_intp>(shape[d]);
  Ref cap(PyCapsule_New(data, "vistrel.buffer", free_capsule));  // from here on the capsule frees the buffer
  if (!cap) {
    std::free(data);
    return nullptr;
  }
  Ref arr(PyArray_SimpleNewFromData(ndim, dims, typenum, data));
  // If array creation fails, cap is still owned here, so its destructor runs free_capsule and the
  // buffer is freed.
  if (!arr) return nullptr;
  // PyArray_SetBaseObject steals the capsule even on failure, so release() comes first; on failure
  // arr drops the array and the capsule, which frees data.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0) return nullptr;  // steals
  return arr.release();
}

}  // namespace vistrel::py
