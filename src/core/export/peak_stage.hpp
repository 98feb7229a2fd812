// Peaks of SH rows on the odf8 hemisphere, shared by the exports: sampling, peak finding with SH
// refinement and per-peak dispersion, optionally QA and GFA; parallel over rows, assembled in
// row order so the result does not depend on the number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/export/float_rows.hpp"
#include "core/progress.hpp"
#include "zvf/sh/basis.hpp"
#include "zvf/sphere/peak_finder.hpp"

namespace vistrel {

struct PeakStageOptions {
  zvf::PeakFinderConfig finder;
  // The Tournier kind used to refine peaks on the continuous function.
  zvf::ShBasisKind refine;
  // Per-peak QA (amplitude above the row's smallest sample) and per-row GFA.
  bool qa_and_gfa = false;
  // Heartbeat, counting rows.
  std::string label;
  std::chrono::milliseconds interval{30000};
  bool quiet = true;
  LineSink sink = stderr_sink;
};

struct PeakStageResult {
  std::vector<std::uint32_t> counts;   // peaks per row
  std::vector<zvf::Vec3f> directions;  // all peaks in row order
  std::vector<float> amplitude, dispersion;
  std::vector<float> qa;   // per peak, not normalised (qa_and_gfa only)
  std::vector<float> gfa;  // per row (qa_and_gfa only)
};

// samples = plan * row in 32-bit arithmetic, negative and NaN values set to 0.
void sample_nonnegative(const zvf::BasisMatrix& plan, const Eigen::VectorXf& row, Eigen::VectorXf& samples);

// Builds the process-wide sphere tables of the peak stage once. Their first build (the fit of the
// FMLS integration weights) needs a few MB for a moment, so an export calls this before it holds
// its own large buffers, keeping that moment out of its peak memory.
void prepare_peak_stage();

// `plan`: the Tournier basis at the odf8 hemisphere with one column per SH column of `rows`.
// Rows are sampled with sample_nonnegative.
PeakStageResult extract_peaks(const FloatRows& rows, const zvf::BasisMatrix& plan, const PeakStageOptions& opt);

}  // namespace vistrel
