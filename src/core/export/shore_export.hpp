// The SHORE export: a fitted coefficient volume becomes one container dataset in canonical RAS+
// order (Tournier SH of the ODF, optionally normalised by the largest QA, anisotropic power, peaks
// with QA, amplitude and dispersion, GFA, caller maps, microstructure maps), written safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/export/output_format.hpp"
#include "core/progress.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/microstructure.hpp"
#include "core/voxel_loop.hpp"
#include "zvf/builder.hpp"

namespace vistrel {

struct ShoreExportOptions {
  bool peaks = true;
  std::uint32_t npeaks = 5;
  float relative_threshold = 0.5f;
  float min_separation_deg = 25.0f;
  std::string field_name = "coefficients";  // the SH array
  double anisotropic_power_norm = 1e-5;
  std::uint32_t progress_interval_s = 30;
  bool global_normalize = true;
  bool anisotropic_power = true;
  // Suppresses the "[shore-zvf]" lines and both heartbeats.
  bool quiet = true;
  LineSink sink = stderr_sink;
  // Default: the radial order rounded down to even.
  std::optional<std::uint32_t> lmax;
  // Absent: no microstructure maps.
  std::optional<MicrostructureOptions> microstructure;
};

// Caller maps (X, Y, Z) by name.
using NamedMaps = std::vector<std::pair<std::string, NdArray<float>>>;

struct ShoreZvfBuild {
  zvf::ZvfBuilder builder;
  std::vector<Voxel> voxels;  // masked voxels, x slowest, z fastest
  // With peaks: each voxel's first peak direction, absent for a voxel without peaks.
  std::optional<std::vector<std::optional<zvf::Vec3f>>> first_directions;
};

// True where any coefficient is non-zero (NaN counts as non-zero). `coeffs` is row-major (X, Y, Z, K).
NdArray<bool> auto_mask_from_coeffs(const NdView<float>& coeffs);

// Projection, normalisation, scalars and peaks of canonical inputs (coefficients (X, Y, Z, K),
// row-major, mask (X, Y, Z), maps (X, Y, Z)).
Result<ShoreZvfBuild> build_shore_zvf(const NdView<float>& coeffs, const zvf::Affine4& affine,
                                      const NdArray<bool>& mask, const ShoreBasis& basis, std::uint32_t lmax,
                                      const NamedMaps& dpvs, const ShoreExportOptions& opt);

// Canonicalises the inputs, settles lmax and the mask, builds the dataset and adds the
// microstructure maps. The basis is built only once the coefficient count is known to match it.
// The coefficients are read in place (copied only when they must be reordered).
Result<ShoreZvfBuild> shore_coeffs_to_zvf(const NdView<float>& coeffs, const zvf::Affine4& affine,
                                          std::optional<NdArray<bool>> mask, std::uint32_t radial_order, double zeta,
                                          NamedMaps dpvs, const ShoreExportOptions& opt);

// The whole export after argument conversion.
Result<void> shore_export(const std::filesystem::path& path, const OutputFormat& format, bool overwrite,
                          const NdView<float>& coeffs, const zvf::Affine4& affine, std::optional<NdArray<bool>> mask,
                          std::uint32_t radial_order, double zeta, NamedMaps dpvs, const ShoreExportOptions& opt);

}  // namespace vistrel
