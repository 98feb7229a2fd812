/*
 * Out-of-line factories and display text for ZvfError, with each factory tagging its message with
 * one Kind.
 */
#include "zvf/error.hpp"

namespace vistrel::zvf {

ZvfError ZvfError::io(std::error_code ec) {
  std::string text = ec.message();
  // Only codes from the system or generic category get the numeric suffix; codes from other
  // categories keep their message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  // The error code itself is kept alongside the text.
  return ZvfError(Kind::Io, std::move(text), ec);
}
ZvfError ZvfError::io_text(std::string text) { return ZvfError(Kind::Io, std::move(text)); }
ZvfError ZvfError::hdf5(std::string text) { return ZvfError(Kind::Hdf5, std::move(text)); }
ZvfError ZvfError::zip(std::string text) { return ZvfError(Kind::Zip, std::move(text)); }
ZvfError ZvfError::json(std::string text) { return ZvfError(Kind::Json, std::move(text)); }
ZvfError ZvfError::format(std::string text) { return ZvfError(Kind::Format, std::move(text)); }
ZvfError ZvfError::unsupported_dtype(std::string text) { return ZvfError(Kind::UnsupportedDtype, std::move(text)); }
ZvfError ZvfError::invalid_argument(std::string text) { return ZvfError(Kind::InvalidArgument, std::move(text)); }
// The path alone is the text; display adds the file-not-found prefix.
ZvfError ZvfError::file_not_found(std::string path) { return ZvfError(Kind::FileNotFound, std::move(path)); }

// Prefixes the text with the label for its kind; the final return runs only for a value outside
// the listed kinds.
std::string ZvfError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Hdf5: return "HDF5 error: " + text_;
    case Kind::Zip: return "ZIP error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
    case Kind::Format: return "format error: " + text_;
    case Kind::UnsupportedDtype: return "unsupported dtype: " + text_;
    case Kind::InvalidArgument: return "invalid argument: " + text_;
    case Kind::FileNotFound: return "file not found: " + text_;
  }
  return text_;
}

}  // namespace vistrel::zvf
