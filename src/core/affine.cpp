/*
 * Takes the rotation part of an affine by scaling each column of its upper 3x3 block to unit
 * length.
 */
#include "core/affine.hpp"

#include <cmath>

namespace vistrel {

Eigen::Matrix3d affine_rotation(const Eigen::Matrix4d& affine) {
  Eigen::Matrix3d out;
  for (int c = 0; c < 3; ++c) {
    const double s = affine(0, c) * affine(0, c) + affine(1, c) * affine(1, c) + affine(2, c) * affine(2, c);
    // A zero column gives s = 0 and factor 0, so it stays zero.
    const double f = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (int r = 0; r < 3; ++r) out(r, c) = affine(r, c) * f;
  }
  return out;
}

}  // namespace vistrel
