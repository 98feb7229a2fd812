/*
 * Saves a dataset as a ZIP archive in two stages: it first writes the dataset as a directory
 * inside a new temporary directory, then copies every file of that tree into a new archive with
 * minizip. save_archive_with runs TempDir::create, then save_directory into the staging path, then
 * write_dir_to_zip. write_dir_to_zip opens the archive and walks the tree through add_tree. Only
 * after zipClose succeeds does it patch the finished file in place with fill_zip64_local_sizes.
 * The TempDir guard deletes the staging tree when save_archive_with returns, whether the archive
 * was written or not.
 */
#include "zvf/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <minizip/zip.h>
#include <zlib.h>

#include "zvf/directory_writer.hpp"

namespace vistrel::zvf {
namespace {

namespace fs = std::filesystem;

// A temporary directory removed (with everything in it) when the guard goes away.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX of templ's own buffer in place, so afterwards templ holds
  // the path of the directory it created; a failure is reported from errno.
  static ZvfResult<TempDir> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return zvf_fail(ZvfError::io(ec));
    std::string templ = (base / ".tmpXXXXXX").string();
    if (!::mkdtemp(templ.data())) return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
    return TempDir(fs::path(templ));
  }
  // The moved-from guard is left with an empty path, which its destructor skips, so only one guard
  // ever deletes the directory; copying is deleted for the same reason.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  // Removal errors are caught in ec and ignored, so destruction never throws.
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Reads the whole file into memory. EIO stands in when opening fails without setting errno. Only
// bad() counts as failure, because reading to the end always sets eof and fail.
ZvfResult<std::vector<char>> read_whole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return zvf_fail(ZvfError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
  std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return zvf_fail(ZvfError::io(std::make_error_code(std::errc::io_error)));
  return data;
}

// Recurses into subdirectories and adds no entries for directories themselves. Entry names are
// built with '/' whatever the platform, so "a/b.bin" under dir becomes entry "a/b.bin". Entries
// follow the order the directory listing returns.
ZvfResult<void> add_tree(zipFile zf, const fs::path& dir, const std::string& prefix, ZipCompression compression) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return zvf_fail(ZvfError::io(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return zvf_fail(ZvfError::io(ec));
    const std::string name = it->path().filename().string();
    const std::string entry = prefix.empty() ? name : prefix + "/" + name;
    if (it->is_directory(ec)) {
      if (auto r = add_tree(zf, it->path(), entry, compression); !r) return r;
      continue;
    }
    auto data = read_whole(it->path());
    if (!data) return zvf_fail(data.error());
    // The time and attributes are fixed rather than taken from the file, so the same content gives
    // the same entry headers.
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;  // the DOS epoch, 1980-01-01 00:00:00
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    // A method of 0 stores the data uncompressed.
    const int method = compression == ZipCompression::Deflated ? Z_DEFLATED : 0;
    // The zip64 flag is set for every entry, so each local header gets a ZIP64 extra field that
    // fill_zip64_local_sizes fills in later.
    int rc = zipOpenNewFileInZip3_64(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                     0, /*zip64=*/1);
    if (rc != ZIP_OK) return zvf_fail(ZvfError::zip("cannot start entry " + entry + " (minizip error " + std::to_string(rc) + ")"));
    // Write in pieces that fit the 32-bit length of the writer's interface.
    std::size_t off = 0;
    // Each call writes at most 1 << 30 bytes, so a 2.5 GiB file goes in as 1 GiB, 1 GiB and 0.5
    // GiB. An empty file writes nothing but still gets an entry. The loop stops at the first
    // error.
    while (rc == ZIP_OK && off < data->size()) {
      const unsigned n = static_cast<unsigned>(std::min<std::size_t>(data->size() - off, 1u << 30));
      rc = zipWriteInFileInZip(zf, data->data() + off, n);
      off += n;
    }
    // The entry is closed even after a write error. The write error is reported ahead of the close
    // error.
    const int rc_close = zipCloseFileInZip(zf);
    if (rc != ZIP_OK || rc_close != ZIP_OK)
      return zvf_fail(ZvfError::zip("cannot write entry " + entry + " (minizip error " +
                                    std::to_string(rc != ZIP_OK ? rc : rc_close) + ")"));
  }
  return {};
}

// Assembles n bytes least significant first by walking from the last byte down; bytes 50 4B 03 04
// give 0x04034b50, the local file header signature.
std::uint64_t little_endian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// The writer leaves the sizes of the ZIP64 field of a local header at 0 unless an entry needs 64
// bits, while the 32-bit fields carry the real ones; strict and streaming readers take the ZIP64
// field. Copies the real sizes into it, entry by entry, once the archive is complete.
ZvfResult<void> fill_zip64_local_sizes(const fs::path& path) {
  // Walks the local headers from offset 0: 30 fixed bytes, then the name, the extra field and the
  // compressed data. The walk stops where the signature no longer matches or a read fails.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return zvf_fail(ZvfError::io(std::make_error_code(std::errc::io_error)));
  std::uint64_t pos = 0;
  for (;;) {
    unsigned char h[30];
    f.seekg(static_cast<std::streamoff>(pos));
    if (!f.read(reinterpret_cast<char*>(h), sizeof h) || little_endian(h, 4) != 0x04034b50) break;
    // These are the ZIP local header offsets: flags at 6, sizes at 18 and 22, and name and extra
    // lengths at 26 and 28.
    const std::uint64_t flags = little_endian(h + 6, 2);
    std::uint64_t compressed = little_endian(h + 18, 4), uncompressed = little_endian(h + 22, 4);
    const std::uint64_t name_len = little_endian(h + 26, 2), extra_len = little_endian(h + 28, 2);
    // With flag bit 3 set, the sizes may follow the data instead of sitting in the header, so the
    // walk could not find the next header.
    if (flags & 0x8) return zvf_fail(ZvfError::zip("unexpected data descriptor in archive entry"));
    std::vector<unsigned char> extra(extra_len);
    f.seekg(static_cast<std::streamoff>(pos + 30 + name_len));
    if (!f.read(reinterpret_cast<char*>(extra.data()), static_cast<std::streamsize>(extra_len))) break;
    // Extra records are (id, size, payload). Record 0x0001 is the ZIP64 one and needs 16 bytes:
    // the uncompressed size, then the compressed size.
    for (std::size_t at = 0; at + 4 <= extra.size();) {
      const std::uint64_t id = little_endian(&extra[at], 2), size = little_endian(&extra[at + 2], 2);
      if (id == 0x0001 && size >= 16 && at + 4 + 16 <= extra.size()) {
        // A 32-bit field of 0xFFFFFFFF means the ZIP64 field already holds the real sizes. They
        // are read here so that pos still advances by the right compressed size.
        if (compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu) {  // already 64-bit: the field is right
          uncompressed = little_endian(&extra[at + 4], 8);
          compressed = little_endian(&extra[at + 12], 8);
        } else {
          unsigned char sizes[16];
          for (int i = 0; i < 8; ++i) {
            sizes[i] = static_cast<unsigned char>(uncompressed >> (8 * i));
            sizes[8 + i] = static_cast<unsigned char>(compressed >> (8 * i));
          }
          f.seekp(static_cast<std::streamoff>(pos + 30 + name_len + at + 4));
          if (!f.write(reinterpret_cast<const char*>(sizes), sizeof sizes))
            return zvf_fail(ZvfError::io(std::make_error_code(std::errc::io_error)));
        }
        break;
      }
      // A record whose size runs past the end makes at + 4 exceed the buffer, which ends the scan.
      at += 4 + size;
    }
    // Example: a header at 0 with a 10-byte name, a 20-byte extra field and 100 bytes of data puts
    // the next header at 160.
    pos += 30 + name_len + extra_len + compressed;
  }
  f.clear();  // the walk ends at the central directory; only a failing flush counts now
  f.close();
  if (f.fail()) return zvf_fail(ZvfError::io(std::make_error_code(std::errc::io_error)));
  return {};
}

}  // namespace

// errno is cleared so that a nonzero value after a failed open comes from that open.
ZvfResult<void> write_dir_to_zip(const fs::path& dir, const fs::path& path, ZipCompression compression) {
  errno = 0;
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) {
    if (errno) return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
    return zvf_fail(ZvfError::zip("cannot create archive " + path.string()));
  }
  auto r = add_tree(zf, dir, "", compression);
  // The archive is closed even when add_tree failed; in that case add_tree's error is the one
  // returned.
  const int rc = zipClose(zf, nullptr);
  if (!r) return r;
  if (rc != ZIP_OK) return zvf_fail(ZvfError::zip("cannot finish archive (minizip error " + std::to_string(rc) + ")"));
  return fill_zip64_local_sizes(path);
}

ZvfResult<void> save_archive_with(const ZvfDataset& dataset, const fs::path& path, ZipCompression compression,
                                  std::size_t min_quant_len, bool quantize) {
  // The staging tree lives inside tmp, so it is removed on every return path once the archive has
  // been written.
  auto tmp = TempDir::create();
  if (!tmp) return zvf_fail(tmp.error());
  const fs::path staging = tmp->path() / "archive.zvfd";
  if (auto r = save_directory(dataset, staging, min_quant_len, quantize); !r) return r;
  return write_dir_to_zip(staging, path, compression);
}

}  // namespace vistrel::zvf
