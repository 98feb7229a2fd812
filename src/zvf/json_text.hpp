// The JSON text form of container headers: two-space pretty printing with one array element per
// line, `": "` after keys, "{}"/"[]" for empty containers, shortest round-trip numbers and `null`
// for non-finite ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zvf/error.hpp"

namespace vistrel::zvf {

// Shortest text that reads back to the same double: "1.0", "0.1", "1e-7", "1.5e16"; "null" when
// not finite.
std::string json_number_f64(double v);
// The same for a 32-bit float ("0.1" for 0.1f).
std::string json_number_f32(float v);

class JsonPrettyWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts the next member of the current object.
  ZvfResult<void> key(std::string_view k);
  void number_f64(double v) { scalar(json_number_f64(v)); }
  void number_f32(float v) { scalar(json_number_f32(v)); }
  void number_u64(std::uint64_t v) { scalar(std::to_string(v)); }
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  ZvfResult<void> string(std::string_view s);
  // Any JSON value (floats as 64-bit numbers).
  ZvfResult<void> value(const nlohmann::json& v);
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void scalar(std::string_view text);
  void newline_indent();
  struct Level {
    bool object;
    std::size_t count;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace vistrel::zvf
