// Running native work with the interpreter lock released, on the default pool or a per-call pool.
#pragma once

#include <climits>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

#include "python/pyheaders.hpp"

namespace vistrel::py {

// Runs job() (which must touch no Python object) with the interpreter lock released: on the calling
// thread when n_threads is nullopt (parallel loops use the process-wide default pool), otherwise
// inside a new pool of max(n_threads, 1) workers that is shut down when the job ends. The lock is
// re-acquired on every path. Returns false with a Python exception set when the pool could not be
// built or the job raised an internal fault.
template <class Job>
bool run(std::optional<std::uint64_t> n_threads, Job&& job) {
  enum class Fault { none, memory, pool, internal } fault = Fault::none;
  std::string text;
  PyThreadState* state = PyEval_SaveThread();
  try {
    if (!n_threads) {
      job();
    } else {
      const std::uint64_t n = *n_threads < 1 ? 1 : *n_threads;
      std::optional<tbb::task_arena> arena;
      try {
        arena.emplace(static_cast<int>(n > INT_MAX ? INT_MAX : n));
        arena->initialize();
      } catch (const std::exception& e) {
        fault = Fault::pool;
        text = e.what();
      }
      if (fault == Fault::none) arena->execute([&] { job(); });
      if (arena) arena->terminate();
    }
  } catch (const std::bad_alloc&) {
    fault = Fault::memory;
  } catch (const std::exception& e) {
    fault = Fault::internal;
    text = e.what();
  } catch (...) {
    fault = Fault::internal;
    text = "unknown exception";
  }
  PyEval_RestoreThread(state);
  switch (fault) {
    case Fault::none: return true;
    case Fault::memory: PyErr_NoMemory(); return false;
    case Fault::pool: PyErr_SetString(PyExc_ValueError, text.c_str()); return false;
    case Fault::internal: PyErr_Format(PyExc_RuntimeError, "internal error: %s", text.c_str()); return false;
  }
  return false;
}

}  // namespace vistrel::py
