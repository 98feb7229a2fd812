#include "core/export/safe_write.hpp"

#include <chrono>
#include <string>

#include <unistd.h>

#include "zvf/directory_writer.hpp"
#include "zvf/formats/dsistudio.hpp"
#include "zvf/formats/pam.hpp"
#include "zvf/zip_writer.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinQuantLen = 4096;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string sibling_name(const fs::path& path, unsigned long long nanos) {
  std::string name = path.filename().string();
  if (name.empty()) name = "out";
  std::string stem = name, ext;
  const auto dot = name.find('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return "." + stem + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(nanos) + ext;
}

}  // namespace

fs::path temp_sibling(const fs::path& path) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  unsigned long long nanos = ns < 0 ? 0 : static_cast<unsigned long long>(ns % 1000000000LL);
  const fs::path dir = path.parent_path();
  // Another writer of this process may have taken the name in the same nanosecond: move on.
  for (;;) {
    fs::path p = dir / sibling_name(path, nanos);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
    nanos = (nanos + 1) % 1000000000ULL;
  }
}

Result<void> write_dataset(const zvf::ZvfDataset& dataset, const fs::path& path, const OutputFormat& format,
                           bool overwrite) {
  using K = OutputFormat::Kind;
  std::error_code ec;
  if (!overwrite && fs::exists(path, ec))
    return fail(VistrelError::other("refusing to overwrite existing " + path.string() + " — pass --overwrite to replace"));
  if (format.kind == K::MrtrixShImage || format.kind == K::MrtrixFixelDir)
    return fail(VistrelError::other(std::string(format.stage()) + ": output format " + std::string(format.name()) +
                                    " is not available in this build"));
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(VistrelError::io(ec));
  }
  const fs::path tmp = temp_sibling(path);
  if (format.is_directory()) {
    remove_quietly(tmp);
    fs::create_directory(tmp, ec);
    if (ec) return fail(VistrelError::io(ec));
  }
  zvf::ZvfResult<void> written;
  if (format.kind == K::ZvfDirectory)
    written = zvf::save_directory(dataset, tmp, kMinQuantLen, false);
  else if (format.kind == K::DsiStudioFz || format.kind == K::DsiStudioFibGz)
    written = zvf::save_dsistudio_from_zvf(dataset, tmp, format.kind == K::DsiStudioFz);
  else if (format.kind == K::DipyPam5)
    written = zvf::save_pam5(dataset, tmp, zvf::PamWriteOptions{.non_legacy_sh_basis = false});
  else
    written = zvf::save_archive_with(dataset, tmp, zvf::ZipCompression::Deflated, kMinQuantLen, false);
  if (!written) {
    remove_quietly(tmp);
    return fail(VistrelError::other(std::string(format.stage()) + ": " + written.error().display()));
  }
  if (format.is_directory()) {
    const auto st = fs::symlink_status(path, ec);
    if (fs::exists(st)) {
      if (fs::is_directory(st))
        fs::remove_all(path, ec);
      else
        fs::remove(path, ec);
      if (ec) return fail(VistrelError::io(ec));  // the temporary tree stays for inspection
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    remove_quietly(tmp);
    return fail(VistrelError::io(ec));
  }
  return {};
}

}  // namespace vistrel
