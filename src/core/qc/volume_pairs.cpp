/*
 * Computes the neighbouring-DWI correlation and the DWI contrast ratio of a 4-D series. The public
 * entry points check the shapes, list the voxels (masked or all) and pass them to pair_measures.
 * pair_measures builds one list of volume pairs covering both measures and correlates every pair
 * in a single call. It then averages slices of the result: the neighbour pairs first, then, for
 * each triple, its (volume, neighbour) and (volume, contrast) pairs side by side.
 */
#include "core/qc/volume_pairs.hpp"

#include <vector>

#include "core/qc/correlation.hpp"
#include "core/qc/qspace_pairs.hpp"
#include "core/qc/voxel_list.hpp"
#include "zvf/format.hpp"

namespace vistrel {

// Reads data.shape[3] as the volume count, so the view must be 4-D; the mask is compared against
// the first three axes as a whole shape.
Result<void> check_shapes(const NdView<float>& data, std::size_t n_bvals, const NdView<bool>* mask) {
  if (data.shape[3] != n_bvals)
    return fail(VistrelError::dimension("data has " + std::to_string(data.shape[3]) +
                                        " volumes but the gradient table has " + std::to_string(n_bvals)));
  const std::vector<std::size_t> spatial(data.shape.begin(), data.shape.begin() + 3);
  if (mask && mask->shape != spatial)
    return fail(VistrelError::dimension("mask shape " + zvf::fmt_shape(mask->shape) +
                                        " does not match data spatial shape " + zvf::fmt_shape(spatial)));
  return {};
}

PairMeasures pair_measures(const NdView<float>& data, const GradientTable& table, std::span<const Voxel> voxels,
                           double b0_threshold, bool want_ndc, bool want_dcr) {
  const auto neighbors = find_qspace_neighbors(table, b0_threshold);
  // Triples (i, n, c): every contrast pair whose volume has a neighbour.
  std::vector<std::size_t> neighbor_of(table.size(), 0);
  // A volume listed twice among the neighbour pairs keeps the last neighbour given; has_neighbor
  // decides which contrast pairs can form triples.
  std::vector<char> has_neighbor(table.size(), 0);
  for (const auto& [i, n] : neighbors) {
    neighbor_of[i] = n;
    has_neighbor[i] = 1;
  }
  std::vector<VolumePair> pairs;  // the neighbour pairs (if wanted), then per triple (i, n) and (i, c)
  if (want_ndc) pairs = neighbors;
  const std::size_t first_triple = pairs.size();
  if (want_dcr)
    for (const auto& [i, c] : find_qspace_contrast(table, b0_threshold))
      if (has_neighbor[i]) {
        pairs.emplace_back(i, neighbor_of[i]);
        pairs.emplace_back(i, c);
      }
  // corr[k] belongs to pairs[k]. Example: two neighbour pairs and one contrast pair whose volume
  // has a neighbour give four pairs, first_triple 2, and that triple's pairs at positions 2 and 3.
  const auto corr = correlate_pairs(data, voxels, pairs);

  PairMeasures out;
  if (want_ndc && !neighbors.empty()) {
    double sum = 0.0;
    for (std::size_t k = 0; k < first_triple; ++k) sum += corr[k].r;
    out.ndc = sum / static_cast<double>(first_triple);
  }
  const std::size_t n_triples = (pairs.size() - first_triple) / 2;
  if (want_dcr && n_triples > 0) {
    double sum_a = 0.0, sum_b = 0.0;
    for (std::size_t t = 0; t < n_triples; ++t) {
      sum_a += corr[first_triple + 2 * t].r;
      sum_b += corr[first_triple + 2 * t + 1].r;
    }
    const double count = static_cast<double>(n_triples);
    // Both means divide by the same count, so the ratio equals sum_a / sum_b.
    out.dcr = (sum_a / count) / (sum_b / count);
  }
  return out;
}

Result<std::optional<double>> neighboring_dwi_correlation(const NdView<float>& data, const GradientTable& table,
                                                          const NdView<bool>* mask, double b0_threshold) {
  if (auto ok = check_shapes(data, table.size(), mask); !ok) return fail(ok.error());
  const auto voxels = voxel_list(spatial_shape(data), mask);
  return pair_measures(data, table, voxels, b0_threshold, true, false).ndc;
}

Result<std::optional<double>> dwi_contrast_ratio(const NdView<float>& data, const GradientTable& table,
                                                 const NdView<bool>* mask, double b0_threshold) {
  if (auto ok = check_shapes(data, table.size(), mask); !ok) return fail(ok.error());
  const auto voxels = voxel_list(spatial_shape(data), mask);
  return pair_measures(data, table, voxels, b0_threshold, false, true).dcr;
}

}  // namespace vistrel
