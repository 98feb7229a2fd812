/*
 * Binds a call's positional tuple and keyword dict to a parameter table, then converts the bound
 * objects into C++ values. parse places positionals first, then keywords by name, then checks for
 * too many positionals, then for missing required parameters. Each failure sets a TypeError worded
 * as the interpreter's own, and parse stores nullptr for omitted parameters, leaving defaults to
 * the caller. Each from_py overload returns false with a Python exception set, and
 * prefix_type_error rewrites a pending TypeError so its message names the argument.
 */
#include "python/args.hpp"

#include "python/ref.hpp"

#include <cstdint>

#include <string>
#include <vector>

namespace vistrel::py {
namespace {

std::string quoted_names(const std::vector<std::string>& names) {
  // The interpreter's natural-language list: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  const std::size_t n = names.size();
  // Callers pass at least one name. For three names the loop below adds only 'a', and the return
  // appends ", 'b', and 'c'".
  if (n == 1) return q(names[0]);
  if (n == 2) return q(names[0]) + " and " + q(names[1]);
  std::string out;
  for (std::size_t i = 0; i + 2 < n; ++i) out += (i ? ", " : "") + q(names[i]);
  return out + ", " + q(names[n - 2]) + ", and " + q(names[n - 1]);
}

void missing(const char* func, const std::vector<std::string>& names, bool positional) {
  // For example missing("f", {"x", "y"}, true) gives "f() missing 2 required positional arguments:
  // 'x' and 'y'".
  PyErr_Format(PyExc_TypeError, "%s() missing %d required %s argument%s: %s", func, static_cast<int>(names.size()),
               positional ? "positional" : "keyword-only", names.size() == 1 ? "" : "s", quoted_names(names).c_str());
}

void prefix_type_error(const char* name) {
  // Other exceptions, such as the OverflowError of a negative count, pass through with their own
  // wording.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  // Fetch hands over the three references and clears the error indicator; the Refs below release
  // them once the new TypeError is set.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  const Ref owned_type(type), owned_value(value), owned_tb(tb);
  const Ref text(value ? PyObject_Str(value) : nullptr);
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (msg) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, msg);
  } else {
    // str() of the old value failed and set its own error, which is dropped for a generic message.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': invalid value", name);
  }
}

}  // namespace

bool parse(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t np = params.size();
  std::size_t n_pos = 0;
  while (n_pos < np && !params[n_pos].keyword_only()) ++n_pos;
  for (std::size_t i = 0; i < np; ++i) out[i] = nullptr;

  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  const std::size_t given_pos = static_cast<std::size_t>(nargs);
  // Positionals beyond n_pos are not stored; the count check further down reports them, after the
  // keywords are processed.
  for (std::size_t i = 0; i < given_pos && i < n_pos; ++i) out[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs) {
    Py_ssize_t it = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", func);
        return false;
      }
      const char* k = PyUnicode_AsUTF8(key);
      if (!k) return false;
      std::size_t idx = np;
      for (std::size_t i = 0; i < np; ++i)
        if (std::string_view(params[i].name) == k) {
          idx = i;
          break;
        }
      if (idx == np) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func, k);
        return false;
      }
      // The slot is already filled by a positional argument, since a dict cannot repeat a key.
      if (out[idx]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, k);
        return false;
      }
      // A borrowed reference, valid while kwargs is.
      out[idx] = value;
    }
  }

  std::size_t defcount = 0;
  for (std::size_t i = 0; i < n_pos; ++i)
    if (!params[i].required()) ++defcount;

  if (given_pos > n_pos) {
    std::size_t kwonly_given = 0;
    for (std::size_t i = n_pos; i < np; ++i)
      if (out[i]) ++kwonly_given;
    std::string takes;
    bool plural;
    if (defcount) {
      // With 3 positional parameters, 1 of them defaulted, and 4 given: "f() takes from 2 to 3
      // positional arguments but 4 were given".
      takes = "from " + std::to_string(n_pos - defcount) + " to " + std::to_string(n_pos);
      plural = true;
    } else {
      takes = std::to_string(n_pos);
      plural = n_pos != 1;
    }
    std::string kwonly;
    // With keyword-only arguments also given: "but 3 positional arguments (and 1 keyword-only
    // argument) were given".
    if (kwonly_given)
      kwonly = std::string(" positional argument") + (given_pos != 1 ? "s" : "") + " (and " +
               std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zu%s %s given", func, takes.c_str(),
                 plural ? "s" : "", given_pos, kwonly.c_str(), given_pos == 1 && !kwonly_given ? "was" : "were");
    return false;
  }

  // Missing positionals are reported before missing keyword-only ones; names is still empty at the
  // second scan, because the first one returns when it is not.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n_pos; ++i)
    if (params[i].required() && !out[i]) names.emplace_back(params[i].name);
  if (!names.empty()) {
    missing(func, names, true);
    return false;
  }
  for (std::size_t i = n_pos; i < np; ++i)
    if (params[i].required() && !out[i]) names.emplace_back(params[i].name);
  if (!names.empty()) {
    missing(func, names, false);
    return false;
  }
  return true;
}

bool from_py(PyObject* o, const char* name, double& out) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 is also a valid result, so only a pending error marks a failure.
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool from_py(PyObject* o, const char* name, float& out) {
  double v;
  if (!from_py(o, name, v)) return false;
  // The narrowing can round the value or, beyond the float range, give infinity.
  out = static_cast<float>(v);
  return true;
}

bool from_py(PyObject* o, const char* name, std::uint64_t& out) {
  // Accepts int and objects with __index__; a float raises TypeError here.
  Ref idx(PyNumber_Index(o));
  if (!idx) {
    prefix_type_error(name);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool from_py(PyObject* o, const char* name, std::uint32_t& out) {
  std::uint64_t v;
  if (!from_py(o, name, v)) return false;
  // 2^32 passes the 64-bit conversion and is rejected here with an OverflowError.
  if (v > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %llu does not fit in an unsigned 32-bit integer", name,
                 static_cast<unsigned long long>(v));
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool from_py(PyObject* o, const char* name, bool& out) {
  // Only the bool singletons and NumPy bool scalars are accepted; an int such as 1 raises
  // TypeError.
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  if (PyArray_IsScalar(o, Bool)) {
    out = PyArrayScalar_VAL(o, Bool) != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'bool'", name, Py_TYPE(o)->tp_name);
  return false;
}

bool from_py(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'str'", name, Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t n;
  // The returned length keeps any embedded null characters in out.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    prefix_type_error(name);
    return false;
  }
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool from_py(PyObject* o, const char* name, std::filesystem::path& out) {
  Ref p(PyOS_FSPath(o));  // str, bytes or os.PathLike; TypeError otherwise
  if (!p) {
    prefix_type_error(name);
    return false;
  }
  // A bytes result is used as it is; a str is first encoded with the file-system encoding.
  const Ref bytes = PyUnicode_Check(p.get()) ? Ref(PyUnicode_EncodeFSDefault(p.get())) : std::move(p);
  if (!bytes) return false;
  const std::string s(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  if (s.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", name);
    return false;
  }
  out = std::filesystem::path(s);
  return true;
}

bool from_py(PyObject* o, const char* name, std::vector<std::uint64_t>& out) {
  // str and bytes are sequences too, but they are rejected here.
  if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'sequence'", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  const std::string expected = std::string("argument '") + name + "': expected a sequence";
  const Ref seq(PySequence_Fast(o, expected.c_str()));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // When an element fails, out keeps the elements converted before it.
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::uint64_t v = 0;
    if (!from_py(PySequence_Fast_GET_ITEM(seq.get(), i), name, v)) return false;
    out.push_back(v);
  }
  return true;
}

bool from_py(PyObject* o, const char* name, DictArg& out) {
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'dict'", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  // No reference is taken, so the dict is only usable for the duration of the call.
  out.dict = o;
  return true;
}

}  // namespace vistrel::py
