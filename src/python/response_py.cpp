/*
 * Converts tissue responses between the core type and a Python (coeffs, lmax) tuple. Rows of
 * unequal length become a zero-padded 2-D float64 array, and an incoming pair is checked item by
 * item before response_from builds the response.
 */
#include "python/response_py.hpp"

#include <algorithm>

#include "python/result.hpp"

namespace vistrel::py {

Ref response_to_py(const TissueResponse& response) {
  std::size_t cols = 0;
  // e.g. rows of 3 and 1 coefficients give a (2, 3) array whose second row is [c, 0, 0].
  for (const auto& row : response.coeffs) cols = std::max(cols, row.size());
  NdArray<double> a({response.coeffs.size(), cols});
  for (std::size_t r = 0; r < response.coeffs.size(); ++r)
    std::copy(response.coeffs[r].begin(), response.coeffs[r].end(), a.data() + r * cols);
  return tuple_of(std::move(a), [&] { return py_int(response.lmax); });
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
  Array<double, 2> coeffs;
  std::uint64_t lmax = 0;
  // The short-circuit stops at the first failing item, leaving its exception set and out
  // untouched.
  if (!from_py(PyTuple_GET_ITEM(o, 0), name, coeffs) || !from_py(PyTuple_GET_ITEM(o, 1), name, lmax)) return false;
  out = response_from(coeffs, lmax);
  return true;
}

}  // namespace vistrel::py
