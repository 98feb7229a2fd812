// Voxel-axis orientation of an affine (as nibabel's io_orientation) and the reordering of voxel
// grids into the canonical RAS+ order.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "zvf/vec3.hpp"

namespace vistrel::zvf {

// Input voxel axis k becomes output axis `target`, reversed when `sign` is -1.
struct AxisMap {
  int target = 0;
  int sign = 1;
  bool operator==(const AxisMap&) const = default;
};
using Orientation = std::array<AxisMap, 3>;
using Dims3 = std::array<std::size_t, 3>;

// The world axis (and direction) closest to each voxel axis of the affine.
Orientation nibabel_io_orientation(const Affine4& affine);
// The affine mapping output voxel coordinates of `ornt` back to input voxel coordinates.
Affine4 nibabel_inv_ornt_aff(const Orientation& ornt, const Dims3& dims);
Affine4 compose_affines(const Affine4& a, const Affine4& b);

struct CanonTransform {
  Orientation axes{{{0, 1}, {1, 1}, {2, 1}}};

  static CanonTransform identity() { return {}; }
  // The transform to RAS+ for the affine: always a permutation with signs (for a degenerate
  // affine, voxel axes left without a world axis take the free ones in increasing order).
  static CanonTransform from_affine(const Affine4& affine);
  bool is_identity() const { return *this == CanonTransform{}; }
  bool operator==(const CanonTransform&) const = default;

  // Reorders `in` (voxels x channels, row-major over `dims`, `voxel_bytes` bytes per voxel) into
  // `out` (same size); returns the new dimensions; `affine` becomes the affine of the new grid.
  // Buffers of the wrong size are a programming error (std::logic_error).
  Dims3 apply_bytes(const Dims3& dims, std::size_t voxel_bytes, Affine4& affine, std::span<const std::uint8_t> in,
                    std::span<std::uint8_t> out) const;

  template <class T>
  struct Applied {
    Dims3 dims;
    std::vector<T> data;
    Affine4 affine;
  };
  // (new dimensions, new data, new affine); the identity returns everything unchanged.
  template <class T>
    requires(!std::is_same_v<T, bool>)
  Applied<T> apply(const Dims3& dims, std::size_t channels, const Affine4& affine, std::span<const T> data) const {
    Applied<T> r{dims, std::vector<T>(data.begin(), data.end()), affine};
    if (is_identity()) return r;
    r.dims = apply_bytes(dims, channels * sizeof(T), r.affine,
                         {reinterpret_cast<const std::uint8_t*>(data.data()), data.size_bytes()},
                         {reinterpret_cast<std::uint8_t*>(r.data.data()), r.data.size() * sizeof(T)});
    return r;
  }
};

// new[target[k]] = old[k].
Dims3 reoriented_dims(const Dims3& dims, const CanonTransform& t);

}  // namespace vistrel::zvf
