/*
 * Computes one dispersion value per peak of a voxel's orientation distribution on the odf8
 * hemisphere. A single process-wide FixelDispersion holds the sphere's adjacency and integration
 * weights, and each worker takes a DispersionSegmenter from it. push_voxel segments the amplitudes
 * into lobes with FMLS, matches each peak to a lobe, and appends that lobe's integral over its
 * peak value. The lobe_of_ scratch map is filled for the voxel's lobes and reset to -1 before
 * returning, so the next call starts clean.
 */
#include "core/export/fixel_dispersion.hpp"

#include <cmath>
#include <limits>

#include "zvf/sh/basis.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel {
namespace {

// This is the absolute cosine for unit vectors, so antipodal directions count as the same
// orientation.
float abs_dot(const zvf::Vec3f& a, const zvf::Vec3f& b) { return std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]); }

}  // namespace

FixelDispersion::FixelDispersion(zvf::Adjacency adjacency, zvf::IntegrationWeights weights)
    : adjacency_(std::move(adjacency)), weights_(std::move(weights)) {}

const FixelDispersion& FixelDispersion::for_odf8_sphere() {
  // A function-local static is initialised once, in a thread-safe way, on the first call.
  static const FixelDispersion shared = build_odf8();
  return shared;
}

FixelDispersion FixelDispersion::build_odf8() {
  const auto hemi = zvf::odf8_hemisphere_ras();
  const std::size_t h = hemi.size();
  unsigned degree = 0;
  while ((degree + 3) * (degree + 4) / 2 <= h) degree += 2;
  const zvf::BasisMatrix design = zvf::sh2amp_cart(hemi, degree);
  auto fitted = zvf::IntegrationWeights::fitted(
      h, static_cast<std::size_t>(design.cols()),
      std::span<const float>(design.data(), static_cast<std::size_t>(design.size())));
  return FixelDispersion(zvf::hemisphere_adjacency(zvf::odf8_vertices_ras(), zvf::odf8_faces()),
                         fitted ? std::move(*fitted) : zvf::IntegrationWeights::uniform(h));
}

DispersionSegmenter FixelDispersion::segmenter() const {
  DispersionSegmenter s(zvf::Fmls(zvf::odf8_hemisphere_ras(), adjacency_, weights_, 0.0f, 0.0f, 1.0f));
  // vertices_ is the same point list that FMLS segments, so the vertex numbers in a lobe index it
  // directly.
  s.vertices_ = zvf::odf8_hemisphere_ras();
  s.lobe_of_.assign(s.vertices_.size(), -1);
  return s;
}

DispersionSegmenter::DispersionSegmenter(zvf::Fmls fmls) : fmls_(std::move(fmls)) {}

void DispersionSegmenter::push_voxel(std::span<const float> amplitudes, std::span<const zvf::Peak> peaks,
                                     std::vector<float>& out) {
  // A voxel without peaks appends nothing and skips segmentation entirely.
  if (peaks.empty()) return;
  fmls_.segment_into(amplitudes, lobes_);
  const std::vector<zvf::Lobe>& lobes = lobes_;
  if (lobes.empty()) {
    out.insert(out.end(), peaks.size(), std::numeric_limits<float>::quiet_NaN());
    return;
  }
  for (std::size_t i = 0; i < lobes.size(); ++i)
    for (auto v : lobes[i].vertices) lobe_of_[v] = static_cast<std::int32_t>(i);
  for (const auto& p : peaks) {
    std::size_t closest = 0;
    float best = -1.0f;
    // The closest vertex is the one with the largest |cos|. The strict > keeps the first vertex on
    // ties, and a NaN direction never beats -1, so closest stays 0.
    for (std::size_t v = 0; v < vertices_.size(); ++v) {
      const float d = abs_dot(vertices_[v], p.direction);
      if (d > best) {
        best = d;
        closest = v;
      }
    }
    std::int32_t lobe = lobe_of_[closest];
    if (lobe < 0) {  // the closest vertex lies outside every lobe: the lobe whose peak is closest (last on ties)
      float best_peak = -1.0f;
      for (std::size_t i = 0; i < lobes.size(); ++i) {
        const float d = abs_dot(vertices_[lobes[i].peak_vertex], p.direction);
        if (d >= best_peak) {
          best_peak = d;
          lobe = static_cast<std::int32_t>(i);
        }
      }
    }
    // This is reached only when every comparison failed, because a NaN dot product makes d >=
    // best_peak false for every lobe.
    if (lobe < 0) {  // a direction that compares with nothing (NaN)
      out.push_back(std::numeric_limits<float>::quiet_NaN());
      continue;
    }
    const zvf::Lobe& l = lobes[static_cast<std::size_t>(lobe)];
    // For example, an integral of 0.6 and a peak amplitude of 0.2 give a dispersion of 3.
    out.push_back(l.integral / l.peak_value);
  }
  // Only the vertices touched by this voxel are reset, which leaves every entry at -1 for the next
  // call without refilling the whole map.
  for (const auto& l : lobes)
    for (auto v : l.vertices) lobe_of_[v] = -1;
}

}  // namespace vistrel
