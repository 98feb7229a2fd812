// Voxel-to-world affines.
#pragma once

#include <Eigen/Core>

namespace vistrel {

// The upper-left 3x3 block with every column scaled to unit length (a zero column stays zero).
// No orthogonalisation: a sheared affine gives unit columns that are not orthogonal.
Eigen::Matrix3d affine_rotation(const Eigen::Matrix4d& affine);

}  // namespace vistrel
