/*
 * Lists the voxel coordinates a measure visits, walking the grid in C order and skipping voxels
 * whose mask byte is zero; spatial_shape reads the first three axes of a series.
 */
#include "core/qc/voxel_list.hpp"

#include <cstdint>

namespace vistrel {

std::vector<Voxel> voxel_list(const std::array<std::size_t, 3>& shape, const NdView<bool>* mask) {
  const std::size_t nx = shape[0], ny = shape[1], nz = shape[2];
  std::vector<Voxel> out;
  // The voxel count is known in advance only without a mask.
  if (!mask) out.reserve(nx * ny * nz);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j) {
      // Mask strides are byte offsets from base, so the row start is found once per (i, j) and
      // each k adds its own stride.
      const char* row = mask ? mask->base + static_cast<std::ptrdiff_t>(i) * mask->strides[0] +
                                   static_cast<std::ptrdiff_t>(j) * mask->strides[1]
                             : nullptr;
      for (std::size_t k = 0; k < nz; ++k) {
        // NumPy bools are single bytes holding 0 or 1.
        if (row && row[static_cast<std::ptrdiff_t>(k) * mask->strides[2]] == 0) continue;
        out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)});
      }
    }
  return out;
}

std::array<std::size_t, 3> spatial_shape(const NdView<float>& data) {
  return {data.shape[0], data.shape[1], data.shape[2]};
}

}  // namespace vistrel
