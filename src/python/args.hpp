// Argument extraction: one declarative signature table per function, one parser whose TypeErrors
// equal the interpreter's own for a `def` with the same signature, and the value conversions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "python/pyheaders.hpp"

namespace vistrel::py {

struct Param {
  const char* name;
  bool keyword_only;
  bool required;
};

// Positional-or-keyword parameters come first, keyword-only ones after them, as in a `def`.
constexpr Param pos(const char* name) { return {name, false, true}; }
constexpr Param pos_opt(const char* name) { return {name, false, false}; }
constexpr Param kw(const char* name) { return {name, true, false}; }
constexpr Param kw_req(const char* name) { return {name, true, true}; }

struct Signature {
  const char* func;
  std::span<const Param> params;
};

// Fills out[i] with the borrowed object bound to parameter i, or nullptr when it was not given.
// `out` has one slot per parameter. Returns false with a TypeError set.
bool parse(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions. Each returns false with a Python exception set; the TypeErrors carry the prefix
// "argument '{name}': ".
bool to_float(PyObject* o, const char* name, double& out);
bool to_count(PyObject* o, const char* name, std::uint64_t& out);
// A count that must fit in 32 bits (orders); larger values raise OverflowError.
bool to_count32(PyObject* o, const char* name, std::uint32_t& out);
bool to_flag(PyObject* o, const char* name, bool& out);
bool to_text(PyObject* o, const char* name, std::string& out);
// None (or absent) -> nullopt, else a count.
bool to_threads(PyObject* o, std::optional<std::uint64_t>& out);
// Absent or None -> nullopt, else a float.
bool to_opt_float(PyObject* o, const char* name, std::optional<double>& out);

// A str, bytes or os.PathLike object as a file-system path (str encoded with the file-system
// encoding); an embedded null byte raises ValueError.
bool to_path(PyObject* o, const char* name, std::filesystem::path& out);
// Absent or None -> nullopt, else a str.
bool to_opt_text(PyObject* o, const char* name, std::optional<std::string>& out);

// True when an optional argument was given and is not None.
inline bool given(PyObject* o) { return o != nullptr && o != Py_None; }

}  // namespace vistrel::py
