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

// The largest b-value (s/mm^2) counted as b=0 unless the caller says otherwise: scanners label their
// b=0 volumes with small non-zero b-values (the imaging gradients' own weighting, a few s/mm^2), and
// no diffusion-weighted shell in use lies anywhere near 50.
inline constexpr double kDefaultB0Threshold = 50.0;
// The b-value distance (s/mm^2) within which a volume joins a shell: the b-values of one shell
// scatter by a few tens (rounding, gradient non-linearity), distinct shells lie hundreds apart.
inline constexpr double kShellTolerance = 50.0;

struct Shell {
  std::vector<std::size_t> indices;  // ascending volume order
  double b = 0.0;                    // running mean of the members' b-values; 0.0 for the b=0 group
};

struct GradientTable {
  std::vector<double> bvals;
  std::vector<std::array<double, 3>> bvecs;  // as given, never normalised
  double big_delta = 0.0;                    // seconds
  double small_delta = 0.0;                  // seconds
  double b0_threshold = kDefaultB0Threshold;  // b <= b0_threshold counts as b=0
  DeltaSource delta_source = DeltaSource::estimated_tortoise;

  static constexpr double kDefaultGmax = 0.08;  // T/m

  // Fails with Dimension when the lists differ in length. Both deltas given -> user_supplied;
  // otherwise both are estimated from the largest b-value.
  static Result<GradientTable> create(std::vector<double> bvals, std::vector<std::array<double, 3>> bvecs,
                                      std::optional<double> big_delta = std::nullopt,
                                      std::optional<double> small_delta = std::nullopt,
                                      std::optional<double> gmax = std::nullopt,
                                      double b0_threshold = kDefaultB0Threshold);

  std::size_t size() const { return bvals.size(); }
  bool is_b0(std::size_t i) const { return bvals[i] <= b0_threshold; }
};

// The b=0 group first (if any), then the diffusion-weighted shells by ascending mean.
std::vector<Shell> shells(const GradientTable& table, double tol);

}  // namespace vistrel
