// Writing a finished dataset to its target without ever exposing a half-written result: refuse
// to overwrite unless asked, write into a temporary sibling, rename into place, clean up on failure.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/export/output_format.hpp"
#include "zvf/dataset.hpp"

namespace vistrel {

// The object a target path names, in a form whose file name is that object's name: trailing
// separators are dropped ("out/dd/" names out/dd) and a path ending in "." or ".." becomes the
// absolute directory it stands for. A bare name stays relative to the current directory.
std::filesystem::path named_target(const std::filesystem::path& path);

// ".{stem}.tmp.{pid}.{nanos}{extension}" next to the object `path` names (named_target) (the extension starts at the first '.'
// of the name unless the name starts with it).
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes `dataset` to `path` in `format`. Writer failures come back as "{stage}: {error}". The old
// target stays in place until the new one is complete. A cancelled job (core/cancel.hpp) leaves
// neither a temporary object nor a replaced target behind.
Result<void> write_dataset(const zvf::ZvfDataset& dataset, const std::filesystem::path& path,
                           const OutputFormat& format, bool overwrite);

}  // namespace vistrel
