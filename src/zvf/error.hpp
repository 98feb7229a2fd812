// The error value of the container library and the format writers.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "zvf/basic_error.hpp"

namespace vistrel::zvf {

// Both tables are indexed by Kind's numeric value, so their eight entries must stay in the order
// of the enumeration.
struct ZvfErrorVariants {
  enum class Kind { Io, Hdf5, Zip, Json, Format, UnsupportedDtype, InvalidArgument, FileNotFound };
  static constexpr std::array<std::string_view, 8> prefixes = {
      "I/O error: ",   "HDF5 error: ",        "ZIP error: ",          "JSON error: ",
      "format error: ", "unsupported dtype: ", "invalid argument: ", "file not found: "};
  static constexpr std::array<std::string_view, 8> names = {
      "Io", "Hdf5", "Zip", "Json", "Format", "UnsupportedDtype", "InvalidArgument", "FileNotFound"};
};

// Kind and text storage come from BasicError, which is given ZvfError itself and the variant
// tables as template arguments.
class ZvfError : public BasicError<ZvfError, ZvfErrorVariants> {
 public:
  // An operating-system I/O error, described as "{message} (os error {code})".
  static ZvfError io(std::error_code ec) { return {Kind::Io, os_error_text(ec)}; }
  // An I/O failure described by a library (zlib) rather than by an error code.
  static ZvfError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  static ZvfError hdf5(std::string text) { return {Kind::Hdf5, std::move(text)}; }
  static ZvfError zip(std::string text) { return {Kind::Zip, std::move(text)}; }
  static ZvfError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static ZvfError format(std::string text) { return {Kind::Format, std::move(text)}; }
  static ZvfError unsupported_dtype(std::string text) { return {Kind::UnsupportedDtype, std::move(text)}; }
  static ZvfError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static ZvfError file_not_found(std::string path) { return {Kind::FileNotFound, std::move(path)}; }

 private:
  // The constructor is private, so errors are built only through the named factories.
  ZvfError(Kind kind, std::string text) : BasicError(kind, std::move(text)) {}
};

// Every fallible call returns either its value or a ZvfError.
template <class T>
using ZvfResult = std::expected<T, ZvfError>;

// Wraps the error so that `return zvf_fail(...)` converts to ZvfResult<T> for any T, including
// void.
inline std::unexpected<ZvfError> zvf_fail(ZvfError e) { return std::unexpected(std::move(e)); }

}  // namespace vistrel::zvf
