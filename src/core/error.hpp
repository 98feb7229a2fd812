// The library-wide error value of the algorithms library.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vistrel {

class VistrelError {
 public:
  // Declaration order matters only for debugging output.
  enum class Kind { Io, Nifti, Dimension, Parse, Fit, Other };

  // An operating-system I/O error; `text` is its description (as std::error_code::message gives it
  // when built from a code).
  static VistrelError io(std::error_code ec);
  static VistrelError io_text(std::string text);
  // An error of the NIfTI header model, carried by its display text.
  static VistrelError nifti(std::string text);
  static VistrelError dimension(std::string text);
  static VistrelError parse(std::string text);
  static VistrelError fit(std::string text);
  static VistrelError other(std::string text);

  Kind kind() const { return kind_; }
  // The payload without the prefix.
  const std::string& message() const { return text_; }
  // What users see: "{prefix}{payload}".
  std::string display() const;
  // Variant name followed by the payload in parentheses, e.g. Dimension(abc).
  std::string debug() const;
  // Io and Nifti report the wrapped error as their cause; the text variants have none.
  bool has_cause() const { return kind_ == Kind::Io || kind_ == Kind::Nifti; }
  std::error_code io_code() const { return code_; }

 private:
  VistrelError(Kind k, std::string text, std::error_code ec = {}) : kind_(k), text_(std::move(text)), code_(ec) {}
  Kind kind_;
  std::string text_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, VistrelError>;

inline std::unexpected<VistrelError> fail(VistrelError e) { return std::unexpected(std::move(e)); }

// Thrown only by constructors, which have no error value to return, for a parameter that no
// computation can use (a SHORE scale that is not a positive number). The binding layer raises it
// as a ValueError with this message, like a returned VistrelError Other.
struct RefusedInput : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

}  // namespace vistrel
