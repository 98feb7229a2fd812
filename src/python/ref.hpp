// An owning reference to a Python object: the reference is released when the owner goes, on every
// path, so no code of the binding layer counts references by hand.
#pragma once

#include <utility>

#include "python/pyheaders.hpp"

namespace vistrel::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (or nullptr, as a failed API call returns it).
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) Py_XSETREF(p_, std::exchange(other.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (a function result, or an API call that steals it).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace vistrel::py
