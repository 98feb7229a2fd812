// Primary coherence: the metric-weighted share of voxels whose strongest fixel points at a
// neighbour voxel with a nearly parallel strongest fixel; and how that share depends on the
// threshold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"
#include "zvf/fixel_qc/grid.hpp"
#include "zvf/fixel_qc/settings.hpp"

namespace vistrel::zvf {

struct PrimaryCoherence {
  std::optional<double> coherence;
  std::uint64_t evaluated_voxels = 0;
  std::uint64_t connected_voxels = 0;
  std::optional<float> threshold;
};

// The strongest fixel of every voxel on dense per-position arrays, with the resolved threshold.
class PreparedPrimary {
 public:
  // Checks, in order, the angle, the metric, the header matrix and the threshold.
  static ZvfResult<PreparedPrimary> create(const ZvfDataset& dataset, const FixelQcSettings& settings);

  // Replaces the rule and re-resolves the threshold over the primary metric values.
  ZvfResult<void> set_rule(const ThresholdRule& rule);
  std::optional<float> threshold() const { return threshold_; }

  // Coherence of the primary directions transformed by T.
  PrimaryCoherence score(const Eigen::Matrix3d& t) const;

 private:
  PreparedPrimary() = default;

  std::vector<std::array<double, 3>> direction_;  // per grid position, zero without a primary fixel
  std::vector<float> metric_;                     // per grid position, 0 without a primary fixel
  ThresholdRule rule_;
  std::optional<float> threshold_;
  double cos_angle_ = 1.0;
  GridFrame frame_;
  std::array<std::size_t, 3> dims_{};
};

ZvfResult<PrimaryCoherence> compute_primary_coherence(const ZvfDataset& dataset, const FixelQcSettings& settings);

// ln(m_hi / m_lo) / ln 1.5625 for the coherences m_lo and m_hi at 0.8 and 1.25 times the resolved
// threshold; absent without a positive threshold or when either coherence is absent or 0.
ZvfResult<std::optional<double>> coherence_threshold_elasticity(const ZvfDataset& dataset,
                                                                const FixelQcSettings& settings);

}  // namespace vistrel::zvf
