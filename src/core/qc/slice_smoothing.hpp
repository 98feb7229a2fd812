// In-plane Gaussian smoothing of a volume: separable passes along the two axes other than the slice
// axis, mirrored at the edges, each accumulated in float64 and stored as float32.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace vistrel {

// Weights exp(-0.5 k^2 / sigma^2) for k = -r ... r with r = floor(4 sigma + 0.5), divided by their
// sum (summed in order); the single weight 1 when sigma is 0. Requires a finite sigma >= 0.
std::vector<double> gaussian_kernel(double sigma);

// Mirror index of t into [0, n): ... 1 0 | 0 1 ... n-1 | n-1 n-2 ... (the edge sample repeats).
// Requires n > 0.
std::size_t reflect_index(std::ptrdiff_t t, std::size_t n);

// A box of voxels, inclusive bounds per axis.
struct VoxelBox {
  std::array<std::size_t, 3> lo, hi;
};

// Smooths contiguous (X, Y, Z) volumes in place along every axis except `slice_axis`, in increasing
// axis order, each pass reading the previous pass's output:
//   out[c] = sum_{m=0}^{2r} in[reflect(c - r + m)] * w[m]   (float64 sum, in order of m).
// Only the voxels of `keep` are guaranteed to hold smoothed values afterwards (the others may hold
// anything); every kept value is exactly what smoothing the whole volume gives, since each slice is
// smoothed on its own and the first pass is computed wherever the second one reads it.
// Holds its own scratch (one intermediate volume); one smoother per task.
class VolumeSmoother {
 public:
  VolumeSmoother(const std::vector<double>& kernel, const std::array<std::size_t, 3>& shape, std::size_t slice_axis,
                 const VoxelBox& keep);
  void smooth(float* volume);

 private:
  void pass(const float* in, float* out, std::size_t axis, const VoxelBox& box);

  const std::vector<double>* w_;
  std::array<std::size_t, 3> shape_;
  std::size_t slice_axis_;
  VoxelBox keep_;
  std::vector<float> tmp_;          // the intermediate volume
  std::vector<float> pad_;          // one mirrored line (passes along the last axis)
  std::vector<const float*> rows_;  // the input row of each tap
};

}  // namespace vistrel
