// Small fixed-size value types shared by the container's arrays and the sphere code.
#pragma once

#include <array>
#include <cstdint>

namespace vistrel::zvf {

// A direction or vertex (x, y, z) in 32-bit floats.
using Vec3f = std::array<float, 3>;
// A triangle as three vertex indices.
using Face = std::array<std::uint32_t, 3>;
// A 4 x 4 voxel-to-world affine, row by row.
using Affine4 = std::array<std::array<double, 4>, 4>;

}  // namespace vistrel::zvf
