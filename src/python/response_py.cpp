#include "python/response_py.hpp"

#include <algorithm>

#include "python/args.hpp"
#include "python/ndarray.hpp"

namespace vistrel::py {

PyObject* response_to_py(const TissueResponse& response) {
  std::size_t cols = 0;
  for (const auto& row : response.coeffs) cols = std::max(cols, row.size());
  NdArray<double> a({response.coeffs.size(), cols});
  for (std::size_t r = 0; r < response.coeffs.size(); ++r)
    std::copy(response.coeffs[r].begin(), response.coeffs[r].end(), a.data() + r * cols);
  PyObject* coeffs = to_numpy(std::move(a));
  if (!coeffs) return nullptr;
  PyObject* lmax = PyLong_FromUnsignedLongLong(response.lmax);
  if (!lmax) {
    Py_DECREF(coeffs);
    return nullptr;
  }
  PyObject* out = PyTuple_Pack(2, coeffs, lmax);
  Py_DECREF(coeffs);
  Py_DECREF(lmax);
  return out;
}

bool to_response(PyObject* o, const char* name, TissueResponse& out) {
  if (!PyTuple_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '(coeffs, lmax) pair'", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  if (PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a (coeffs, lmax) pair, got a tuple of %zd items", name,
                 PyTuple_GET_SIZE(o));
    return false;
  }
  NdView<double> coeffs;
  std::uint64_t lmax = 0;
  if (!to_array(PyTuple_GET_ITEM(o, 0), name, 2, coeffs) || !to_count(PyTuple_GET_ITEM(o, 1), name, lmax)) return false;
  out = response_from(coeffs, lmax);
  return true;
}

}  // namespace vistrel::py
