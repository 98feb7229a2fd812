/*
 * Predicts each voxel's signal by multiplying the basis design matrix for a gradient table with
 * that voxel's coefficients, in parallel over x-planes.
 */
#include "core/shore/synth.hpp"

#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vistrel {

NdArray<float> synthesize_volume(const ShoreBasis& basis, const NdView<float>& coefficients, const GradientTable& table) {
  // Built once for all voxels; its row count is the measurement count n of the output.
  const Eigen::MatrixXd a = basis.design_matrix(table);
  const std::size_t nx = coefficients.shape[0], ny = coefficients.shape[1], nz = coefficients.shape[2];
  const std::size_t k = coefficients.shape[3];
  if (k != basis.size()) throw std::logic_error("coefficient dim != basis size");
  const std::size_t n = static_cast<std::size_t>(a.rows());
  NdArray<float> out({nx, ny, nz, n});
  if (out.size() == 0) return out;  // no voxel (or no volume): nothing to walk, however long an axis
  // One task per x-plane; every task writes only its own plane.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nx, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    // Per-task buffers, reused for every voxel of the task's planes.
    Eigen::VectorXd c(static_cast<Eigen::Index>(k)), s(static_cast<Eigen::Index>(n));
    for (std::size_t x = range.begin(); x != range.end(); ++x)
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t z = 0; z < nz; ++z) {
          // A voxel whose coefficients are all exactly zero is skipped and keeps the contents the
          // output had at construction.
          bool any = false;
          for (std::size_t j = 0; j < k; ++j) {
            c[static_cast<Eigen::Index>(j)] = coefficients.at(x, y, z, j);
            any = any || c[static_cast<Eigen::Index>(j)] != 0.0;
          }
          if (!any) continue;
          // noalias lets Eigen write the product straight into s without a temporary.
          s.noalias() = a * c;
          float* dst = &out.at(x, y, z, std::size_t{0});
          for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[static_cast<Eigen::Index>(i)]);
        }
  });
  return out;
}

}  // namespace vistrel
