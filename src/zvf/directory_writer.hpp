// Writes a dataset as a directory tree of raw little-endian arrays with header.json last.
#pragma once

#include <cstddef>
#include <filesystem>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"

namespace vistrel::zvf {

// Quantisation (when `quantize`): float32 arrays of the odf, sh, dpv and dpg directories with at
// least `min_quant_len` elements are stored as uint8 with a slope/intercept header entry.
ZvfResult<void> save_directory(const ZvfDataset& dataset, const std::filesystem::path& path,
                               std::size_t min_quant_len, bool quantize);

}  // namespace vistrel::zvf
