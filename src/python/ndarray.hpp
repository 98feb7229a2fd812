// NumPy arrays in and out: strided read-only input views and zero-copy output hand-over.
#pragma once

#include <cstdint>
#include <string>

#include "core/array.hpp"
#include "python/pyheaders.hpp"

namespace vistrel::py {

template <class T>
struct NpyType;
template <> struct NpyType<float> { static constexpr int num = NPY_FLOAT32; static constexpr const char* name = "float32"; };
template <> struct NpyType<double> { static constexpr int num = NPY_FLOAT64; static constexpr const char* name = "float64"; };
template <> struct NpyType<bool> { static constexpr int num = NPY_BOOL; static constexpr const char* name = "bool"; };
template <> struct NpyType<std::uint8_t> { static constexpr int num = NPY_UINT8; static constexpr const char* name = "uint8"; };
template <> struct NpyType<std::uint32_t> { static constexpr int num = NPY_UINT32; static constexpr const char* name = "uint32"; };

// Checks that `o` is a NumPy array (or subclass) of exactly dtype T (native byte order) with `ndim`
// dimensions, and views it in place (any strides). The view borrows the caller's memory.
bool check_array(PyObject* o, const char* name, int typenum, const char* type_name, int ndim);
template <class T>
bool to_array(PyObject* o, const char* name, int ndim, NdView<T>& out) {
  if (!check_array(o, name, NpyType<T>::num, NpyType<T>::name, ndim)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  out.base = PyArray_BYTES(a);
  out.shape.assign(PyArray_DIMS(a), PyArray_DIMS(a) + ndim);
  out.strides.assign(PyArray_STRIDES(a), PyArray_STRIDES(a) + ndim);
  return true;
}

// Hands the buffer of `a` to a new NumPy array without copying; the array frees it when collected.
// Returns a new reference, or nullptr with an exception set (the buffer is freed then).
PyObject* to_numpy_raw(void* data, int ndim, const std::size_t* shape, int typenum);
template <class T>
PyObject* to_numpy(NdArray<T>&& a) {
  const auto shape = a.shape();
  return to_numpy_raw(a.release(), static_cast<int>(shape.size()), shape.data(), NpyType<T>::num);
}

}  // namespace vistrel::py
