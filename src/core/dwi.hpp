// The DWI bundle handed to the model fits.
#pragma once

#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/qspace.hpp"
#include "core/voxel_loop.hpp"

namespace vistrel {

// What a fit reads of a series: the series of the mask's voxels only, one row per voxel.
struct DwiData {
  GradientTable table;
  NdArray<bool> mask;         // (X, Y, Z)
  std::vector<Voxel> voxels;  // the mask's voxels in C order
  NdArray<float> series;      // (voxels, N): row n is the series of voxels[n]

  // Copies the masked voxels' series of `data` (X, Y, Z, N; any strides) in parallel on the current
  // pool; performs no checks (the module layer checks the shapes first).
  static DwiData gather(const NdView<float>& data, NdArray<bool> mask, GradientTable table);
  // The same from an owned array.
  static DwiData from_table(NdArray<float> data, NdArray<bool> mask, GradientTable table);

  std::size_t n_volumes() const { return series.shape()[1]; }
  const float* signal(std::size_t n) const { return series.data() + n * n_volumes(); }
  // The C-order position of voxel n in the grid.
  std::size_t flat(std::size_t n) const { return flat_index(voxels[n], mask.shape()); }
};

// The fallback brain mask: mean b=0 above 1% of its maximum.
Result<NdArray<bool>> b0_mask(const NdView<float>& data, std::span<const double> bvals, double b0_threshold);

}  // namespace vistrel
