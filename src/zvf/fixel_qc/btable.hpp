// The b-table check: the chain measurement repeated for the 24 axis permutations and flips of the
// fixel directions (in the axes of the voxel grid), to find the convention with the longest fibres.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"
#include "zvf/fixel_qc/settings.hpp"

namespace vistrel::zvf {

// "120" maps (x, y, z) to (y, z, x); a suffix fx / fy / fz then negates that output component.
inline constexpr std::array<const char*, 24> kBTableLabels = {
    "012", "012fx", "012fy", "012fz", "021", "021fx", "021fy", "021fz", "102", "102fx", "102fy", "102fz",
    "120", "120fx", "120fy", "120fz", "210", "210fx", "210fy", "210fz", "201", "201fx", "201fy", "201fz"};

struct BTableCandidate {
  std::string label;
  std::optional<double> score;  // the candidate's chain_length_mm
};

struct BTableCheck {
  std::vector<BTableCandidate> candidates;  // in label order
  std::string best;
  std::optional<double> current_score;  // that of "012"
  std::optional<double> best_score;
  bool current_is_best = true;
};

ZvfResult<BTableCheck> check_btable(const ZvfDataset& dataset, const FixelQcSettings& settings);

}  // namespace vistrel::zvf
