#include "python/pyjson.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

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
    case T::array: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& e : v) {
        PyObject* item = json_to_py(e);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, i++, item);
      }
      return list;
    }
    case T::object: {
      PyObject* dict = PyDict_New();
      if (!dict) return nullptr;
      // nlohmann::json objects are std::map: keys iterate in ascending byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        PyObject* item = json_to_py(it.value());
        if (!item || PyDict_SetItemString(dict, it.key().c_str(), item) < 0) {
          Py_XDECREF(item);
          Py_DECREF(dict);
          return nullptr;
        }
        Py_DECREF(item);
      }
      return dict;
    }
    case T::binary:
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
