// The name-bound binder. Each module function declares its parameters once, as rows of a table: the
// name, the kind (positional or keyword-only), the default as the text signature prints it, and the
// field of the function's argument struct that the value fills. From the rows come the argument
// parsing (python/args.hpp, whose TypeErrors are the interpreter's own), the conversions in
// parameter order, and the text signature, checked at import against the default-constructed
// fields. No code reads arguments by position.
//
//   struct B0MaskArgs {
//     Array<float, 4> data;
//     Array<double, 1> bvals;
//     double b0_threshold = kDefaultB0Threshold;
//   };
//   constexpr auto kB0Mask = binder<B0MaskArgs>("b0_mask", pos<&B0MaskArgs::data>("data"),
//       pos<&B0MaskArgs::bvals>("bvals"), kw<&B0MaskArgs::b0_threshold>("b0_threshold", "50.0"));
//   PyObject* b0_mask(B0MaskArgs& a);                  // the wrapper, given the converted arguments
//   const Function kB0MaskFunction = function<kB0Mask, b0_mask>("The fallback brain mask ...");
//
// An omitted argument leaves its field at the default; None fills a std::optional field with nullopt.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/args.hpp"
#include "python/ndarray.hpp"

namespace vistrel::py {

// A NumPy input of exactly element type T and N dimensions, viewed in place (any strides).
template <class T, int N>
struct Array : NdView<T> {};

template <class T, int N>
bool from_py(PyObject* o, const char* name, Array<T, N>& out) {
  return to_array(o, name, N, static_cast<NdView<T>&>(out));
}

// The view of an optional input, or nullptr without one.
template <class T, int N>
const NdView<T>* view_or_null(const std::optional<Array<T, N>>& a) {
  return a ? &*a : nullptr;
}

// How a field of type T is filled; specialised next to the conversions of other types
// (python/response_py.hpp, and the wrappers' own argument types).
template <class T>
struct FromPy {
  static bool convert(PyObject* o, const char* name, T& out) { return from_py(o, name, out); }
};
template <class T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* o, const char* name, std::optional<T>& out) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!FromPy<T>::convert(o, name, value)) return false;
    out = std::move(value);
    return true;
  }
};

// Whether `field` holds the default `text` as the signature prints it: the number the text reads
// as (a float field narrowed to 32 bits), True / False, a quoted text, None for an empty optional.
bool holds(std::string_view text, double field);
bool holds(std::string_view text, float field);
bool holds(std::string_view text, std::uint64_t field);
bool holds(std::string_view text, std::uint32_t field);
bool holds(std::string_view text, bool field);
bool holds(std::string_view text, const std::string& field);
template <class T>
bool holds(std::string_view text, const std::optional<T>& field) {
  if (!field) return text == "None";
  if constexpr (requires { holds(text, *field); })
    return text != "None" && holds(text, *field);
  else
    return false;
}

// The class a member pointer belongs to.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using type = C;
};

// One row, typed by the argument struct it fills.
template <class A>
struct Row {
  Param param;
};

// The row of the field reached through the member pointers First, Rest... (a field of a member
// struct: `kw<&Args::options, &DtiOptions::max_iter>`).
template <auto First, auto... Rest>
constexpr Row<typename MemberOf<decltype(First)>::type> field_row(const char* name, Kind kind,
                                                                const char* default_text) {
  using A = typename MemberOf<decltype(First)>::type;
  auto convert = [](PyObject* o, const char* n, void* args) {
    auto& field = ((static_cast<A*>(args)->*First) .* ... .* Rest);
    return FromPy<std::remove_cvref_t<decltype(field)>>::convert(o, n, field);
  };
  auto holds_default = [](const char* text, const void* args) {
    const auto& field = ((static_cast<const A*>(args)->*First) .* ... .* Rest);
    if constexpr (requires { holds(std::string_view(text), field); })
      return holds(std::string_view(text), field);
    else
      return false;  // a type whose default no signature text can state
  };
  return {Param{name, kind, default_text, +convert, +holds_default}};
}

// A positional-or-keyword parameter; required when it has no default.
template <auto... Field>
constexpr auto pos(const char* name, const char* default_text = nullptr) {
  return field_row<Field...>(name, Kind::positional, default_text);
}
// A keyword-only parameter; required when it has no default.
template <auto... Field>
constexpr auto kw(const char* name, const char* default_text = nullptr) {
  return field_row<Field...>(name, Kind::keyword_only, default_text);
}

inline constexpr std::size_t kMaxParams = 32;

template <class A, std::size_t N>
struct Binder {
  using Args = A;
  const char* func;
  std::array<Param, N> params;
};

// The rows of a group of parameters that several functions share (python/inputs.hpp).
template <class A, std::size_t K>
using Rows = std::array<Row<A>, K>;

template <class A>
constexpr std::size_t row_count(const Row<A>&) {
  return 1;
}
template <class A, std::size_t K>
constexpr std::size_t row_count(const Rows<A, K>&) {
  return K;
}

template <class A, std::size_t N>
constexpr void append(std::array<Param, N>& params, std::size_t& i, const Row<A>& row) {
  params[i++] = row.param;
}
template <class A, std::size_t N, std::size_t K>
constexpr void append(std::array<Param, N>& params, std::size_t& i, const Rows<A, K>& rows) {
  for (const Row<A>& row : rows) params[i++] = row.param;
}

// The binder of the function `func` from its rows, single or grouped, in signature order.
template <class A, class... R>
constexpr auto binder(const char* func, const R&... rows) {
  constexpr std::size_t n = (row_count(R{}) + ...);
  static_assert(n <= kMaxParams);
  Binder<A, n> b{func, {}};
  std::size_t i = 0;
  (append(b.params, i, rows), ...);
  return b;
}

// Parses a call and converts each given argument, in parameter order, into its field of *out.
// Returns false with the exception set.
bool bind_call(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs, void* out);
// "name(a, b=None, *, c=1.0)": the text signature of the rows.
std::string text_signature(const char* func, std::span<const Param> params);
// Checks the rows' default texts against the fields of `defaults`; on a mismatch, says which.
bool check_defaults(const char* func, std::span<const Param> params, const void* defaults, std::string& mismatch);

// One row of the module's function table (python/functions.hpp).
struct Function {
  const char* name;
  PyCFunctionWithKeywords with_keywords;  // METH_VARARGS | METH_KEYWORDS; nullptr for no_args
  PyCFunction no_args;                    // METH_NOARGS
  std::span<const Param> params;
  const char* doc;  // the text after the signature line
  bool (*defaults_hold)(std::string& mismatch);
};

template <const auto& B, auto Impl>
PyObject* keywords_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  typename std::remove_cvref_t<decltype(B)>::Args a{};
  if (!bind_call(B.func, B.params, args, kwargs, &a)) return nullptr;
  return Impl(a);
}

template <const auto& B>
bool defaults_hold(std::string& mismatch) {
  const typename std::remove_cvref_t<decltype(B)>::Args defaults{};
  return check_defaults(B.func, B.params, &defaults, mismatch);
}

inline bool no_defaults(std::string&) { return true; }

// A function taking the parameters of binder B, implemented by Impl(Args&) -> new reference or nullptr.
template <const auto& B, auto Impl>
constexpr Function function(const char* doc) {
  return {B.func, &keywords_entry<B, Impl>, nullptr, B.params, doc, &defaults_hold<B>};
}
// A function without parameters.
constexpr Function function(const char* name, PyCFunction impl, const char* doc) {
  return {name, nullptr, impl, {}, doc, &no_defaults};
}

}  // namespace vistrel::py
