#include "zvf/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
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
  static ZvfResult<TempDir> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return zvf_fail(ZvfError::io(ec));
    std::string templ = (base / ".tmpXXXXXX").string();
    if (!::mkdtemp(templ.data())) return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
    return TempDir(fs::path(templ));
  }
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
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

ZvfResult<std::vector<char>> read_whole(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return zvf_fail(ZvfError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
  std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return zvf_fail(ZvfError::io(std::make_error_code(std::errc::io_error)));
  return data;
}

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
    zip_fileinfo info{};
    info.tmz_date.tm_year = 1980;  // the DOS epoch, 1980-01-01 00:00:00
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    info.dosDate = 0;
    info.internal_fa = 0;
    info.external_fa = 0;
    const int method = compression == ZipCompression::Deflated ? Z_DEFLATED : 0;
    int rc = zipOpenNewFileInZip3_64(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                     0, /*zip64=*/1);
    if (rc != ZIP_OK) return zvf_fail(ZvfError::zip("cannot start entry " + entry + " (minizip error " + std::to_string(rc) + ")"));
    // Write in pieces that fit the 32-bit length of the writer's interface.
    std::size_t off = 0;
    while (rc == ZIP_OK && off < data->size()) {
      const unsigned n = static_cast<unsigned>(std::min<std::size_t>(data->size() - off, 1u << 30));
      rc = zipWriteInFileInZip(zf, data->data() + off, n);
      off += n;
    }
    const int rc_close = zipCloseFileInZip(zf);
    if (rc != ZIP_OK || rc_close != ZIP_OK)
      return zvf_fail(ZvfError::zip("cannot write entry " + entry + " (minizip error " +
                                    std::to_string(rc != ZIP_OK ? rc : rc_close) + ")"));
  }
  return {};
}

}  // namespace

ZvfResult<void> write_dir_to_zip(const fs::path& dir, const fs::path& path, ZipCompression compression) {
  errno = 0;
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) {
    if (errno) return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
    return zvf_fail(ZvfError::zip("cannot create archive " + path.string()));
  }
  auto r = add_tree(zf, dir, "", compression);
  const int rc = zipClose(zf, nullptr);
  if (!r) return r;
  if (rc != ZIP_OK) return zvf_fail(ZvfError::zip("cannot finish archive (minizip error " + std::to_string(rc) + ")"));
  return {};
}

ZvfResult<void> save_archive_with(const ZvfDataset& dataset, const fs::path& path, ZipCompression compression,
                                  std::size_t min_quant_len, bool quantize) {
  auto tmp = TempDir::create();
  if (!tmp) return zvf_fail(tmp.error());
  const fs::path staging = tmp->path() / "archive.zvfd";
  if (auto r = save_directory(dataset, staging, min_quant_len, quantize); !r) return r;
  return write_dir_to_zip(staging, path, compression);
}

}  // namespace vistrel::zvf
