#include "core/voxel_loop.hpp"

#include <algorithm>

namespace vistrel {

std::vector<Voxel> collect_masked_voxels(const NdArray<bool>& mask) {
  std::vector<Voxel> out;
  const auto& sh = mask.shape();
  const std::size_t nx = sh[0], ny = sh[1], nz = sh[2];
  if (mask.size() == 0) return out;  // an empty grid, however long its other axes
  // Exactly the room the list needs: growing by doubling would hold up to twice that, and both
  // buffers at once while it moves.
  out.reserve(static_cast<std::size_t>(std::count(mask.data(), mask.data() + mask.size(), true)));
  std::size_t flat = 0;
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k, ++flat)
        if (mask[flat])
          out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k)});
  return out;
}

}  // namespace vistrel
