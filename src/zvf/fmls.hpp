// FMLS fixel segmentation: an orientation function sampled on one hemisphere of a tessellated sphere
// is split into lobes grown around its maxima, visiting vertices from the largest magnitude down.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zvf/vec3.hpp"

namespace vistrel::zvf {

// One neighbour list per hemisphere vertex, in the order the neighbours were first met.
using Adjacency = std::vector<std::vector<std::size_t>>;

// Neighbours of the first floor(n/2) vertices, with the other vertices folded onto the hemisphere
// vertex nearest to their antipode (lowest index on ties), so that lobes wrap across the equator.
// Faces with an index >= n are skipped; a list never holds its own vertex or a duplicate.
Adjacency hemisphere_adjacency(std::span<const Vec3f> vertices, std::span<const Face> faces);

// Quadrature weights of the hemisphere vertices: the weighted sum over the hemisphere integrates an
// antipodally symmetric function over the whole sphere.
class IntegrationWeights {
 public:
  // 4 pi / max(h, 1) each, in 32-bit arithmetic; none for h = 0.
  static IntegrationWeights uniform(std::size_t h);
  // The minimum-norm weights integrating every basis function exactly, from an h x K design matrix
  // (row i: the K basis functions at vertex i, the first one the constant 1/sqrt(4 pi)); singular
  // values up to 1e-12 (absolute) are dropped. Nothing for inconsistent sizes or non-finite
  // weights; the caller then takes `uniform`.
  static std::optional<IntegrationWeights> fitted(std::size_t h, std::size_t k, std::span<const float> design);

  std::span<const float> values() const { return values_; }
  std::size_t size() const { return values_.size(); }

 private:
  explicit IntegrationWeights(std::vector<float> v) : values_(std::move(v)) {}
  std::vector<float> values_;
};

struct Lobe {
  std::vector<std::size_t> vertices;  // in order of addition
  std::size_t peak_vertex = 0;
  float integral = 0.0f;
  float peak_value = 0.0f;  // the largest magnitude in the lobe
  Vec3f mean_direction{};   // a unit axis
};

// The segmenter. It borrows the directions and weights (shared read-only between threads), keeps
// its own flat copy of the adjacency and owns scratch reused by every `segment` call, so each
// thread needs its own.
class Fmls {
 public:
  // directions, adjacency and weights must have the same length h (a programming error otherwise).
  Fmls(std::span<const Vec3f> directions, const Adjacency& adjacency, const IntegrationWeights& weights,
       float integral_threshold, float peak_threshold, float ratio_to_peak);

  // The positive lobes of one amplitude vector (h values), largest integral first; empty for a
  // wrong length or when no amplitude is finite and non-zero.
  std::vector<Lobe> segment(std::span<const float> amplitudes);
  // The same into `out`, reusing its records and their vertex lists: with the same `out` on every
  // call, the per-voxel work allocates nothing once the buffers have grown.
  void segment_into(std::span<const float> amplitudes, std::vector<Lobe>& out);

 private:
  struct WorkLobe {
    std::vector<std::size_t> vertices;
    double integral = 0.0;
    float peak = 0.0f;
    std::size_t peak_vertex = 0;
    std::array<double, 3> mean{};
    bool negative = false;
    std::uint32_t parent = 0;
  };

  std::uint32_t root(std::uint32_t id);
  void add_vertex(WorkLobe& lobe, std::size_t v, float a);
  void merge(WorkLobe& target, WorkLobe& source, std::uint32_t target_id);

  std::span<const Vec3f> directions_;
  // The adjacency as one array: the neighbours of v are neighbours_[first_[v]] .. neighbours_[first_[v + 1]].
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> neighbours_;
  std::span<const float> weights_;
  float integral_threshold_;
  float peak_threshold_;
  float ratio_to_peak_;
  // Scratch, reused by every call.
  // Visiting order: (magnitude rank key << 32) | vertex, ascending = largest magnitude first, then lowest vertex.
  std::vector<std::uint64_t> order_, order_spare_;
  std::vector<std::int32_t> lobe_of_;
  std::vector<WorkLobe> lobes_;  // the first nlobes_ are this call's lobe table
  std::size_t nlobes_ = 0;
  std::vector<std::uint32_t> adjacent_;
  std::vector<std::pair<std::size_t, std::uint32_t>> deferred_;
};

}  // namespace vistrel::zvf
