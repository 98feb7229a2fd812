// The container header (header.json): fixed keys in a fixed order, then extra keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zvf/error.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

// How a quantised array is stored: value = intercept + slope * stored.
struct QuantizationEntry {
  float slope = 0.0f;
  float intercept = 0.0f;
  std::string stored_dtype = "uint8";
};

// dipy PAM5 hints; each field is omitted from the header when absent.
struct PamMetadata {
  std::optional<double> total_weight;
  std::optional<double> ang_thr;
  std::optional<std::string> basis_assumed;
};

struct Header {
  Affine4 voxel_to_rasmm{};
  std::array<std::uint64_t, 3> dimensions{};
  std::uint64_t nb_voxels = 0;
  std::uint64_t nb_peaks = 0;
  std::optional<std::uint64_t> nb_sphere_vertices;
  std::optional<std::uint64_t> nb_sphere_faces;
  std::optional<std::uint64_t> sh_order;
  std::optional<std::string> sh_basis;
  std::optional<bool> sh_full_basis;
  std::optional<bool> sh_legacy;
  std::optional<std::string> canonical_dense_representation;  // "sh" or "odf"
  std::optional<std::string> sphere_id;
  std::optional<std::string> odf_sample_domain;
  // Key "{directory}/{name}" (or "dpg/{group}/{name}"); written only when non-empty.
  std::map<std::string, QuantizationEntry> array_quantization;
  std::optional<PamMetadata> pam_metadata;
  // Extra top-level keys, written after the fixed ones.
  std::map<std::string, nlohmann::json> extra;

  // The header text: two-space pretty print, no trailing newline. A JSON failure (text that is
  // not UTF-8, an extra key equal to a fixed key) gives Json.
  ZvfResult<std::string> to_json() const;
  // to_json, then create or truncate the file at `path`.
  ZvfResult<void> write_to(const std::filesystem::path& path) const;
  // The extra key's value when it is a JSON number (integers converted to double).
  std::optional<double> extra_number(const std::string& key) const;
  // The dipy name of SH_BASIS: "descoteaux07" / "descoteaux07_legacy" / "tournier07", or nothing.
  std::optional<std::string> dipy_basis_name() const;
};

// The fixed top-level keys, in header order.
inline constexpr const char* kHeaderFixedKeys[] = {
    "VOXEL_TO_RASMM", "DIMENSIONS",  "NB_VOXELS", "NB_PEAKS",      "NB_SPHERE_VERTICES",
    "NB_SPHERE_FACES", "SH_ORDER",   "SH_BASIS",  "SH_FULL_BASIS", "SH_LEGACY",
    "CANONICAL_DENSE_REPRESENTATION", "SPHERE_ID", "ODF_SAMPLE_DOMAIN", "ARRAY_QUANTIZATION", "PAM_METADATA"};

// Writes `bytes` to `path` (create or truncate) in one write; Io on failure.
ZvfResult<void> write_file_bytes(const std::filesystem::path& path, const void* bytes, std::size_t n);

}  // namespace vistrel::zvf
