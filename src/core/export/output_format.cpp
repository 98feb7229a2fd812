/*
 * Turns an output target into a format kind, either from the exact format name or from the
 * extension of the path's last component, compared in lower case. name() and stage() give the
 * fixed labels used in messages. resolve_format first validates the fixel container text, then
 * prefers an explicit name over the extension. Only "mrtrix-fixel-dir" keeps the container; every
 * other kind keeps the default, which equality ignores.
 */
#include "core/export/output_format.hpp"

#include <string>

#include "zvf/format.hpp"

namespace vistrel {
namespace {

// The size check keeps substr from being asked for more characters than the string has.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last component as text: plain names only (not empty, ".", ".." or the root).
// Trailing separators and "." components do not count ("out/x.zvf/" names x.zvf).
std::optional<std::string> last_name(const std::filesystem::path& path) {
  std::string p = path.string();
  for (;;) {
    // size() > 1 keeps a lone "/" intact, so the root still yields an empty file name below.
    if (p.size() > 1 && p.back() == '/') {
      p.pop_back();
    } else if (p.size() >= 2 && p.ends_with("/.")) {
      p.resize(p.size() - 2);
    } else {
      break;
    }
  }
  const std::string s = std::filesystem::path(p).filename().string();
  // A root gives an empty file name, and "." or ".." name no plain entry, so all three infer
  // nothing.
  if (s.empty() || s == "." || s == "..") return std::nullopt;
  return s;
}

// Only ASCII letters are changed, so the result does not depend on the locale and multibyte bytes
// pass through unchanged.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<OutputFormat> OutputFormat::infer(const std::filesystem::path& path) {
  auto n = last_name(path);
  if (!n) return std::nullopt;
  // Lower-casing lets "SCAN.ZVF" or "a.Nii.Gz" match the lower-case suffixes below.
  const std::string s = ascii_lower(*n);
  using K = Kind;
  // A .zvf name always infers the archive; the directory form is reachable only through from_name.
  if (ends_with(s, ".zvf")) return OutputFormat{K::ZvfArchive};
  if (ends_with(s, ".fz")) return OutputFormat{K::DsiStudioFz};
  // The whole ".fib.gz" is required: a plain ".gz" name infers nothing.
  if (ends_with(s, ".fib.gz")) return OutputFormat{K::DsiStudioFibGz};
  if (ends_with(s, ".pam5")) return OutputFormat{K::DipyPam5};
  // All four endings give the same kind; the writer later picks NIfTI or MIF and compression from
  // the target name.
  if (ends_with(s, ".mif") || ends_with(s, ".mif.gz") || ends_with(s, ".nii") || ends_with(s, ".nii.gz"))
    return OutputFormat{K::MrtrixShImage};
  return std::nullopt;
}

Result<OutputFormat> OutputFormat::from_name(std::string_view name, FixelContainer container) {
  using K = Kind;
  if (name == "zvf-archive") return OutputFormat{K::ZvfArchive};
  if (name == "zvf-directory") return OutputFormat{K::ZvfDirectory};
  if (name == "dsistudio-fz") return OutputFormat{K::DsiStudioFz};
  if (name == "dsistudio-fibgz") return OutputFormat{K::DsiStudioFibGz};
  if (name == "dipy-pam5") return OutputFormat{K::DipyPam5};
  if (name == "mrtrix-sh-image") return OutputFormat{K::MrtrixShImage};
  // Only this kind stores the given container; the others keep the default.
  if (name == "mrtrix-fixel-dir") return OutputFormat{K::MrtrixFixelDir, container};
  return fail(VistrelError::other("unknown output format " + zvf::fmt_quoted(name) +
                                  "; expected one of zvf-archive, zvf-directory, dsistudio-fz, dsistudio-fibgz, "
                                  "dipy-pam5, mrtrix-sh-image, mrtrix-fixel-dir"));
}

std::string_view OutputFormat::name() const {
  switch (kind) {
    case Kind::MrtrixFixelDir: return "mrtrix-fixel-dir";
    case Kind::ZvfArchive: return "zvf-archive";
    case Kind::ZvfDirectory: return "zvf-directory";
    case Kind::DsiStudioFz: return "dsistudio-fz";
    case Kind::DsiStudioFibGz: return "dsistudio-fibgz";
    case Kind::DipyPam5: return "dipy-pam5";
    case Kind::MrtrixShImage: return "mrtrix-sh-image";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::string_view OutputFormat::stage() const {
  switch (kind) {
    case Kind::MrtrixFixelDir: return "MRtrix fixel write";
    case Kind::ZvfArchive: return "ZVF archive write";
    case Kind::ZvfDirectory: return "ZVF directory write";
    case Kind::DsiStudioFz:
    case Kind::DsiStudioFibGz: return "DSI Studio write";
    case Kind::DipyPam5: return "PAM5 write";
    case Kind::MrtrixShImage: return "MRtrix SH write";
  }
  return "";
}

Result<OutputFormat> resolve_format(const std::filesystem::path& path, std::optional<std::string_view> format,
                                    std::string_view container) {
  // The container text is validated even when the format is not a fixel directory, so a bad value
  // fails every call.
  FixelContainer c;
  if (container == "nifti")
    c = FixelContainer::Nifti;
  else if (container == "mif")
    c = FixelContainer::Mif;
  else
    return fail(VistrelError::other("fixel_container must be 'nifti' or 'mif', got " + zvf::fmt_quoted(container)));
  // An explicit name wins even when the extension points to another format.
  if (format) return OutputFormat::from_name(*format, c);
  if (auto f = OutputFormat::infer(path)) return *f;
  return fail(VistrelError::other(
      "cannot infer the output format from " + zvf::fmt_quoted(path.string()) +
      "; use a .zvf, .fz, .fib.gz, .pam5, .mif(.gz) or .nii(.gz) extension, or pass format= (e.g. 'zvf-directory' "
      "or 'mrtrix-fixel-dir')"));
}

}  // namespace vistrel
