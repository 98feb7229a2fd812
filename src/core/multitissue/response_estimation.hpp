// Response estimation: WM, GM and CSF responses of a single-shell series from its tensor fit.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/array.hpp"
#include "core/dti/volume.hpp"
#include "core/dwi.hpp"
#include "core/error.hpp"
#include "core/multitissue/dhollander.hpp"
#include "core/multitissue/response.hpp"

namespace vistrel {

// A usable brain voxel (its s0, fa and md are not all exactly 0) with its tensor description.
struct TissueVoxel {
  std::array<std::size_t, 3> index;
  std::size_t row = 0;  // its row of the series (DwiData::signal)
  double fa = 0.0, md = 0.0;
  std::array<double, 3> eigenvalues{};  // l1 >= l2 >= l3
  std::array<double, 3> principal_dir{};
};

struct ResponseEstimationDiagnostics {
  std::optional<DhollanderStageCounts> stages;  // default selection only
  std::size_t n_brain_voxels = 0, n_wm_voxels = 0, n_gm_voxels = 0, n_csf_voxels = 0;
  double md_csf_threshold = 0.0;  // legacy selection; NaN otherwise
  double wm_b0_median = 0.0;
};

struct Ss3tResponseEstimate {
  TissueResponse wm, gm, csf;
  NdArray<bool> wm_mask, gm_mask, csf_mask;
  ResponseEstimationDiagnostics diagnostics;
};

// `tensor` holds the maps of the tensor fit (s0, fa, md: spatial shape; tensor: last axis 6 as
// Dxx, Dxy, Dxz, Dyy, Dyz, Dzz; principal_dir: last axis 3); the caller has checked the shapes.
Result<Ss3tResponseEstimate> estimate_responses(const DwiData& dwi, const DtiVolumeResult& tensor,
                                                const ResponseEstimationOptions& options);

}  // namespace vistrel
