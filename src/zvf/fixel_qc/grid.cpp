/*
 * Builds the grid frame from the header's voxel-to-world matrix and the index from grid positions
 * to masked voxels. A singular matrix is returned as a format error, while a size mismatch between
 * the mask or offsets and the dimensions is thrown.
 */
#include "zvf/fixel_qc/grid.hpp"

#include <Eigen/LU>
#include <stdexcept>

namespace vistrel::zvf {

ZvfResult<GridFrame> from_header(const Header& header) {
  GridFrame f;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) f.m(r, c) = header.voxel_to_rasmm[r][c];
  f.n = f.m;
  // Dividing each column by its norm removes the voxel size, so M = diag(2, 2, 3) gives N = I.
  for (int c = 0; c < 3; ++c) f.n.col(c) /= f.m.col(c).norm();
  if (f.m.determinant() == 0.0 || f.n.determinant() == 0.0)
    return zvf_fail(ZvfError::format("VOXEL_TO_RASMM has a singular linear part"));
  f.m_inv = f.m.inverse();
  f.n_inv = f.n.inverse();
  return f;
}

VoxelLookup build_voxel_lookup(const ZvfDataset& dataset) {
  VoxelLookup l;
  for (int a = 0; a < 3; ++a) l.dims[a] = static_cast<std::size_t>(dataset.header.dimensions[a]);
  const std::size_t total = l.dims[0] * l.dims[1] * l.dims[2];
  if (dataset.mask_bytes.size() != total) throw std::logic_error("mask length does not match the dimensions");
  l.voxel_at.assign(total, VoxelLookup::npos);
  // p advances with k fastest, the same layout as position(), so masked voxels are numbered in
  // mask order.
  std::size_t p = 0;
  for (std::size_t i = 0; i < l.dims[0]; ++i)
    for (std::size_t j = 0; j < l.dims[1]; ++j)
      for (std::size_t k = 0; k < l.dims[2]; ++k, ++p)
        if (dataset.mask_bytes[p] != 0) {
          l.voxel_at[p] = l.coords.size();
          l.coords.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), static_cast<std::int64_t>(k)});
        }
  // Offsets are 4 bytes each, with one more entry than there are masked voxels.
  if (dataset.offsets_bytes.size() != 4 * (l.coords.size() + 1))
    throw std::logic_error("offsets do not match the masked voxels");
  return l;
}

}  // namespace vistrel::zvf
