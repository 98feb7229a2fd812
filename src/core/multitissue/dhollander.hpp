// Dhollander (2016) unsupervised selection of single-fibre WM, GM and CSF voxels from the signal
// decay metric (SDM) and FA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/dwi.hpp"
#include "core/error.hpp"
#include "core/qspace.hpp"

namespace vistrel {

struct ResponseEstimationOptions {
  std::uint64_t erode = 3;              // erosion passes of the brain mask
  double fa = 0.2;                      // crude WM FA threshold
  double sfwm_pct = 0.5;                // % of refined WM kept as single-fibre WM
  double gm_pct = 2.0;                  // % of refined GM kept
  double csf_pct = 10.0;                // % of refined CSF kept
  double shell_tolerance = 100.0;       // b tolerance of the SDM shell grouping
  std::uint64_t min_shell_volumes = 6;  // smaller DW shells merge into their nearest neighbour
  double fa_wm_threshold = 0.7;         // legacy selection
  double fiber_dominance_ratio = 2.0;   // legacy selection
  double md_csf_pct = 2.5;              // legacy selection
  std::uint64_t lmax_wm = 8;
  bool legacy_selection = false;
};

struct DhollanderStageCounts {
  std::size_t mask = 0, eroded = 0, safe = 0, crude_wm = 0, crude_gm = 0, crude_csf = 0, refined_wm = 0,
              refined_gm = 0, refined_csf = 0, sfwm = 0, gm = 0, csf = 0;
  // "DhollanderStageCounts { mask: 1, eroded: 2, ... }"
  std::string display() const;
};

struct DhollanderSelection {
  NdArray<bool> sfwm, gm, csf;  // the final sets
  NdArray<bool> refined_wm;
  NdArray<bool> safe;
  NdArray<double> sdm;  // clamped to 10, 0 outside `safe`
  DhollanderStageCounts counts;
};

// The shells of the SDM: the b = 0 group first, diffusion-weighted shells with fewer than
// min_shell_volumes volumes merged into their nearest neighbour, sorted by b. Fails with fewer than
// two shells or when the lowest shell lies above the b = 0 threshold.
Result<std::vector<Shell>> sdm_shells(const GradientTable& table, double tolerance, std::size_t min_shell_volumes);

// The signal decay metric of every `eroded` voxel: the volume-weighted mean over the DW shells of
// ln(m0 / m_s), m the shell means of max(signal, 0) and m0 the lowest shell's. Voxels with a shell
// mean or an SDM that is not a finite positive number are left out of `safe` and read 0; the
// others read min(SDM, 10).
NdArray<double> signal_decay_metric(const DwiData& dwi, const NdArray<bool>& eroded, const std::vector<Shell>& shells,
                                    NdArray<bool>& safe);

// `fa` is the tensor fit's FA at the series' rows (one value per row of DwiData::series).
Result<DhollanderSelection> select_voxels(const DwiData& dwi, std::span<const float> fa,
                                          const ResponseEstimationOptions& options);
// The same from an FA map on the series' grid.
Result<DhollanderSelection> select_voxels(const DwiData& dwi, const NdArray<float>& fa,
                                          const ResponseEstimationOptions& options);

}  // namespace vistrel
