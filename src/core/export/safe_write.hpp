// Writing a finished dataset to its target without ever exposing a half-written result: refuse
// to overwrite unless asked, write into a temporary sibling, rename into place, clean up on failure.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/export/output_format.hpp"
#include "zvf/builder.hpp"
#include "zvf/dataset.hpp"

namespace vistrel {

// ".{stem}.tmp.{pid}.{nanos}{extension}" next to `path` (the extension starts at the first '.'
// of the name unless the name starts with it).
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes `dataset` to `path` in `format`. Writer failures come back as "{stage}: {error}".
Result<void> write_dataset(const zvf::ZvfDataset& dataset, const std::filesystem::path& path,
                           const OutputFormat& format, bool overwrite);

// Finalizes the builder (a failure becomes "ZVF validation failed: {error}"), then write_dataset.
Result<void> finalize_and_write(zvf::ZvfBuilder&& builder, const std::filesystem::path& path,
                                const OutputFormat& format, bool overwrite);

}  // namespace vistrel
