/*
 * Reads named float32 maps out of a tensor-fit dictionary. get3 and get4 fix the dimensionality
 * and share get_map. get_map checks the container, the key's presence, and the value's dtype, rank
 * and byte order before to_array makes the view. Any failure sets a Python exception and returns
 * nullopt. describe only builds the "got …" part of a TypeError message.
 */
#include "python/dti_result.hpp"

#include <string>

#include "python/guard.hpp"
#include "python/ndarray.hpp"
#include "python/ref.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

// When str() of the dtype fails, the text stays "unknown" and the error is cleared. This way the
// TypeError set afterwards is the one the caller sees.
std::string describe(PyObject* o) {
  if (!PyArray_Check(o)) return std::string("'") + Py_TYPE(o)->tp_name + "' object";
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  const Ref s(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
  std::string dtype = "unknown";
  if (s)
    if (const char* u = PyUnicode_AsUTF8(s.get())) dtype = u;
  PyErr_Clear();
  return dtype + " " + std::to_string(PyArray_NDIM(a)) + "-D array";
}

std::optional<NdView<float>> get_map(PyObject* dict, const char* key, int ndim, const char* argument) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': tensor fit must be a dict, got '%s'", argument, Py_TYPE(dict)->tp_name);
    return std::nullopt;
  }
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
  // A null with no exception pending means the key is absent, and that case becomes the
  // ValueError. A null with an exception pending is passed through unchanged.
  if (!value) {
    if (PyErr_Occurred()) return std::nullopt;
    set_error(PyExc_ValueError, "tensor fit is missing " + zvf::fmt_quoted(key));
    return std::nullopt;
  }
  bool ok = PyArray_Check(value);
  if (ok) {
    auto* a = reinterpret_cast<PyArrayObject*>(value);
    ok = PyArray_TYPE(a) == NPY_FLOAT32 && PyArray_NDIM(a) == ndim && PyArray_ISNOTSWAPPED(a);
  }
  if (!ok) {
    const std::string what = describe(value);
    PyErr_Format(PyExc_TypeError, "argument '%s': tensor fit entry %s must be a float32 %d-D array, got %s", argument,
                 zvf::fmt_quoted(key).c_str(), ndim, what.c_str());
    return std::nullopt;
  }
  NdView<float> view;
  if (!to_array(value, key, ndim, view)) return std::nullopt;
  return view;
}

}  // namespace

std::optional<NdView<float>> get3(PyObject* dict, const char* key, const char* argument) {
  return get_map(dict, key, 3, argument);
}
std::optional<NdView<float>> get4(PyObject* dict, const char* key, const char* argument) {
  return get_map(dict, key, 4, argument);
}

}  // namespace vistrel::py
