// Spatial plausibility of a principal-direction map and the axis convention of the gradient table
// that produced it, from the fixel measures of the container library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/array.hpp"
#include "core/error.hpp"

namespace vistrel {

struct CoherenceOptions {
  float quantile = 0.1f;
  float angle_degrees = 15.0f;
  float gradient_table_quantile = 0.9f;
  bool check_gradient_table = true;
};

struct GradientTableCheck {
  std::string best;  // the label of the best axis permutation/flip
  bool current_is_best = true;
  std::optional<double> current_chain_length_mm;
  std::optional<double> best_chain_length_mm;
};

struct CoherenceReport {
  std::optional<double> coherence;
  std::optional<double> threshold_elasticity;
  std::uint64_t evaluated_voxels = 0;
  std::uint64_t connected_voxels = 0;
  std::optional<float> fa_threshold;
  std::optional<double> chain_length_mm;
  std::optional<double> chain_weight_over_20mm;
  std::optional<GradientTableCheck> gradient_table;
  CoherenceOptions options;
};

// principal_dir (X, Y, Z, 3), fa and mask (X, Y, Z), all read in place; the directions are in the
// image axes of `affine` unless `world_directions`.
Result<CoherenceReport> fixel_coherence(const NdView<float>& principal_dir, const NdView<float>& fa,
                                        const NdView<bool>& mask, const Eigen::Matrix4d& affine,
                                        bool world_directions, const CoherenceOptions& options);

// Best over current chain length when the gradient check ran, both lengths exist and the current
// one is positive.
std::optional<double> gradient_table_ratio(const CoherenceReport& report);

// At most one warning: the gradient table as used is not the best axis convention.
std::vector<std::string> warnings(const CoherenceReport& report);

}  // namespace vistrel
