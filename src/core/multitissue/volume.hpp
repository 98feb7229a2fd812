// The SS3T fit of every masked voxel of a single-shell series.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/dwi.hpp"
#include "core/error.hpp"
#include "core/multitissue/ss3t.hpp"

namespace vistrel {

struct Ss3tVolumeResult {
  NdArray<float> wm;   // (X, Y, Z, largest W)
  NdArray<float> gm;   // (X, Y, Z)
  NdArray<float> csf;  // (X, Y, Z)
  // Diagnostics (when requested); chosen_lmax and bic only with at least two plans.
  std::optional<NdArray<std::uint32_t>> iterations;
  std::optional<NdArray<float>> residual_l2;
  std::optional<NdArray<std::uint8_t>> converged;
  std::optional<NdArray<std::uint8_t>> chosen_lmax;
  std::optional<NdArray<float>> bic;
  std::vector<std::string> warnings;  // the plans' clamp warnings
  unsigned lmax_wm = 0;               // the largest effective WM order over the plans
};

Result<Ss3tVolumeResult> fit_volume_ss3t(const DwiData& dwi, const Ss3tResponses& responses,
                                         const Ss3tOptions& options, bool diagnostics);

}  // namespace vistrel
