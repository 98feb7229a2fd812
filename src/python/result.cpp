/*
 * Out-of-line helpers of the result builders: optional floats, UTF-8 text, lists of texts and
 * floats, and the dict's one store step.
 */
#include "python/result.hpp"

namespace vistrel::py {

Ref py_float(const std::optional<double>& v) { return v ? py_float(*v) : Ref::borrow(Py_None); }

Ref py_text(std::string_view s) {
  return Ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref text_list(const std::vector<std::string>& texts) {
  return list_of(texts, [](const std::string& t) { return py_text(t); });
}

Ref float_list(std::span<const double> values) {
  return list_of(values, [](double v) { return py_float(v); });
}

void Dict::store(const char* key, Ref value) {
  // A null value or a failed insert drops the dict, so later set calls are skipped and release
  // returns nullptr.
  if (!value || PyDict_SetItemString(dict_.get(), key, value.get()) < 0) dict_ = Ref();
}

}  // namespace vistrel::py
