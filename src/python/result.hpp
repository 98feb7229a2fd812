// Building the Python results of the module functions: values, lists, tuples and the one dict
// builder. Each step builds its value only while every earlier step succeeded, so a failure leaves
// its exception standing and the partial result is released.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "python/ndarray.hpp"
#include "python/ref.hpp"

namespace vistrel::py {

inline Ref py_float(double v) { return Ref(PyFloat_FromDouble(v)); }
inline Ref py_int(unsigned long long v) { return Ref(PyLong_FromUnsignedLongLong(v)); }
// None for an absent value.
Ref py_float(const std::optional<double>& v);
// A str (UTF-8).
Ref py_text(std::string_view s);

// The ways a value reaches a result: an owned reference, an array handed over without copying, or a
// function that makes the reference when it is called.
inline Ref value_ref(Ref v) { return v; }
template <class T>
Ref value_ref(NdArray<T>&& a) {
  return Ref(to_numpy(std::move(a)));
}
template <std::invocable F>
Ref value_ref(F&& make) {
  return make();
}

// A list with one element per item, item(x) making each (an owned reference).
template <class Range, class Item>
Ref list_of(const Range& items, Item&& item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return list;
  Py_ssize_t i = 0;
  for (const auto& x : items) {
    Ref element = item(x);
    if (!element) return Ref();
    PyList_SET_ITEM(list.get(), i++, element.release());
  }
  return list;
}
// The texts as a list of str (the "warnings" of a result).
Ref text_list(const std::vector<std::string>& texts);
Ref float_list(std::span<const double> values);

// A tuple of the values, in order.
template <class... V>
Ref tuple_of(V&&... values) {
  Ref tuple(PyTuple_New(sizeof...(V)));
  Py_ssize_t i = 0;
  auto put = [&](Ref v) {
    if (!v) return false;
    PyTuple_SET_ITEM(tuple.get(), i++, v.release());
    return true;
  };
  if (tuple && (... && put(value_ref(std::forward<V>(values))))) return tuple;
  return Ref();
}

// A dict filled key by key, in the order of the calls.
class Dict {
 public:
  Dict() : dict_(PyDict_New()) {}
  // Goes on filling an existing dict (a new reference, or nullptr after a failure).
  explicit Dict(Ref dict) : dict_(std::move(dict)) {}

  template <class V>
  Dict& set(const char* key, V&& value) {
    if (dict_) store(key, value_ref(std::forward<V>(value)));
    return *this;
  }
  // The dict, or nullptr with the exception of the first failure set.
  PyObject* release() { return dict_.release(); }
  Ref take() { return std::move(dict_); }

 private:
  void store(const char* key, Ref value);
  Ref dict_;
};

}  // namespace vistrel::py
