// Tissue responses to and from the Python pair (coeffs, lmax).
#pragma once

#include "core/multitissue/response.hpp"
#include "python/binder.hpp"
#include "python/ref.hpp"

namespace vistrel::py {

// A new tuple (coeffs float64 (rows, n) C-ordered, n the longest row, shorter rows padded with 0.0;
// lmax int), or nullptr with an exception set.
Ref response_to_py(const TissueResponse& response);

// A (coeffs float64 2-D, lmax unsigned) pair as a TissueResponse (`response_from`: rows copied,
// no checks). Returns false with a TypeError (or OverflowError) naming `name` set.
bool to_response(PyObject* o, const char* name, TissueResponse& out);

template <>
struct FromPy<TissueResponse> {
  static bool convert(PyObject* o, const char* name, TissueResponse& out) { return to_response(o, name, out); }
};

}  // namespace vistrel::py
