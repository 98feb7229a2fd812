/*
 * Builds MATLAB level-4 matrix records in memory and streams them into one gzip file.
 * sloped_record quantises floats to bytes and attaches the step and the minimum as two 1x1 float
 * child records. write_owned_record emits a record and then its children, depth first, through a
 * ByteSink callback. write_mat4_gz supplies a sink that forwards bytes to a gzip stream in slices,
 * and it turns stream failures into ZvfError.
 */
#include "zvf/formats/mat4.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace vistrel::zvf {

// Header words and element data are copied as raw memory, so the file is little-endian only when
// the host is.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr float kMinSlope = 1e-12f;

// The current errno as an I/O error, or the text when errno says nothing.
ZvfError errno_error(const char* fallback) {
  const int e = errno;
  if (e != 0) return ZvfError::io(std::error_code(e, std::system_category()));
  return ZvfError::io_text(fallback);
}

// The error of a gzip stream operation that failed.
ZvfError gz_error(gzFile f, const char* what) {
  int code = Z_OK;
  const char* text = gzerror(f, &code);
  // Z_ERRNO defers to errno, or to the caller's text when errno is 0.
  if (code == Z_ERRNO) return errno_error(what);
  return ZvfError::io_text(text && *text ? text : "zlib error").context(what);
}

}  // namespace

OwnedMatRecord sloped_record(const std::string& name, std::span<const float> values, std::uint32_t rows,
                             std::uint32_t cols) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (float v : values) {
    // Comparisons with NaN are false, so NaNs never move lo or hi. With no other values, lo stays
    // +inf, above hi = -inf.
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (lo > hi) lo = hi = 0.0f;  // empty, or NaN only
  // Dividing by 255.99 rather than 255 maps the largest value to 255.99, which truncates to 255.
  // Example: lo 1, hi 3.5599 gives slope 0.01; the value 2.0 gives q 100, stored as byte 100, and
  // lo + 100 * slope = 2.0.
  float slope = (hi - lo) / 255.99f;
  // The negated test also replaces a NaN slope (inf - inf). A constant input has range 0, gets
  // 1e-12, and every value becomes byte 0.
  if (!(slope > kMinSlope)) slope = kMinSlope;
  const float inv = 1.0f / slope;
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float q = (values[i] - lo) * inv;
    // The cast truncates toward zero. Clamping keeps rounding just outside [0, 255] from leaving
    // the byte range.
    bytes[i] = std::isnan(q) ? 0 : static_cast<std::uint8_t>(std::clamp(q, 0.0f, 255.0f));
  }
  OwnedMatRecord r = typed_record<std::uint8_t>(name, bytes, rows, cols);
  // The children copy slope and lo from these locals. They are written right after the byte
  // record, .slope first.
  r.children.push_back(float_record(name + ".slope", std::span<const float>(&slope, 1), 1, 1));
  r.children.push_back(float_record(name + ".inter", std::span<const float>(&lo, 1), 1, 1));
  return r;
}

bool write_owned_record(const OwnedMatRecord& record, const ByteSink& sink) {
  // The five level-4 header words are: type, rows, columns, imaginary flag 0, and the name length
  // counting the NUL that c_str supplies and that is written next.
  const std::uint32_t head[5] = {static_cast<std::uint32_t>(record.type), record.rows, record.cols, 0,
                                 static_cast<std::uint32_t>(record.name.size() + 1)};
  const auto* name = reinterpret_cast<const std::uint8_t*>(record.name.c_str());
  if (!sink({reinterpret_cast<const std::uint8_t*>(head), sizeof head}) || !sink({name, record.name.size() + 1}) ||
      !sink(record.data))
    return false;
  for (const auto& c : record.children)
    if (!write_owned_record(c, sink)) return false;
  return true;
}

ZvfResult<void> write_mat4_gz(const std::filesystem::path& path, std::span<const OwnedMatRecord> records) {
  errno = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zvf_fail(errno_error("cannot create the file"));
  gzFile gz = gzdopen(fd, "wb6");
  if (!gz) {
    ::close(fd);
    return zvf_fail(ZvfError::io_text("cannot open a gzip stream"));
  }
  gzbuffer(gz, 1u << 18);
  // The sink captures gz by reference, so it is usable only while the stream is open in this
  // function.
  const ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kPiece = std::size_t{1} << 30;  // gzwrite takes an unsigned length
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      const auto n = static_cast<unsigned>(std::min(kPiece, bytes.size() - at));
      if (gzwrite(gz, bytes.data() + at, n) != static_cast<int>(n)) return false;
    }
    return true;
  };
  for (const auto& r : records) {
    if (!write_owned_record(r, sink)) {
      // The error is taken before gzclose, which frees what gzerror reads.
      ZvfError e = gz_error(gz, "cannot write the gzip stream");
      gzclose(gz);
      return zvf_fail(std::move(e));
    }
  }
  // errno is cleared so a Z_ERRNO on close reports the close's own system error, or the fallback
  // text.
  errno = 0;
  if (const int rc = gzclose(gz); rc != Z_OK) {
    if (rc == Z_ERRNO) return zvf_fail(errno_error("cannot close the file"));
    return zvf_fail(ZvfError::io_text("cannot finish the gzip stream"));
  }
  return {};
}

}  // namespace vistrel::zvf
