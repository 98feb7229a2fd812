/*
 * Formats numbers and JSON values as pretty-printed JSON text. shortest() takes the shortest
 * round-trip digits that to_chars writes in scientific form, then lays them out as a plain decimal
 * or in exponent form. JsonPrettyWriter appends to out_ and keeps a stack of open containers, each
 * with a count of the members written so far. before_value() uses that stack and the after_key_
 * flag to place commas and newlines. Every begin_ call needs a matching end_ call, and inside an
 * object each value must follow a key() call.
 */
#include "zvf/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vistrel::zvf {
namespace {

// Lays out the shortest digits the way serde_json/ryu does: plain decimals for moderate
// magnitudes (always with a fractional part), exponent form otherwise.
template <class F>
std::string shortest(F v, int max_int_digits, int min_neg_exp) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v; for example
  // 1500.0 becomes "1.5e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr);
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits += c;
  // atoi accepts the signed exponent after 'e', so "+03" gives 3 and "-07" gives -7.
  const int exp10 = std::atoi(std::string(s.substr(epos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;        // v = 0.digits * 10^kk
  const int k = kk - length;       // v = digits * 10^k
  // Zero returns "0.0", or "-0.0" for negative zero, because the sign was already copied into out.
  if (digits == "0") return out + "0.0";
  // Integer case: 1500 has digits "15", exp10 3, kk 4 and k 2, giving "15" + "00" + ".0" =
  // "1500.0".
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_neg_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string json_number_f64(double v) { return shortest(v, 16, -5); }
std::string json_number_f32(float v) { return shortest(v, 13, -6); }

// Indents two spaces per open container. The end_ methods pop the stack before calling this, so a
// closing bracket sits one level out from its members.
void JsonPrettyWriter::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonPrettyWriter::before_value() {
  // A value that follows a key stays on the key's line, and it is not counted again because key()
  // already counted the member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  // The post-increment counts this element, so a comma goes only before the second and later
  // elements.
  if (stack_.back().count++ > 0) out_ += ',';
  newline_indent();
}

void JsonPrettyWriter::scalar(std::string_view text) {
  before_value();
  out_ += text;
}

void JsonPrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
}

void JsonPrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JsonPrettyWriter::end_object() {
  // A container with no members closes on the same line and prints as "{}" or "[]".
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline_indent();
  out_ += '}';
}

void JsonPrettyWriter::end_array() {
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline_indent();
  out_ += ']';
}

ZvfResult<void> JsonPrettyWriter::key(std::string_view k) {
  before_value();
  auto r = string(k);
  if (!r) return r;
  // The member's value follows on the same line.
  out_ += ": ";
  after_key_ = true;
  return {};
}

ZvfResult<void> JsonPrettyWriter::string(std::string_view s) {
  std::string text;
  try {
    text = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return zvf_fail(ZvfError::json(e.what()));
  }
  // A string inside an object with no pending key is a key. key() has already run before_value(),
  // so calling scalar() here would add a second comma and newline.
  if (after_key_ || stack_.empty() || !stack_.back().object) {
    scalar(text);
  } else {
    out_ += text;  // a key: the separator was written by key()
  }
  return {};
}

// Recurses through arrays and objects, visiting object members in items() order. On the first
// failing string it returns at once and leaves the open containers unclosed in out_.
ZvfResult<void> JsonPrettyWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: scalar("null"); return {};
    case T::boolean: boolean(v.get<bool>()); return {};
    case T::number_integer: scalar(std::to_string(v.get<std::int64_t>())); return {};
    case T::number_unsigned: number_u64(v.get<std::uint64_t>()); return {};
    case T::number_float: number_f64(v.get<double>()); return {};
    case T::string: return string(v.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& e : v) {
        auto r = value(e);
        if (!r) return r;
      }
      end_array();
      return {};
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        auto r = key(k);
        if (!r) return r;
        r = value(e);
        if (!r) return r;
      }
      end_object();
      return {};
    // Reached for any other nlohmann type, such as binary or discarded values.
    default: return zvf_fail(ZvfError::json("value of type " + std::string(v.type_name()) + " has no JSON text form"));
  }
}

}  // namespace vistrel::zvf
