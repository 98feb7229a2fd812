// The voxels a quality-control measure looks at: every voxel, or the true voxels of a mask.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/array.hpp"
#include "core/voxel_loop.hpp"

namespace vistrel {

// (i, j, k) in C order (i slowest, k fastest): every voxel of `shape` without a mask, otherwise the
// voxels where the mask is true. The mask must have the shape `shape`.
std::vector<Voxel> voxel_list(const std::array<std::size_t, 3>& shape, const NdView<bool>* mask);

// The spatial shape (X, Y, Z) of a 4-D series view.
std::array<std::size_t, 3> spatial_shape(const NdView<float>& data);

}  // namespace vistrel
