// Writing a finished dataset to its target without ever exposing a half-written result: refuse
// to overwrite unless asked, write into a temporary sibling, rename into place, clean up on failure.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "core/export/output_format.hpp"
#include "zvf/builder.hpp"
#include "zvf/dataset.hpp"

namespace vistrel {

// The object a target path names, in a form whose file name is that object's name: trailing
// separators are dropped ("out/dd/" names out/dd). A path ending in "." or ".." keeps that name
// (write_dataset refuses such targets); a bare name stays relative to the current directory.
std::filesystem::path named_target(const std::filesystem::path& path);

// ".{stem}.tmp.{pid}.{nanos}{extension}" next to the object `path` names (named_target) (the extension starts at the first '.'
// of the name unless the name starts with it).
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes `dataset` to `path` in `format`; ".", ".." and root names are refused, since replacing the
// directory they stand for is never what a caller means. Writer failures come back as
// "{stage}: {error}". The old
// target stays in place until the new one is complete. A cancelled job (core/cancel.hpp) leaves
// neither a temporary object nor a replaced target behind.
Result<void> write_dataset(const zvf::ZvfDataset& dataset, const std::filesystem::path& path,
                           const OutputFormat& format, bool overwrite);

// Finalizes the builder (a failure becomes "ZVF validation failed: {error}"), then write_dataset.
Result<void> finalize_and_write(zvf::ZvfBuilder&& builder, const std::filesystem::path& path,
                                const OutputFormat& format, bool overwrite);

}  // namespace vistrel
