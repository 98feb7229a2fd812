// Per-peak dispersion of an orientation distribution on the odf8 hemisphere: the FMLS lobe that
// holds a peak, its integral divided by its peak amplitude.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zvf/fmls.hpp"
#include "zvf/sphere/peak_finder.hpp"

namespace vistrel {

class DispersionSegmenter;

// The sphere structures every segmenter of one export shares (read-only): the hemisphere adjacency
// of the odf8 sphere and the integration weights of its 321 upper vertices.
class FixelDispersion {
 public:
  // Weights fitted with the Tournier basis of the largest even degree whose coefficient count fits
  // the hemisphere (22 for odf8); uniform weights when the fit fails. Built once per process on
  // first use (thread-safe) like the odf8 tables it derives from, and shared read-only.
  static const FixelDispersion& for_odf8_sphere();
  // A per-worker segmenter borrowing this object's tables (which must outlive it).
  DispersionSegmenter segmenter() const;

 private:
  FixelDispersion(zvf::Adjacency adjacency, zvf::IntegrationWeights weights);
  static FixelDispersion build_odf8();
  zvf::Adjacency adjacency_;
  zvf::IntegrationWeights weights_;
};

class DispersionSegmenter {
 public:
  // Appends one dispersion value per peak to `out`: segment the hemisphere amplitudes into lobes;
  // a peak takes the lobe of its closest vertex, else the lobe whose peak vertex is closest to it;
  // NaN without lobes. Scratch is reused between calls.
  void push_voxel(std::span<const float> amplitudes, std::span<const zvf::Peak> peaks, std::vector<float>& out);

 private:
  friend class FixelDispersion;
  explicit DispersionSegmenter(zvf::Fmls fmls);
  zvf::Fmls fmls_;
  std::span<const zvf::Vec3f> vertices_;
  std::vector<zvf::Lobe> lobes_;       // the voxel's lobes (records reused between calls)
  std::vector<std::int32_t> lobe_of_;  // hemisphere vertex -> index into the voxel's lobes, -1 for none
};

}  // namespace vistrel
