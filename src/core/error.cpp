/*
 * Creates VistrelError values of each kind and renders them as text: display puts a label for the
 * kind in front of the message, and debug wraps it as Kind(text).
 */
#include "core/error.hpp"

#include <cstring>

namespace vistrel {

VistrelError VistrelError::io(std::error_code ec) {
  std::string text = ec.message();
  // Only the system and generic categories carry an operating-system code, so only they get the
  // numeric suffix; for example, generic code 2 appends " (os error 2)".
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  return VistrelError(Kind::Io, std::move(text), ec);
}
VistrelError VistrelError::io_text(std::string text) { return VistrelError(Kind::Io, std::move(text)); }
VistrelError VistrelError::nifti(std::string text) { return VistrelError(Kind::Nifti, std::move(text)); }
VistrelError VistrelError::dimension(std::string text) { return VistrelError(Kind::Dimension, std::move(text)); }
VistrelError VistrelError::parse(std::string text) { return VistrelError(Kind::Parse, std::move(text)); }
VistrelError VistrelError::fit(std::string text) { return VistrelError(Kind::Fit, std::move(text)); }
VistrelError VistrelError::other(std::string text) { return VistrelError(Kind::Other, std::move(text)); }

std::string VistrelError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Nifti: return "NIfTI error: " + text_;
    case Kind::Dimension: return "dimension mismatch: " + text_;
    case Kind::Parse: return "parse error: " + text_;
    case Kind::Fit: return "fit error: " + text_;
    case Kind::Other: return text_;
  }
  // The switch covers every Kind; this return is reached only for a value outside the enum.
  return text_;
}

std::string VistrelError::debug() const {
  static constexpr const char* kNames[] = {"Io", "Nifti", "Dimension", "Parse", "Fit", "Other"};
  // kNames follows the declaration order of Kind, so the enum's integer value indexes it directly.
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + text_ + ")";
}

}  // namespace vistrel
