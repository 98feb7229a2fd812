/*
 * Turns doubles, floats, 128-bit counts, shapes, strings and durations into message text. The two
 * float printers share one helper that asks std::to_chars for the shortest fixed-form digits that
 * read back to the same value. The exponent and fixed-decimal printers format with fmt after
 * handling NaN and infinities themselves. The remaining functions build their strings by hand, and
 * nothing is shared between calls.
 */
#include "zvf/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace vistrel::zvf {
namespace {

template <class F>
std::string shortest_fixed(F v) {
  // Tested before to_chars so that every NaN, whatever its sign bit, prints as "NaN".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  // With no precision argument, to_chars gives the shortest round-tripping digits, and fixed
  // format never switches to an exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return "NaN";  // cannot happen: 512 covers every finite double
  return std::string(buf, r.ptr);
}

}  // namespace

std::string fmt_float(double v) { return shortest_fixed(v); }

std::string fmt_float32(float v) { return shortest_fixed(v); }

std::string fmt_float_list(std::span<const double> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    std::string s = fmt_float(v[i]);
    // Only finite whole numbers gain ".0": 1000.0 prints "1000", which becomes "1000.0", while
    // "NaN" and "inf" stay bare.
    if (std::isfinite(v[i]) && s.find('.') == std::string::npos) s += ".0";
    out += s;
  }
  out += "]";
  return out;
}

std::string fmt_uint128(unsigned __int128 v) {
  std::string s;
  // A do-while, so 0 still yields "0". Digits are prepended lowest first: 305 gives "5", then
  // "05", then "305".
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

std::string fmt_shape(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

std::string fmt_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string fmt_exp(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const std::string s = fmt::format("{:.{}e}", v, decimals);  // e.g. "1.234e-05"
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  std::string_view ex = std::string_view(s).substr(e + 1);
  bool neg = false;
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
    neg = ex[0] == '-';
    ex.remove_prefix(1);
  }
  while (ex.size() > 1 && ex[0] == '0') ex.remove_prefix(1);
  return mant + "e" + (neg ? "-" : "") + std::string(ex);
}

std::string fmt_fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string fmt_hms(std::uint64_t seconds) {
  // Hours are not taken modulo 24, so 360000 gives "100:00:00".
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace vistrel::zvf
