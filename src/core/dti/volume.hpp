// The tensor fit of every masked voxel of a DWI series.
#pragma once

#include <cstdint>
#include <optional>

#include "core/array.hpp"
#include "core/dti/restore.hpp"
#include "core/dwi.hpp"
#include "core/error.hpp"

namespace vistrel {

// Owned maps, zero outside the mask. tensor: (X, Y, Z, 6) as Dxx, Dxy, Dxz, Dyy, Dyz, Dzz;
// principal_dir: (X, Y, Z, 3). iterations / converged only with diagnostics.
struct DtiVolumeResult {
  NdArray<float> s0, fa, md, outlier_fraction, tensor, principal_dir;
  std::optional<NdArray<std::uint32_t>> iterations;
  std::optional<NdArray<std::uint8_t>> converged;
};

// Fits every mask voxel in parallel on the current pool. Fails (Fit) for a series without volumes,
// which leaves nothing to fit.
Result<DtiVolumeResult> fit_volume_restore_graddev(const DwiData& dwi, const DtiOptions& options, bool diagnostics);

}  // namespace vistrel
