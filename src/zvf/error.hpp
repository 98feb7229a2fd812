// The error value of the container library and the format writers.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace vistrel::zvf {

class ZvfError {
 public:
  enum class Kind { Io, Hdf5, Zip, Json, Format, UnsupportedDtype, InvalidArgument, FileNotFound };

  // An operating-system I/O error, described as "{message} (os error {code})".
  static ZvfError io(std::error_code ec);
  static ZvfError io_text(std::string text);
  static ZvfError hdf5(std::string text);
  static ZvfError zip(std::string text);
  static ZvfError json(std::string text);
  static ZvfError format(std::string text);
  static ZvfError unsupported_dtype(std::string text);
  static ZvfError invalid_argument(std::string text);
  static ZvfError file_not_found(std::string path);

  Kind kind() const { return kind_; }
  // The carried detail without the variant's prefix.
  const std::string& message() const { return text_; }
  // What users see, e.g. "format error: {detail}".
  std::string display() const;
  std::error_code io_code() const { return code_; }

 private:
  ZvfError(Kind k, std::string text, std::error_code ec = {}) : kind_(k), text_(std::move(text)), code_(ec) {}
  Kind kind_;
  std::string text_;
  std::error_code code_;
};

template <class T>
using ZvfResult = std::expected<T, ZvfError>;

inline std::unexpected<ZvfError> zvf_fail(ZvfError e) { return std::unexpected(std::move(e)); }

}  // namespace vistrel::zvf
