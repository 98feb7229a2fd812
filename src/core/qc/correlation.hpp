// Pearson correlations between whole volumes of a series over a voxel list.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/array.hpp"
#include "core/qc/qspace_pairs.hpp"
#include "core/voxel_loop.hpp"

namespace vistrel {

struct CorrMeans {
  double r;       // Pearson correlation; NaN for an empty list or a constant volume
  double mean_a;  // mean of volume a over the voxels
  double mean_b;
};

// Over the voxels in list order, in double precision: mean = sum / n, then
// r = sum (x - mean_a)(y - mean_b) / sqrt(sum (x - mean_a)^2 * sum (y - mean_b)^2).
// (NaN, NaN, NaN) when the list is empty.
CorrMeans corr_and_means(const NdView<float>& data, std::span<const Voxel> voxels, std::size_t a, std::size_t b);

// corr_and_means for every pair, in pair order. The series is walked block by block of voxels, each
// block read once per pass for all pairs, so the cost does not grow with the number of pairs times
// the size of the series; every sum still runs over the voxels in list order, so each result equals
// corr_and_means of its pair. Runs its parallel loops on the current pool.
std::vector<CorrMeans> correlate_pairs(const NdView<float>& data, std::span<const Voxel> voxels,
                                       std::span<const VolumePair> pairs);

}  // namespace vistrel
