// The volume-pair measures of a series: neighbouring-DWI correlation (NDC) and DWI contrast ratio
// (DCR).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/qspace.hpp"
#include "core/voxel_loop.hpp"

namespace vistrel {

// The series has n_bvals volumes and the mask (if any) its spatial shape; Dimension errors otherwise.
Result<void> check_shapes(const NdView<float>& data, std::size_t n_bvals, const NdView<bool>* mask);

// Mean correlation of each diffusion-weighted volume with its q-space neighbour; nullopt without
// a pair. Over the mask's voxels, or every voxel when mask is null.
Result<std::optional<double>> neighboring_dwi_correlation(const NdView<float>& data, const GradientTable& table,
                                                          const NdView<bool>* mask, double b0_threshold);

// Mean neighbour correlation over mean contrast-volume correlation, over the (volume, neighbour,
// contrast) triples; nullopt without a triple.
Result<std::optional<double>> dwi_contrast_ratio(const NdView<float>& data, const GradientTable& table,
                                                 const NdView<bool>* mask, double b0_threshold);

struct PairMeasures {
  std::optional<double> ndc;
  std::optional<double> dcr;
};

// Both measures over one voxel list, sharing the correlations they have in common. The shapes must
// have been checked.
PairMeasures pair_measures(const NdView<float>& data, const GradientTable& table, std::span<const Voxel> voxels,
                           double b0_threshold, bool want_ndc, bool want_dcr);

}  // namespace vistrel
