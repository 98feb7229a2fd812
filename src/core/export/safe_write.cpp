#include "core/export/safe_write.hpp"

#include <chrono>
#include <string>

#include <unistd.h>

#include "core/cancel.hpp"
#include "zvf/directory_writer.hpp"
#include "zvf/formats/dsistudio.hpp"
#include "zvf/formats/pam.hpp"
#include "zvf/formats/gzip_file.hpp"
#include "zvf/formats/mrtrix.hpp"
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

// The SH image's container and compression follow the target's name.
zvf::MrtrixShOptions sh_options(const fs::path& target) {
  const bool nifti = zvf::file_name_ends_with(target, ".nii") || zvf::file_name_ends_with(target, ".nii.gz");
  return {"coefficients", zvf::file_name_ends_with(target, ".gz"),
          nifti ? zvf::MrtrixShOptions::Container::Nifti1 : zvf::MrtrixShOptions::Container::Mif};
}

}  // namespace

fs::path named_target(const fs::path& path) {
  fs::path p = path;
  while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
  return p;
}

fs::path temp_sibling(const fs::path& target) {
  const fs::path path = named_target(target);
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

Result<void> write_dataset(const zvf::ZvfDataset& dataset, const fs::path& as_given, const OutputFormat& format,
                           bool overwrite) {
  using K = OutputFormat::Kind;
  std::error_code ec;
  // Parent, temporary sibling and rename all work on the object the path names, never inside it
  // ("out/" names "out"). ".", ".." or a root name no entry that could be replaced safely.
  const fs::path path = named_target(as_given);
  if (const fs::path name = path.filename(); name.empty() || name == "." || name == "..")
    return fail(VistrelError::other("cannot write to " + as_given.string() +
                                    ": the path must end in a file or directory name"));
  if (!overwrite && fs::exists(as_given, ec))
    return fail(VistrelError::other("refusing to overwrite existing " + as_given.string() + " — pass --overwrite to replace"));
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(VistrelError::io(ec));
  }
  // The SH image writer adds the extension of its container: the temporary file carries it already.
  const fs::path tmp = format.kind == K::MrtrixShImage ? zvf::mrtrix_sh_file(temp_sibling(path), sh_options(path))
                                                       : temp_sibling(path);
  // Removes the temporary object on every way out (a writer may also throw: out of memory, or the
  // job was cancelled), unless it became the target or is kept for inspection.
  struct Cleanup {
    const fs::path& tmp;
    bool keep = false;
    ~Cleanup() {
      if (!keep) remove_quietly(tmp);
    }
  } cleanup{tmp};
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
  else if (format.kind == K::MrtrixShImage)
    written = zvf::save_mrtrix_sh(dataset, tmp, sh_options(path));
  else if (format.kind == K::MrtrixFixelDir)
    written = zvf::save_mrtrix_fixels(dataset, tmp,
                                      {format.container == FixelContainer::Mif ? zvf::MrtrixFixelOptions::Container::Mif
                                                                               : zvf::MrtrixFixelOptions::Container::Nifti});
  else
    written = zvf::save_archive_with(dataset, tmp, zvf::ZipCompression::Deflated, kMinQuantLen, false);
  if (!written) return fail(VistrelError::other(written.error()).context(format.stage()));
  throw_if_cancelled();  // an interrupted call replaces nothing
  if (format.is_directory()) {
    const auto st = fs::symlink_status(path, ec);
    if (fs::exists(st)) {
      if (fs::is_directory(st))
        fs::remove_all(path, ec);
      else
        fs::remove(path, ec);
      if (ec) {
        cleanup.keep = true;  // the temporary tree stays for inspection
        return fail(VistrelError::io(ec));
      }
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) return fail(VistrelError::io(ec));
  cleanup.keep = true;
  return {};
}

Result<void> finalize_and_write(zvf::ZvfBuilder&& builder, const fs::path& path, const OutputFormat& format,
                                bool overwrite) {
  auto dataset = std::move(builder).finalize();
  if (!dataset) return fail(VistrelError::other(dataset.error()).context("ZVF validation failed"));
  return write_dataset(*dataset, path, format, overwrite);
}

}  // namespace vistrel
