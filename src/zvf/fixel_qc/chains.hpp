// Fibre chains: fixels linked end to end through mutually best-aligned neighbours, and the
// metric-weighted mean length of the chains they belong to.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"
#include "zvf/fixel_qc/grid.hpp"
#include "zvf/fixel_qc/settings.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

struct ChainSummary {
  std::optional<double> chain_length_mm;
  std::optional<double> chain_weight_over_20mm;
};

// One of the 26 neighbour offsets with its unit world direction and length in millimetres.
struct NeighbourStep {
  std::array<std::int64_t, 3> offset;
  std::array<double, 3> unit;
  double length_mm;
};

// Everything of the chain search that does not depend on the fixel directions, so that the search
// can be repeated for other directions.
class PreparedChains {
 public:
  // Checks, in order, the angle, the metric, the threshold and the header matrix.
  static ZvfResult<PreparedChains> create(const ZvfDataset& dataset, const FixelQcSettings& settings);

  // The chain summary for `directions` (one per fixel of the dataset).
  ChainSummary run(std::span<const Vec3f> directions) const;

 private:
  PreparedChains() = default;

  VoxelLookup lookup_;
  std::vector<std::uint32_t> offsets_;  // NB_VOXELS + 1 entries
  std::vector<std::size_t> voxel_of_;   // masked voxel of every fixel
  std::vector<NeighbourStep> steps_;
  std::vector<float> metric_;
  std::vector<bool> eligible_;
  std::optional<float> threshold_;
  double cos_angle_ = 1.0;
  double cos_35_ = 0.8191520442889918;
};

ZvfResult<ChainSummary> compute_fixel_chains(const ZvfDataset& dataset, const FixelQcSettings& settings);

}  // namespace vistrel::zvf
