// Slice-wise signal dropout: every (volume, slice) pair scored against its two neighbouring slices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"

namespace vistrel {

struct OutlierSliceOptions {
  std::uint64_t axis = 2;          // slice axis of the image: 0, 1 or 2
  std::uint64_t min_voxels = 100;  // a slice is scored only with at least this many analysed voxels
  double smoothing_sigma = 2.0;    // in-plane Gaussian, in voxels; 0 disables smoothing
  double threshold = 2.5;          // a pair is flagged when its score is strictly greater
};

// Largest accepted smoothing sigma: its kernel radius is 65536 voxels, far beyond any image.
inline constexpr double kMaxSmoothingSigma = 16384.0;

struct OutlierSlices {
  std::vector<std::array<std::size_t, 2>> flagged;  // (volume, slice), row-major order
  NdArray<bool> flags;                               // (V, S)
  NdArray<double> ratio;                             // (V, S), NaN where not scored
  OutlierSliceOptions options;
};

// The checks outlier_slices makes before any computation: the mask's shape (Dimension), the slice
// axis and the smoothing sigma (Other).
Result<void> check_outlier_options(const NdView<float>& data, const NdView<bool>* mask,
                                   const OutlierSliceOptions& options);

// data (X, Y, Z, V) read in place; mask (X, Y, Z) or null for every voxel.
Result<OutlierSlices> outlier_slices(const NdView<float>& data, const NdView<bool>* mask,
                                     const OutlierSliceOptions& options);

}  // namespace vistrel
