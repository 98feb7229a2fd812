// Diagnostic records travel as JSON value trees and become Python objects here.
#pragma once

#include <nlohmann/json.hpp>

#include "python/pyheaders.hpp"

namespace vistrel::py {

// null -> None, bool -> bool, integers -> int (unsigned >= 2^63 -> float), floats -> float (NaN and
// infinities -> None), string -> str, array -> list, object -> dict with keys in ascending byte order.
PyObject* json_to_py(const nlohmann::json& v);
// The top-level value must be an object; returns the dict (new reference) or nullptr with ValueError.
PyObject* to_py_dict(const nlohmann::json& record);

}  // namespace vistrel::py
