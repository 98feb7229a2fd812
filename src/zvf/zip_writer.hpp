// Writes a dataset as a ZIP archive (".zvf"): staged as a directory in a fresh temporary
// directory, then copied entry by entry with fixed entry options (DOS-epoch times, ZIP64 extra
// field in every local header), so identical datasets give identical archives.
#pragma once

#include <cstddef>
#include <filesystem>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"

namespace vistrel::zvf {

enum class ZipCompression { Stored, Deflated };

ZvfResult<void> save_archive_with(const ZvfDataset& dataset, const std::filesystem::path& path,
                                  ZipCompression compression, std::size_t min_quant_len, bool quantize);

// Copies every file below `dir` into a new archive at `path` (names relative to `dir`, '/'-separated,
// in directory listing order; no directory entries).
ZvfResult<void> write_dir_to_zip(const std::filesystem::path& dir, const std::filesystem::path& path,
                                 ZipCompression compression);

}  // namespace vistrel::zvf
