/*
 * Ties a parameter table to a call and to its printed signature. bind_call parses the call and
 * then runs each given row's converter on the argument struct. text_signature spells the rows in
 * def syntax. check_defaults compares each row's default text with a default-constructed struct
 * through the holds overloads, which read number literals from the text.
 */
#include "python/binder.hpp"

#include <charconv>
#include <cstdlib>

namespace vistrel::py {

bool bind_call(const char* func, std::span<const Param> params, PyObject* args, PyObject* kwargs, void* out) {
  // Binder tables are statically limited to kMaxParams rows, so the slots are enough.
  PyObject* given[kMaxParams];
  if (!parse(func, params, args, kwargs, given)) return false;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (given[i] && !params[i].convert(given[i], params[i].name, out)) return false;
  return true;
}

std::string text_signature(const char* func, std::span<const Param> params) {
  std::string s = std::string(func) + "(";
  bool keyword_only = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) s += ", ";
    // "*, " goes in once, before the first keyword-only parameter: "f(a, b=None, *, c=1.0)".
    if (params[i].keyword_only() && !keyword_only) {
      keyword_only = true;
      s += "*, ";
    }
    s += params[i].name;
    if (!params[i].required()) s += std::string("=") + params[i].default_text;
  }
  return s + ")";
}

bool check_defaults(const char* func, std::span<const Param> params, const void* defaults, std::string& mismatch) {
  for (const Param& p : params) {
    // "..." stands for a default the signature cannot spell.
    if (p.required() || std::string_view(p.default_text) == "...") continue;
    if (!p.holds_default(p.default_text, defaults)) {
      mismatch = std::string(func) + "(): the field of '" + p.name + "' does not hold its default " + p.default_text;
      return false;
    }
  }
  return true;
}

namespace {

// The number a default text spells, read as the interpreter reads the literal.
template <class T>
bool reads_as(std::string_view text, T field) {
  if constexpr (std::is_floating_point_v<T>) {
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole text must be consumed, and the comparison is made after narrowing to T, so "0.04"
    // matches a float field holding 0.04f.
    return end == s.c_str() + s.size() && !s.empty() && static_cast<T>(v) == field;
  } else {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars rejects leading whitespace and a leading '+', so such texts never match.
    return ec == std::errc() && end == text.data() + text.size() && v == field;
  }
}

}  // namespace

bool holds(std::string_view text, double field) { return reads_as(text, field); }
bool holds(std::string_view text, float field) { return reads_as(text, field); }
bool holds(std::string_view text, std::uint64_t field) { return reads_as(text, field); }
bool holds(std::string_view text, std::uint32_t field) { return reads_as(text, field); }
bool holds(std::string_view text, bool field) { return text == (field ? "True" : "False"); }
// A field holding abc matches the text "abc" with its double quotes.
bool holds(std::string_view text, const std::string& field) { return text == "\"" + field + "\""; }

}  // namespace vistrel::py
