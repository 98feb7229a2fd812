// Gradient tables: b-values, b-vectors, diffusion timing, b=0 detection and shell grouping.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace vistrel {

enum class DeltaSource { user_supplied, estimated_tortoise };

// "user_supplied" / "estimated_tortoise".
const char* delta_source_name(DeltaSource s);

struct Shell {
  std::vector<std::size_t> indices;  // ascending volume order
  double b = 0.0;                    // running mean of the members' b-values; 0.0 for the b=0 group
};

struct GradientTable {
  std::vector<double> bvals;
  std::vector<std::array<double, 3>> bvecs;  // as given, never normalised
  double big_delta = 0.0;                    // seconds
  double small_delta = 0.0;                  // seconds
  double b0_threshold = 50.0;
  DeltaSource delta_source = DeltaSource::estimated_tortoise;

  static constexpr double kDefaultGmax = 0.08;  // T/m

  // Fails with Dimension when the lists differ in length. Both deltas given -> user_supplied;
  // otherwise both are estimated from the largest b-value.
  static Result<GradientTable> create(std::vector<double> bvals, std::vector<std::array<double, 3>> bvecs,
                                      std::optional<double> big_delta = std::nullopt,
                                      std::optional<double> small_delta = std::nullopt,
                                      std::optional<double> gmax = std::nullopt);

  std::size_t size() const { return bvals.size(); }
  bool is_b0(std::size_t i) const { return bvals[i] <= b0_threshold; }
};

// The b=0 group first (if any), then the diffusion-weighted shells by ascending mean.
std::vector<Shell> shells(const GradientTable& table, double tol);

}  // namespace vistrel
