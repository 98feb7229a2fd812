// Peaks of a function sampled on sphere vertices: local maxima over the triangulation's
// neighbourhoods, thresholded against the strongest and thinned by a minimum angle (antipodes
// counting as the same direction); optional refinement on the continuous SH function.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zvf/sh/basis.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel::zvf {

struct PeakFinderConfig {
  std::uint32_t npeaks = 5;
  float relative_threshold = 0.5f;
  float min_separation_deg = 25.0f;
};

struct Peak {
  float amplitude = 0.0f;
  Vec3f direction{};
};

// Peaks of many rows: offsets[r]..offsets[r+1] index the peaks of row r.
struct PeakRows {
  std::vector<std::uint32_t> offsets;
  std::vector<Vec3f> directions;
  std::vector<float> amplitudes;
};

class SpherePeakFinder {
 public:
  // Faces touching an index >= vertices.size() are ignored.
  static SpherePeakFinder create(std::span<const Vec3f> vertices, std::span<const Face> faces,
                                 PeakFinderConfig config);
  // The odf8 upper hemisphere (321 vertices) with all 1280 faces.
  static SpherePeakFinder for_dsistudio_odf8(PeakFinderConfig config);

  std::size_t nvertices() const { return vertices_.size(); }
  const std::vector<Vec3f>& vertices() const { return vertices_; }
  const PeakFinderConfig& config() const { return config_; }
  // Neighbours of vertex i (without duplicates).
  std::span<const std::uint32_t> neighbours(std::size_t i) const;

  // Strongest first; amplitudes.size() != nvertices() is a programming error.
  std::vector<Peak> find_peaks(std::span<const float> amplitudes) const;
  // `rows` holds nrows rows of nvertices() amplitudes.
  PeakRows find_peaks_rows(std::span<const float> rows, std::size_t nrows) const;
  // find_peaks, then refine_with_sh on each; refined peaks without a finite positive amplitude are dropped.
  std::vector<Peak> find_peaks_with_sh(std::span<const float> amplitudes, std::span<const float> coeffs,
                                       const ShBasisKind& kind) const;
  // The same two into `out` (replacing its contents): with the same `out` on every call, the
  // per-voxel work allocates nothing once it has grown.
  void find_peaks_into(std::span<const float> amplitudes, std::vector<Peak>& out) const;
  void find_peaks_with_sh_into(std::span<const float> amplitudes, std::span<const float> coeffs,
                               const ShBasisKind& kind, std::vector<Peak>& out) const;

 private:
  std::vector<Vec3f> vertices_;
  std::vector<std::uint32_t> nbr_offsets_;
  std::vector<std::uint32_t> nbr_;
  PeakFinderConfig config_;
  float cos_min_ = 0.0f;
};

// Moves a peak to the nearby maximum of the SH function (at most 50 gradient passes).
Peak refine_with_sh(const Vec3f& direction, std::span<const float> coeffs, const ShBasisKind& kind);

// The process-wide finder with the standard configuration on the odf8 hemisphere.
const SpherePeakFinder& standard_peak_finder();

}  // namespace vistrel::zvf
