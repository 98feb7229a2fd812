// Response estimation: WM, GM and CSF responses of a single-shell series from its tensor fit.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/array.hpp"
#include "core/dwi.hpp"
#include "core/error.hpp"
#include "core/multitissue/dhollander.hpp"
#include "core/multitissue/response.hpp"

namespace vistrel {

// The tensor fit at the mask's voxels, in the order of the series' rows (DwiData::signal): what
// response estimation reads of it. A row is usable unless its s0, fa and md are all exactly 0.
struct TensorRows {
  std::vector<float> s0, fa, md;     // one value per row
  std::vector<float> principal_dir;  // three values per row
  std::vector<float> tensor;         // Dxx, Dxy, Dxz, Dyy, Dyz, Dzz per row; only the legacy selection reads it

  // Copies the rows from maps on the series' grid (s0, fa, md: X, Y, Z; principal_dir: X, Y, Z, 3;
  // tensor: X, Y, Z, 6, read only when `with_tensor`); the caller has checked the shapes.
  static TensorRows gather(const DwiData& dwi, const NdView<float>& s0, const NdView<float>& fa,
                           const NdView<float>& md, const NdView<float>& principal_dir, const NdView<float>& tensor,
                           bool with_tensor);
  bool usable(std::size_t row) const { return !(s0[row] == 0.0f && fa[row] == 0.0f && md[row] == 0.0f); }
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

// `tensor` holds the tensor fit of the series' rows, with its tensors when options.legacy_selection.
Result<Ss3tResponseEstimate> estimate_responses(const DwiData& dwi, const TensorRows& tensor,
                                                const ResponseEstimationOptions& options);

}  // namespace vistrel
