// The DWI bundle handed to the model fits.
#pragma once

#include <memory>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/qspace.hpp"
#include "core/row_release.hpp"
#include "core/voxel_loop.hpp"

namespace vistrel {

// What a fit reads of a series: the series of the mask's voxels only, one row per voxel.
struct DwiData {
  GradientTable table;
  NdArray<bool> mask;         // (X, Y, Z)
  std::vector<Voxel> voxels;  // the mask's voxels in C order
  NdArray<float> series;      // (voxels, N): row n is the series of voxels[n]
  std::unique_ptr<RowRelease> release;  // set by release_after_reading()

  // Copies the masked voxels' series of `data` (X, Y, Z, N; any strides) in parallel on the current
  // pool; performs no checks (the module layer checks the shapes first).
  static DwiData gather(const NdView<float>& data, NdArray<bool> mask, GradientTable table);
  // The same from an owned array.
  static DwiData from_table(NdArray<float> data, NdArray<bool> mask, GradientTable table);

  std::size_t n_volumes() const { return series.shape()[1]; }
  const float* signal(std::size_t n) const { return series.data() + n * n_volumes(); }
  // For a caller that drops the series after one fit: from now on the fit hands the memory of the
  // rows it has read for the last time back to the system (rows_read), and those rows read as zeros.
  void release_after_reading();
  // Rows [begin, end) will not be read again by this fit: a fit reads each row within one chunk and
  // reports the chunk's rows when it is done with them.
  void rows_read(std::size_t begin, std::size_t end) const {
    if (release) release->done(begin, end);
  }
  // The C-order position of voxel n in the grid.
  std::size_t flat(std::size_t n) const { return flat_index(voxels[n], mask.shape()); }
};

// The fallback brain mask: mean b=0 above 1% of its maximum.
Result<NdArray<bool>> b0_mask(const NdView<float>& data, std::span<const double> bvals, double b0_threshold);

}  // namespace vistrel
