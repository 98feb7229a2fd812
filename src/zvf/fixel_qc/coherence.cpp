/*
 * Reduces each voxel to its strongest fixel, stored on dense arrays indexed by grid position, and
 * scores how many of these primary directions point at a neighbour with a nearly parallel primary
 * direction. create builds the arrays and resolves the threshold through set_rule. score can be
 * called repeatedly with different transforms, and set_rule can replace the threshold between
 * calls; the elasticity uses this to score at two fixed thresholds.
 */
#include "zvf/fixel_qc/coherence.hpp"

#include <cmath>

#include "zvf/fixel_qc/metric.hpp"

namespace vistrel::zvf {
namespace {

using Eigen::Vector3d;

Vector3d as_vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

}  // namespace

ZvfResult<PreparedPrimary> PreparedPrimary::create(const ZvfDataset& dataset, const FixelQcSettings& settings) {
  PreparedPrimary p;
  auto cos_a = angle_cosine(settings.angle_degrees);
  if (!cos_a) return zvf_fail(cos_a.error());
  auto metric = resolve_primary_metric(dataset, settings.metric);
  if (!metric) return zvf_fail(metric.error());
  auto frame = from_header(dataset.header);
  if (!frame) return zvf_fail(frame.error());
  const VoxelLookup lookup = build_voxel_lookup(dataset);

  p.cos_angle_ = *cos_a;
  p.frame_ = *frame;
  p.dims_ = lookup.dims;
  // Grid positions outside the mask or without fixels keep a zero direction and metric 0, which
  // set_rule and score treat as having no primary fixel.
  p.direction_.assign(lookup.voxel_at.size(), {0.0, 0.0, 0.0});
  p.metric_.assign(lookup.voxel_at.size(), 0.0f);
  const std::vector<Vec3f> dirs = dataset.directions();
  for (std::size_t v = 0; v < lookup.coords.size(); ++v) {
    const std::uint32_t first = dataset.offset(v), end = dataset.offset(v + 1);
    if (first == end) continue;
    std::uint32_t best = first;
    // The strict > keeps the lowest-index fixel when metric values tie.
    for (std::uint32_t f = first + 1; f < end; ++f)
      if (metric->values[f] > metric->values[best]) best = f;
    const auto& [c0, c1, c2] = lookup.coords[v];
    const std::size_t pos = lookup.position(c0, c1, c2);
    p.direction_[pos] = {dirs[best][0], dirs[best][1], dirs[best][2]};
    p.metric_[pos] = metric->values[best];
  }
  if (auto r = p.set_rule(settings.rule); !r) return zvf_fail(r.error());
  return p;
}

ZvfResult<void> PreparedPrimary::set_rule(const ThresholdRule& rule) {
  std::vector<float> values;
  // Only a quantile needs data, taken over positions that have a primary fixel; a fixed value
  // ignores the list, so none is built for it.
  if (std::holds_alternative<Quantile>(rule))
    for (std::size_t pos = 0; pos < direction_.size(); ++pos)
      if (as_vec(direction_[pos]).squaredNorm() > 0.0) values.push_back(metric_[pos]);
  auto threshold = resolve_threshold_value(values, rule);
  if (!threshold) return zvf_fail(threshold.error());
  // The rule and threshold are replaced only after resolution succeeds, so a failed call leaves
  // the previous ones in place.
  rule_ = rule;
  threshold_ = *threshold;
  return {};
}

PrimaryCoherence PreparedPrimary::score(const Eigen::Matrix3d& t) const {
  PrimaryCoherence out;
  out.threshold = threshold_;
  double total = 0.0, coherent = 0.0;
  const auto nx = static_cast<double>(dims_[0]), ny = static_cast<double>(dims_[1]), nz = static_cast<double>(dims_[2]);
  // Whether the voxel at (i, j, k) + s, if inside the grid, has a primary direction within the angle of tp.
  auto aligned = [&](double i, double j, double k, const Vector3d& tp) {
    // Bounds are tested in double before the cast, so negative coordinates are rejected instead of
    // wrapping.
    if (!(i >= 0 && i < nx && j >= 0 && j < ny && k >= 0 && k < nz)) return false;
    const std::size_t pos = (static_cast<std::size_t>(i) * dims_[1] + static_cast<std::size_t>(j)) * dims_[2] +
                            static_cast<std::size_t>(k);
    const Vector3d tf = t * as_vec(direction_[pos]);
    const double c = tf.norm() * tp.norm();
    // The absolute cosine is compared with cos_angle_ scaled by both norms, which avoids
    // normalising and makes a zero vector fail.
    return c > 0.0 && std::abs(tf.dot(tp)) >= c * cos_angle_;
  };
  std::size_t pos = 0;
  for (std::size_t i = 0; i < dims_[0]; ++i)
    for (std::size_t j = 0; j < dims_[1]; ++j)
      for (std::size_t k = 0; k < dims_[2]; ++k, ++pos) {
        const Vector3d tp = t * as_vec(direction_[pos]);
        if (!(tp.squaredNorm() > 0.0)) continue;
        const float kp = metric_[pos];
        if (!passes_threshold(rule_, threshold_, kp)) continue;
        ++out.evaluated_voxels;
        total += kp;
        // After normalising, at least one component of this voxel-unit step has magnitude of at
        // least 1/sqrt(3) and rounds to ±1, so the offset is never zero; g = (0.9, 0.3, 0.3) gives
        // (1, 0, 0).
        const Vector3d g = (frame_.m_inv * tp).normalized();
        const double s0 = std::round(g[0]), s1 = std::round(g[1]), s2 = std::round(g[2]);
        const double di = static_cast<double>(i), dj = static_cast<double>(j), dk = static_cast<double>(k);
        // A voxel counts as connected when either neighbour along its axis holds a parallel or
        // antiparallel primary direction.
        if (aligned(di + s0, dj + s1, dk + s2, tp) || aligned(di - s0, dj - s1, dk - s2, tp)) {
          ++out.connected_voxels;
          coherent += kp;
        }
      }
  if (total > 0.0) out.coherence = coherent / total;
  return out;
}

ZvfResult<PrimaryCoherence> compute_primary_coherence(const ZvfDataset& dataset, const FixelQcSettings& settings) {
  auto prepared = PreparedPrimary::create(dataset, settings);
  if (!prepared) return zvf_fail(prepared.error());
  return prepared->score(Eigen::Matrix3d::Identity());
}

ZvfResult<std::optional<double>> coherence_threshold_elasticity(const ZvfDataset& dataset,
                                                                const FixelQcSettings& settings) {
  auto prepared = PreparedPrimary::create(dataset, settings);
  if (!prepared) return zvf_fail(prepared.error());
  const std::optional<float> c = prepared->threshold();
  // A missing or non-positive threshold gives success with no value, not an error.
  if (!c || !(*c > 0.0f)) return std::optional<double>();
  std::optional<double> m[2];
  const float factors[2] = {0.8f, 1.25f};
  for (int f = 0; f < 2; ++f) {
    // FixedValue also changes the gate from >= to strict >.
    if (auto r = prepared->set_rule(FixedValue{factors[f] * *c}); !r) return zvf_fail(r.error());
    m[f] = prepared->score(Eigen::Matrix3d::Identity()).coherence;
  }
  if (!m[0] || !m[1] || !(*m[0] > 0.0) || !(*m[1] > 0.0)) return std::optional<double>();
  // Coherences of 0.5 at 0.8c and 0.6 at 1.25c give ln(1.2) / ln(1.5625) ≈ 0.41.
  return std::optional<double>(std::log(*m[1] / *m[0]) / 0.44628710262841953);
}

}  // namespace vistrel::zvf
