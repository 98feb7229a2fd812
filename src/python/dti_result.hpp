// Reading a tensor-fit result dictionary (as `dti_fit_restore` returns it): views of its maps.
#pragma once

#include <optional>

#include "core/array.hpp"
#include "python/pyheaders.hpp"

namespace vistrel::py {

// A view of the float32 3-D (get3) or 4-D (get4) array stored under `key` (the caller's memory:
// read it only while holding the interpreter lock). `dict` must be a dict
// (TypeError otherwise); a missing key raises ValueError "tensor fit is missing "{key}"", a value of
// another type, dtype or dimensionality raises TypeError. The TypeErrors carry the prefix
// "argument '{argument}': " of the parameter the dictionary came in. Returns nullopt with the
// exception set.
std::optional<NdView<float>> get3(PyObject* dict, const char* key, const char* argument = "dti");
std::optional<NdView<float>> get4(PyObject* dict, const char* key, const char* argument = "dti");

}  // namespace vistrel::py
