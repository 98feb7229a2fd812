/*
 * Finds which world axis each voxel axis of an affine points along, and reorders voxel grids to
 * match. nibabel_io_orientation reduces the affine's 3x3 part to the nearest orthogonal matrix and
 * picks a signed world axis for each voxel axis. CanonTransform::from_affine repairs that result
 * into a full signed permutation. apply_bytes then copies voxels into the permuted, flipped layout
 * and rewrites the affine by composing it with nibabel_inv_ornt_aff.
 */
#include "zvf/canon.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <Eigen/SVD>

namespace vistrel::zvf {

Orientation nibabel_io_orientation(const Affine4& affine) {
  Eigen::Matrix3d rs;
  for (int j = 0; j < 3; ++j) {
    double n = 0;
    for (int i = 0; i < 3; ++i) n += affine[i][j] * affine[i][j];
    // The column length is the voxel size along that axis; it is rounded through float and floored
    // at 1e-12 so that a zero column never divides by zero.
    const double zoom = std::max(static_cast<double>(static_cast<float>(std::sqrt(n))), 1e-12);
    for (int i = 0; i < 3; ++i) rs(i, j) = affine[i][j] / zoom;
  }
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(rs, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d s = svd.singularValues();
  // Singular values at or below max * 3 * machine epsilon count as zero, so U*V^T is summed only
  // over the rank that is really present.
  const double tol = s.maxCoeff() * 3 * 2.220446049250313e-16;
  Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
  for (int k = 0; k < 3; ++k)
    if (s(k) > tol) r += svd.matrixU().col(k) * svd.matrixV().col(k).transpose();
  std::array<int, 3> order = {0, 1, 2};
  std::array<double, 3> colmax{};
  for (int j = 0; j < 3; ++j) colmax[j] = r.col(j).cwiseAbs().maxCoeff();
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return colmax[a] > colmax[b]; });
  Orientation out{};
  for (int j : order) {
    int best = 0;
    for (int i = 1; i < 3; ++i)
      if (std::fabs(r(i, j)) > std::fabs(r(best, j))) best = i;
    out[j] = {best, r(best, j) < 0 ? -1 : 1};
    // Zeroing the chosen row stops later columns from taking the same world axis. A column left
    // all zero keeps best = 0 with sign +1, which can repeat a target.
    r.row(best).setZero();
  }
  return out;
}

Affine4 nibabel_inv_ornt_aff(const Orientation& ornt, const Dims3& dims) {
  Affine4 p{};
  for (int k = 0; k < 3; ++k) p[k][ornt[k].target] = 1.0;
  p[3][3] = 1.0;
  Affine4 f{};
  for (int k = 0; k < 3; ++k) {
    // For sign -1 the offset is -2c = dims - 1, so index x maps to dims - 1 - x (dims 10: 0 -> 9);
    // for sign +1 the offset is 0.
    const double c = -(static_cast<double>(dims[k]) - 1.0) / 2.0;
    f[k][k] = ornt[k].sign;
    f[k][3] = ornt[k].sign * c - c;
  }
  f[3][3] = 1.0;
  return compose_affines(f, p);
}

Affine4 compose_affines(const Affine4& a, const Affine4& b) {
  Affine4 c{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[i][k] * b[k][j];
      c[i][j] = s;
    }
  return c;
}

CanonTransform CanonTransform::from_affine(const Affine4& affine) {
  const Orientation o = nibabel_io_orientation(affine);
  CanonTransform t;
  std::array<bool, 3> used_in{}, used_out{};
  for (int w = 0; w < 3; ++w)
    for (int k = 0; k < 3; ++k)
      if (!used_in[k] && o[k].target == w) {
        t.axes[k] = {w, o[k].sign};
        used_in[k] = used_out[w] = true;
        break;
      }
  // Example: targets {0,0,2} give axis 0 -> 0 and axis 2 -> 2 in the first pass, then axis 1 takes
  // the free output axis 1 with sign +1.
  for (int k = 0; k < 3; ++k) {
    if (used_in[k]) continue;
    int w = 0;
    while (used_out[w]) ++w;
    t.axes[k] = {w, 1};
    used_out[w] = true;
  }
  return t;
}

Dims3 reoriented_dims(const Dims3& dims, const CanonTransform& t) {
  Dims3 out{};
  for (int k = 0; k < 3; ++k) out[t.axes[k].target] = dims[k];
  return out;
}

Dims3 CanonTransform::apply_bytes(const Dims3& dims, std::size_t voxel_bytes, Affine4& affine,
                                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
  const Dims3 nd = reoriented_dims(dims, *this);
  const std::size_t total = dims[0] * dims[1] * dims[2] * voxel_bytes;
  if (in.size() != total || out.size() != total)
    throw std::logic_error("canonical reordering: buffer size does not match the grid");
  // Output strides (in voxels) of the output axes, then for each input axis: the step in the
  // output and the start offset (reversed axes start at their far end).
  const std::size_t ostride[3] = {nd[1] * nd[2], nd[2], 1};
  std::ptrdiff_t step[3];
  std::ptrdiff_t start = 0;
  // Example: dims {2,3,4} with no permutation give strides {12,4,1}; reversing axis 2 gives step
  // -1 and start 3, so each row of 4 voxels is written backwards.
  for (int k = 0; k < 3; ++k) {
    const auto s = static_cast<std::ptrdiff_t>(ostride[axes[k].target]);
    if (axes[k].sign < 0) {
      step[k] = -s;
      start += s * static_cast<std::ptrdiff_t>(dims[k] == 0 ? 0 : dims[k] - 1);
    } else {
      step[k] = s;
    }
  }
  std::size_t src = 0;
  for (std::size_t i = 0; i < dims[0]; ++i)
    for (std::size_t j = 0; j < dims[1]; ++j) {
      std::ptrdiff_t dst = start + step[0] * static_cast<std::ptrdiff_t>(i) + step[1] * static_cast<std::ptrdiff_t>(j);
      for (std::size_t k = 0; k < dims[2]; ++k, ++src, dst += step[2])
        std::memcpy(out.data() + static_cast<std::size_t>(dst) * voxel_bytes, in.data() + src * voxel_bytes,
                    voxel_bytes);
    }
  // The new affine sends an output voxel back to its input voxel and then through the old affine
  // to world space.
  affine = compose_affines(affine, nibabel_inv_ornt_aff(axes, dims));
  return nd;
}

}  // namespace vistrel::zvf
