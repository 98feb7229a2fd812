/*
 * Writes a file by opening a descriptor with POSIX open, wrapping it in a zlib gzip stream,
 * feeding every piece to it in order, and closing the stream. The stream compresses at level 1, or
 * in transparent mode passes the bytes through unchanged. Closing the stream also closes the
 * descriptor. zlib failures become ZvfError values, preferring the errno code when zlib reports a
 * system error. A second helper matches a file-name suffix while ignoring ASCII case.
 */
#include "zvf/formats/gzip_file.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace vistrel::zvf {
namespace {

ZvfError errno_error(int e) { return ZvfError::io(std::error_code(e, std::generic_category())); }

// The error of a failed gzip stream call: the system error when there is one.
ZvfError stream_error(gzFile f, const char* what) {
  int code = 0;
  const char* text = gzerror(f, &code);
  // Z_ERRNO means the file system failed, but errno is used only when set; the callers clear it
  // before each zlib call so a stale value is not reported.
  if (code == Z_ERRNO && errno != 0) return errno_error(errno);
  return ZvfError::io_text(text ? text : "unknown zlib error").context(what);
}

}  // namespace

ZvfResult<void> write_file_pieces(const std::filesystem::path& path,
                                  std::initializer_list<std::span<const std::uint8_t>> pieces, bool gzip) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zvf_fail(errno_error(errno));
  // Transparent mode ("T") writes the bytes unchanged through the same buffered stream.
  gzFile f = gzdopen(fd, gzip ? "wb1" : "wbT");
  // Until gzdopen succeeds no stream owns the descriptor, so it is closed here; after success only
  // gzclose closes it.
  if (!f) {
    ::close(fd);
    return zvf_fail(ZvfError::io_text("cannot open a gzip stream"));
  }
  gzbuffer(f, 1u << 18);
  for (auto piece : pieces) {
    while (!piece.empty()) {
      // The slice is at most 1 GiB so the length fits the unsigned parameter and the int result
      // compared below; a 3 GiB piece takes three calls.
      const std::size_t n = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);  // gzwrite takes an unsigned
      errno = 0;
      if (gzwrite(f, piece.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
        // The error is read before gzclose, which frees the stream state that gzerror reads.
        ZvfError e = stream_error(f, "cannot write the stream");
        gzclose(f);
        return zvf_fail(std::move(e));
      }
      piece = piece.subspan(n);
    }
  }
  errno = 0;
  if (const int rc = gzclose(f); rc != Z_OK) {
    if (rc == Z_ERRNO && errno != 0) return zvf_fail(errno_error(errno));
    return zvf_fail(ZvfError::io_text("cannot finish the stream"));
  }
  return {};
}

bool file_name_ends_with(const std::filesystem::path& path, std::string_view lower_suffix) {
  const std::string name = path.filename().string();
  if (name.size() < lower_suffix.size()) return false;
  const std::size_t at = name.size() - lower_suffix.size();
  for (std::size_t i = 0; i < lower_suffix.size(); ++i) {
    const char c = name[at + i];
    // Only the file name is compared, with A–Z lowered by adding 32. For example, "Brain.NII.GZ"
    // matches ".gz", but a suffix holding an upper-case letter never matches.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace vistrel::zvf
