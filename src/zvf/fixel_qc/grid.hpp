// The voxel grid as the fixel measures see it: the linear part of the voxel-to-world affine and a
// dense map from grid positions to masked voxels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"
#include "zvf/header.hpp"

namespace vistrel::zvf {

// M is the upper-left 3x3 block of VOXEL_TO_RASMM, N the same with unit columns.
struct GridFrame {
  Eigen::Matrix3d m, m_inv, n, n_inv;
};

// Fails with Format when M or N is singular.
ZvfResult<GridFrame> from_header(const Header& header);

struct VoxelLookup {
  static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

  std::array<std::size_t, 3> dims{};
  std::vector<std::array<std::int64_t, 3>> coords;  // (i, j, k) per masked voxel, in masked order
  std::vector<std::size_t> voxel_at;                // per grid position (i Y + j) Z + k: masked voxel or npos

  std::size_t position(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return (static_cast<std::size_t>(i) * dims[1] + static_cast<std::size_t>(j)) * dims[2] + static_cast<std::size_t>(k);
  }
  bool inside(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return i >= 0 && j >= 0 && k >= 0 && static_cast<std::uint64_t>(i) < dims[0] &&
           static_cast<std::uint64_t>(j) < dims[1] && static_cast<std::uint64_t>(k) < dims[2];
  }
};

// The non-zero mask bytes, in row-major order, are the masked voxels.
VoxelLookup build_voxel_lookup(const ZvfDataset& dataset);

}  // namespace vistrel::zvf
