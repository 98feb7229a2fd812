// The one place where C++ exceptions become Python exceptions: every module function is entered
// through a guard (installed by add_function), and `run` hands the exceptions of its jobs here too.
#pragma once

#include <exception>
#include <string_view>

#include "python/pyheaders.hpp"

namespace vistrel::py {

// Sets `type` with `message`, whole (embedded NULs kept, invalid UTF-8 replaced).
void set_error(PyObject* type, std::string_view message);

// Sets the Python exception for a C++ exception: MemoryError for failed allocations (naming what
// could not be allocated where that is known), KeyboardInterrupt for a cancelled job, ValueError for
// RefusedInput (core/error.hpp), and
// RuntimeError "internal error: {what}" for everything else.
void set_error_from(std::exception_ptr e);

// A method definition equal to `def` whose function runs `def`'s inside the guard; the returned
// definition lives as long as the process. Handles the calling conventions of this module
// (METH_VARARGS with or without METH_KEYWORDS, METH_NOARGS, METH_O). Returns nullptr with a Python
// exception set when the guard table is full.
PyMethodDef* guarded(PyMethodDef* def);

}  // namespace vistrel::py
