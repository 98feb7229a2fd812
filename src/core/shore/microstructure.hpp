// The propagator scalar maps of a SHORE coefficient volume (RTOP, RTAP, RTPP, MSD, QIV, NG): units,
// rejection of implausible values as fit failures, display statistics, and their place in a dataset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/shore/basis.hpp"
#include "zvf/builder.hpp"

namespace vistrel {

// The scalars in their fixed order (computation, rejection, statistics and lines follow it).
inline constexpr std::size_t kMicrostructureCount = 6;
inline constexpr std::array<const char*, kMicrostructureCount> kMicrostructureNames = {"rtop", "rtap", "rtpp",
                                                                                     "msd",  "qiv",  "ng"};

// "um": RTOP in um^-3, RTAP um^-2, RTPP um^-1, MSD um^2, QIV um^5; "mm": the same in millimetres.
enum class MicrostructureUnits { um, mm };
// "um" or "mm"; any other text fails with "units must be 'um' or 'mm', got {units}" (quoted).
Result<MicrostructureUnits> microstructure_units(std::string_view text);

// The outlier factor the module functions use unless told otherwise: a value above ten times the
// 99th percentile of its scalar is far beyond what tissue gives and marks a failed fit.
inline constexpr float kDefaultOutlierFactor = 10.0f;

struct MicrostructureOptions {
  std::optional<float> outlier_factor;  // absent: no rejection and no outlier report
  MicrostructureUnits units = MicrostructureUnits::um;
  bool quiet = false;           // suppresses the standard-error lines
  LineSink sink = stderr_sink;  // where the lines go (one call per line)
};

struct ScalarDisplayStat {
  std::uint64_t finite_count = 0;
  // Absent when no value is finite.
  std::optional<float> min, median, p95, p99, max, suggested_max;
};

struct ScalarOutlierStat {
  std::uint64_t finite_count_before = 0;
  std::uint64_t rejected = 0;
  std::optional<float> threshold, p99;
};

struct MicrostructureOutlierReport {
  float factor = 0.0f;
  std::array<ScalarOutlierStat, kMicrostructureCount> scalars;  // in kMicrostructureNames order
};

struct MicrostructureScalars {
  // One list per scalar in kMicrostructureNames order, one value per mask voxel in voxel order.
  std::array<std::vector<float>, kMicrostructureCount> values;
  std::uint64_t n_voxels = 0;
  std::optional<MicrostructureOutlierReport> outliers;          // present when a factor was set
  std::array<ScalarDisplayStat, kMicrostructureCount> display;  // in kMicrostructureNames order
};

// The scalars of every true voxel of `mask` (X, Y, Z), read from the first K channels of
// `coefficients` (X, Y, Z, K' >= K). `directions`, when given, holds one direction per mask voxel in
// voxel order for RTAP/RTPP ((0, 0, 0) where there is none); without it RTAP and RTPP are NaN.
// Runs its per-voxel work on the current pool. Fewer than K channels, a mask of another grid or a
// direction count other than the voxel count are caller bugs (std::logic_error).
MicrostructureScalars compute_microstructure(const NdView<float>& coefficients, const ShoreBasis& basis,
                                             const NdArray<bool>& mask,
                                             std::optional<std::span<const std::array<double, 3>>> directions,
                                             const MicrostructureOptions& options);

// Adds the six lists as float32 data-per-voxel arrays and the header values
// "vistrel_microstructure_display" and (with an outlier report) "vistrel_microstructure_outliers".
void embed_microstructure_dpvs(zvf::ZvfBuilder& builder, const MicrostructureScalars& scalars);

}  // namespace vistrel
