#include "python/response_py.hpp"

#include <algorithm>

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

}  // namespace vistrel::py
