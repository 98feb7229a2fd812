// Writing a file from consecutive byte pieces, plain or as one gzip stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>

#include "zvf/error.hpp"

namespace vistrel::zvf {

// Creates or truncates `path` (mode 0666 before the umask) and writes the pieces in order; with
// `gzip` as one gzip stream (DEFLATE level 1, modification time 0, no file name). Io on failure.
ZvfResult<void> write_file_pieces(const std::filesystem::path& path,
                                  std::initializer_list<std::span<const std::uint8_t>> pieces, bool gzip);

// True when the file name of `path`, lower-cased (ASCII), ends with `lower_suffix`.
bool file_name_ends_with(const std::filesystem::path& path, std::string_view lower_suffix);

}  // namespace vistrel::zvf
