// The model-free quality report of a diffusion-weighted series and its warnings.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/qc/outlier_slices.hpp"
#include "core/qspace.hpp"

namespace vistrel {

struct QcOptions {
  double b0_threshold = kDefaultB0Threshold;
  OutlierSliceOptions outlier_slices;
};

struct QcReport {
  std::array<std::size_t, 3> dimensions{};
  std::size_t n_volumes = 0;
  std::size_t n_dwi_volumes = 0;  // b > b0_threshold
  std::size_t n_b0_volumes = 0;
  double max_b = 0.0;  // from 0.0, NaN ignored
  std::optional<std::size_t> mask_voxels;
  std::optional<double> ndc;
  std::optional<double> ndc_masked;
  std::optional<double> dwi_contrast_ratio;
  std::optional<double> dwi_contrast_ratio_masked;
  OutlierSlices outlier_slices;
  QcOptions options;
};

// Conventional quality limits of the warnings.
inline constexpr double kNdcLimit = 0.4;
inline constexpr double kDcrLimit = 1.1;

// data (X, Y, Z, N) read in place; mask (X, Y, Z) or null.
Result<QcReport> assess(const NdView<float>& data, const GradientTable& table, const NdView<bool>* mask,
                        const QcOptions& options);

// The warnings for values below the limits (a NaN value always warns).
std::vector<std::string> warnings(const QcReport& report);

}  // namespace vistrel
