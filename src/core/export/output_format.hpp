// The output formats of the exports, chosen by name or by the target's extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace vistrel {

enum class FixelContainer { Nifti, Mif };

struct OutputFormat {
  enum class Kind { MrtrixFixelDir, ZvfArchive, ZvfDirectory, DsiStudioFz, DsiStudioFibGz, DipyPam5, MrtrixShImage };
  Kind kind = Kind::ZvfArchive;
  FixelContainer container = FixelContainer::Nifti;  // MrtrixFixelDir only

  // From the last path component, lower-cased: .zvf, .fz, .fib.gz, .pam5, .mif(.gz), .nii(.gz).
  static std::optional<OutputFormat> infer(const std::filesystem::path& path);
  // Exact, case-sensitive names ("zvf-archive", ...); "mrtrix-fixel-dir" takes the container.
  static Result<OutputFormat> from_name(std::string_view name, FixelContainer container);

  std::string_view name() const;
  // The stage label of this format's writer ("ZVF archive write", ...).
  std::string_view stage() const;
  // Written as a directory tree (rather than one file).
  bool is_directory() const { return kind == Kind::ZvfDirectory || kind == Kind::MrtrixFixelDir; }
  bool operator==(const OutputFormat& o) const {
    return kind == o.kind && (kind != Kind::MrtrixFixelDir || container == o.container);
  }
};

// The container text is checked first, then a given name wins over the extension.
Result<OutputFormat> resolve_format(const std::filesystem::path& path, std::optional<std::string_view> format,
                                    std::string_view container);

}  // namespace vistrel
