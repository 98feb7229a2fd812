// Tissue responses to and from the Python pair (coeffs, lmax).
#pragma once

#include "core/multitissue/response.hpp"
#include "python/pyheaders.hpp"

namespace vistrel::py {

// A new tuple (coeffs float64 (rows, n) C-ordered, n the longest row, shorter rows padded with 0.0;
// lmax int), or nullptr with an exception set.
PyObject* response_to_py(const TissueResponse& response);

// A (coeffs float64 2-D, lmax unsigned) pair as a TissueResponse (`response_from`: rows copied,
// no checks). Returns false with a TypeError (or OverflowError) naming `name` set.
bool to_response(PyObject* o, const char* name, TissueResponse& out);

}  // namespace vistrel::py
