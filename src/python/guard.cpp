/*
 * Turns C++ exceptions into Python exceptions and wraps module functions so no exception escapes
 * into the interpreter. guarded copies a method definition into a fixed table slot and replaces
 * its function with a template instance bound to that slot index. That instance looks up the
 * original definition in g_inner and calls it inside try/catch, passing anything thrown to
 * set_error_from. The tables are process-wide and slots are never freed.
 */
#include "python/guard.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "python/ref.hpp"
#include "zvf/ndarray.hpp"

namespace vistrel::py {

void set_error(PyObject* type, std::string_view message) {
  const Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;  // the decoding error stands
  PyErr_SetObject(type, text.get());
}

// Handlers are tried in order, so the specific types must stay ahead of std::exception and the
// catch-all. A type derived from std::exception reaches its own handler only if that handler comes
// first.
void set_error_from(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const Cancelled&) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const RefusedInput& r) {
    set_error(PyExc_ValueError, r.what());
  } catch (const zvf::AllocationError& a) {
    set_error(PyExc_MemoryError, a.what());
  } catch (const std::bad_alloc&) {
    set_error(PyExc_MemoryError, "out of memory");
  } catch (const std::length_error& l) {  // a container asked for more than it can ever hold
    set_error(PyExc_MemoryError, std::string("cannot allocate: ") + l.what());
  } catch (const std::exception& x) {
    set_error(PyExc_RuntimeError, std::string("internal error: ") + x.what());
  } catch (...) {
    set_error(PyExc_RuntimeError, "internal error: unknown exception");
  }
}

namespace {

// Room for every function of the module; each guarded definition takes one slot for good.
constexpr std::size_t kSlots = 48;
// g_inner holds the definitions passed to guarded, g_outer holds the copies given to Python, and
// g_used counts the slots taken so far.
std::array<PyMethodDef*, kSlots> g_inner{};
std::array<PyMethodDef, kSlots> g_outer{};
std::size_t g_used = 0;

template <std::size_t I>
PyObject* with_keywords_guarded(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    // Keyword functions are stored in ml_meth, which has the PyCFunction type, under a cast. The
    // pointer is cast back to PyCFunctionWithKeywords through a generic function pointer before it
    // is called.
    return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(g_inner[I]->ml_meth))(self, args,
                                                                                                        kwargs);
  } catch (...) {
    set_error_from(std::current_exception());
    return nullptr;
  }
}

template <std::size_t I>
PyObject* plain_guarded(PyObject* self, PyObject* arg) {
  try {
    return g_inner[I]->ml_meth(self, arg);
  } catch (...) {
    set_error_from(std::current_exception());
    return nullptr;
  }
}

// A plain function pointer cannot carry the slot index, so one instance per slot is instantiated
// at compile time and indexed by slot.
template <std::size_t... I>
constexpr auto keyword_entries(std::index_sequence<I...>) {
  return std::array<PyCFunctionWithKeywords, sizeof...(I)>{&with_keywords_guarded<I>...};
}
template <std::size_t... I>
constexpr auto plain_entries(std::index_sequence<I...>) {
  return std::array<PyCFunction, sizeof...(I)>{&plain_guarded<I>...};
}
constexpr auto kKeywordEntries = keyword_entries(std::make_index_sequence<kSlots>());
constexpr auto kPlainEntries = plain_entries(std::make_index_sequence<kSlots>());

}  // namespace

PyMethodDef* guarded(PyMethodDef* def) {
  std::size_t slot = 0;
  while (slot < g_used && g_inner[slot] != def) ++slot;  // a module initialised again reuses its slots
  // Reached only when all 48 slots are in use and def is not already in one of them.
  if (slot == kSlots) {
    PyErr_Format(PyExc_RuntimeError, "internal error: no guard slot left for %s", def->ml_name);
    return nullptr;
  }
  if (slot == g_used) ++g_used;
  g_inner[slot] = def;
  g_outer[slot] = *def;
  // Definitions without METH_KEYWORDS, such as METH_NOARGS, METH_O and plain METH_VARARGS, all
  // share the two-argument entry.
  g_outer[slot].ml_meth = (def->ml_flags & METH_KEYWORDS)
                              ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kKeywordEntries[slot]))
                              : kPlainEntries[slot];
  return &g_outer[slot];
}

}  // namespace vistrel::py
