// The fixed 362-vertex hemisphere (unit vectors, z >= 0, no two antipodal) that PAM5 files carry
// when the dataset names no sphere of its own. Built into the binary.
#pragma once

#include <cstddef>
#include <vector>

#include "zvf/vec3.hpp"

namespace vistrel::zvf {

inline constexpr std::size_t kHemisphere362Vertices = 362;

// Parsed once on first use (thread-safe).
const std::vector<Vec3f>& hemisphere362_vertices();

}  // namespace vistrel::zvf
