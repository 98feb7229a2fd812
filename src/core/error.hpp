// The library-wide error value of the algorithms library.
#pragma once

#include <array>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "zvf/basic_error.hpp"

namespace vistrel {

struct VistrelErrorVariants {
  // Declaration order matters only for debugging output.
  enum class Kind { Io, Nifti, Dimension, Parse, Fit, Other };
  static constexpr std::array<std::string_view, 6> prefixes = {
      "I/O error: ", "NIfTI error: ", "dimension mismatch: ", "parse error: ", "fit error: ", ""};
  static constexpr std::array<std::string_view, 6> names = {"Io", "Nifti", "Dimension", "Parse", "Fit", "Other"};
};

class VistrelError : public zvf::BasicError<VistrelError, VistrelErrorVariants> {
 public:
  // An operating-system I/O error, described as "{message} (os error {code})".
  static VistrelError io(std::error_code ec) { return {Kind::Io, zvf::os_error_text(ec)}; }
  // An error of the NIfTI header model, carried by its display text.
  static VistrelError nifti(std::string text) { return {Kind::Nifti, std::move(text)}; }
  static VistrelError dimension(std::string text) { return {Kind::Dimension, std::move(text)}; }
  static VistrelError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static VistrelError fit(std::string text) { return {Kind::Fit, std::move(text)}; }
  static VistrelError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // An error of either library as the message-only variant carrying its display text; callers
  // add what failed with `context`: VistrelError::other(e).context("ZVF validation failed").
  template <class S, class V>
  static VistrelError other(const zvf::BasicError<S, V>& cause) { return other(cause.display()); }

  // Io and Nifti report the wrapped error as their cause; the text variants have none.
  bool has_cause() const { return kind() == Kind::Io || kind() == Kind::Nifti; }

 private:
  VistrelError(Kind kind, std::string text) : BasicError(kind, std::move(text)) {}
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
