// Argument extraction: one declarative signature table per function, one parser whose TypeErrors
// equal the interpreter's own for a `def` with the same signature, and the value conversions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/pyheaders.hpp"

namespace vistrel::py {

enum class Kind { positional, keyword_only };

// One parameter of a module function, as python/binder.hpp builds it from the field it fills.
struct Param {
  const char* name;
  Kind kind;
  const char* default_text;  // the default as the text signature prints it; nullptr when required
  // Converts a given value into the parameter's field of the argument struct `args`; false with an
  // exception set.
  bool (*convert)(PyObject* value, const char* name, void* args);
  // Whether the field of a default-constructed argument struct holds what `default_text` says;
  // nullptr where the signature cannot say it ("...").
  bool (*holds_default)(const char* text, const void* args);

  bool required() const { return default_text == nullptr; }
  bool keyword_only() const { return kind == Kind::keyword_only; }
};

// Positional-or-keyword parameters come first, keyword-only ones after them, as in a `def`.
// Fills out[i] with the borrowed object bound to parameter i, or nullptr when it was not given.
// `out` has one slot per parameter. Returns false with a TypeError set, worded as the interpreter
// words it for a `def` with the same signature.
bool parse(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions, one per field type. Each returns false with a Python exception set; the TypeErrors
// carry the prefix "argument '{name}': ".
bool from_py(PyObject* o, const char* name, double& out);       // PyFloat_AsDouble
bool from_py(PyObject* o, const char* name, float& out);        // the same, narrowed to 32 bits
bool from_py(PyObject* o, const char* name, std::uint64_t& out);  // a count: int-like, OverflowError when negative
bool from_py(PyObject* o, const char* name, std::uint32_t& out);  // an order: larger than 32 bits raises OverflowError
bool from_py(PyObject* o, const char* name, bool& out);         // bool or numpy.bool_
bool from_py(PyObject* o, const char* name, std::string& out);  // str
// A str, bytes or os.PathLike object as a file-system path (str encoded with the file-system
// encoding); an embedded null byte raises ValueError.
bool from_py(PyObject* o, const char* name, std::filesystem::path& out);
// A sequence (not str or bytes) of counts.
bool from_py(PyObject* o, const char* name, std::vector<std::uint64_t>& out);

// A dict argument, borrowed for the call.
struct DictArg {
  PyObject* dict = nullptr;
};
bool from_py(PyObject* o, const char* name, DictArg& out);

}  // namespace vistrel::py
