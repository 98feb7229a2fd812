/*
 * Converts a JSON value tree into Python objects by recursion, and checks that a diagnostic record
 * is an object at its top level before converting it. Arrays and objects are built through the
 * list and dict builders, so one failing element ends the whole conversion with its exception set.
 */
#include "python/pyjson.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "python/result.hpp"

namespace vistrel::py {

PyObject* json_to_py(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Py_RETURN_NONE;
    case T::boolean:
      return PyBool_FromLong(v.get<bool>());
    case T::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Values of 2^63 and above become float and lose precision past 53 bits; e.g. 2^64-1 comes
      // out as 1.8446744073709552e19.
      if (u >= (std::uint64_t{1} << 63)) return PyFloat_FromDouble(static_cast<double>(u));
      return PyLong_FromUnsignedLongLong(u);
    }
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) Py_RETURN_NONE;
      return PyFloat_FromDouble(d);
    }
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
    case T::array:
      return list_of(v, [](const nlohmann::json& e) { return Ref(json_to_py(e)); }).release();
    case T::object: {
      Dict dict;
      // nlohmann::json objects are std::map: keys iterate in ascending byte order.
      for (auto it = v.begin(); it != v.end(); ++it)
        dict.set(it.key().c_str(), [&] { return Ref(json_to_py(it.value())); });
      return dict.release();
    }
    case T::binary:
      // Binary values leave the switch and reach the ValueError below.
      break;
  }
  PyErr_SetString(PyExc_ValueError, "cannot convert a binary JSON value");
  return nullptr;
}

PyObject* to_py_dict(const nlohmann::json& record) {
  if (!record.is_object()) {
    PyErr_SetString(PyExc_ValueError, "diagnostic record is not a JSON object");
    return nullptr;
  }
  return json_to_py(record);
}

}  // namespace vistrel::py
