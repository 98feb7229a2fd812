/*
 * Links fixels into fibre chains and summarises their lengths. create resolves everything that
 * does not depend on directions: the angle, the metric and its threshold gate, the 26 neighbour
 * steps in world units, and the maps between fixels and voxels. run normalises the given
 * directions and picks, for each end of each eligible fixel, the best eligible neighbour fixel. It
 * then joins mutually chosen pairs with a union-find and returns the metric-weighted mean of chain
 * lengths.
 */
#include "zvf/fixel_qc/chains.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "zvf/fixel_qc/metric.hpp"

namespace vistrel::zvf {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The best partner of one fixel end: fixel `partner` entered at `partner_end` (0 forward, 1 backward).
struct EndLink {
  std::size_t partner = kNone;
  int partner_end = 0;
  double length_mm = 0.0;
};

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Union-find root lookup with path halving: each visited node is repointed at its grandparent,
// which keeps later lookups short.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

}  // namespace

ZvfResult<PreparedChains> PreparedChains::create(const ZvfDataset& dataset, const FixelQcSettings& settings) {
  PreparedChains c;
  auto cos_a = angle_cosine(settings.angle_degrees);
  if (!cos_a) return zvf_fail(cos_a.error());
  auto metric = resolve_primary_metric(dataset, settings.metric);
  if (!metric) return zvf_fail(metric.error());
  auto threshold = resolve_threshold_value(metric->values, settings.rule);
  if (!threshold) return zvf_fail(threshold.error());
  c.threshold_ = *threshold;
  c.eligible_.resize(metric->values.size());
  for (std::size_t i = 0; i < metric->values.size(); ++i)
    c.eligible_[i] = passes_threshold(settings.rule, c.threshold_, metric->values[i]);
  auto frame = from_header(dataset.header);
  if (!frame) return zvf_fail(frame.error());
  // With 2 mm isotropic voxels (M = 2I), the step (1, 1, 0) becomes world vector (2, 2, 0), with
  // length about 2.83 mm and unit (0.707, 0.707, 0).
  for (std::int64_t di = -1; di <= 1; ++di)
    for (std::int64_t dj = -1; dj <= 1; ++dj)
      for (std::int64_t dk = -1; dk <= 1; ++dk) {
        if (di == 0 && dj == 0 && dk == 0) continue;
        const Eigen::Vector3d w = frame->m * Eigen::Vector3d(double(di), double(dj), double(dk));
        const double len = w.norm();
        c.steps_.push_back({{di, dj, dk}, {w[0] / len, w[1] / len, w[2] / len}, len});
      }
  c.lookup_ = build_voxel_lookup(dataset);
  c.offsets_.resize(c.lookup_.coords.size() + 1);
  // The fixels of masked voxel v are the range [offsets_[v], offsets_[v + 1]), which the next loop
  // inverts into voxel_of_.
  for (std::size_t v = 0; v < c.offsets_.size(); ++v) c.offsets_[v] = dataset.offset(v);
  c.voxel_of_.resize(metric->values.size());
  for (std::size_t v = 0; v + 1 < c.offsets_.size(); ++v)
    for (std::uint32_t f = c.offsets_[v]; f < c.offsets_[v + 1]; ++f) c.voxel_of_[f] = v;
  c.metric_ = std::move(metric->values);
  c.cos_angle_ = *cos_a;
  return c;
}

ChainSummary PreparedChains::run(std::span<const Vec3f> directions) const {
  const std::size_t n = metric_.size();
  if (directions.size() != n) throw std::logic_error("chain search needs one direction per fixel");
  std::vector<std::array<double, 3>> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<double, 3> v = {directions[i][0], directions[i][1], directions[i][2]};
    const double sq = dot(v, v);
    // A zero direction stays zero; its dot product with every step is 0, which is below the
    // positive cos_35_, so it forms no link.
    if (sq != 0.0) {
      const double len = std::sqrt(sq);
      for (double& x : v) x /= len;
    }
    d[i] = v;
  }

  // Best partner of every end of every eligible fixel: end 2i forward (along d_i), 2i + 1 backward.
  std::vector<EndLink> link(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!eligible_[i]) continue;
    const auto& [ci, cj, ck] = lookup_.coords[voxel_of_[i]];
    for (int end = 0; end < 2; ++end) {
      const double sign = end == 0 ? 1.0 : -1.0;
      const std::array<double, 3> e = {sign * d[i][0], sign * d[i][1], sign * d[i][2]};
      double best = -std::numeric_limits<double>::infinity();
      EndLink& rec = link[2 * i + end];
      for (const NeighbourStep& s : steps_) {
        const double a = dot(s.unit, e);
        // A step counts only inside the fixed cone around the end's outward direction; the negated
        // test also rejects NaN.
        if (!(a >= cos_35_)) continue;
        const std::int64_t ni = ci + s.offset[0], nj = cj + s.offset[1], nk = ck + s.offset[2];
        if (!lookup_.inside(ni, nj, nk)) continue;
        const std::size_t v = lookup_.voxel_at[lookup_.position(ni, nj, nk)];
        if (v == VoxelLookup::npos) continue;
        for (std::size_t k = offsets_[v]; k < offsets_[v + 1]; ++k) {
          if (!eligible_[k]) continue;
          const double b = dot(d[k], e);
          // The partner's axis may lie within the angle of e in either sense, because fixel
          // directions carry no sign.
          if (!(std::abs(b) >= cos_angle_)) continue;
          const double score = std::abs(b) * a;
          if (score > best) {
            // b > 0 means the partner points along e, so the path enters it at its backward end
            // (1); otherwise it enters at the forward end (0). On a tied score the first candidate
            // found is kept.
            rec = {k, b > 0.0 ? 1 : 0, s.length_mm};
            best = score;
          }
        }
      }
    }
  }

  // Mutual links join fixels into chains; each link's length counts once.
  auto mutual = [&](std::size_t i, int end) {
    // A link holds only when the partner's chosen end points back at this same end of fixel i.
    const EndLink& rec = link[2 * i + end];
    if (rec.partner == kNone) return false;
    const EndLink& back = link[2 * rec.partner + rec.partner_end];
    return back.partner == i && back.partner_end == end;
  };
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  for (std::size_t i = 0; i < n; ++i)
    for (int end = 0; end < 2; ++end)
      if (eligible_[i] && mutual(i, end)) {
        const std::size_t a = find_root(parent, i), b = find_root(parent, link[2 * i + end].partner);
        // The smaller root becomes the parent, so each chain's root is its lowest fixel index.
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
  std::vector<double> length(n, 0.0);
  // Only the lower-indexed side of a mutual pair adds the link length, and the sum accumulates on
  // the chain's root.
  for (std::size_t i = 0; i < n; ++i)
    for (int end = 0; end < 2; ++end)
      if (eligible_[i] && mutual(i, end) && i < link[2 * i + end].partner)
        length[find_root(parent, i)] += link[2 * i + end].length_mm;

  double total = 0.0, weighted = 0.0, over_20 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!eligible_[i]) continue;
    // Every eligible fixel adds its metric to the total, even with no links; an unlinked fixel
    // contributes chain length 0.
    const double w = metric_[i], l = length[find_root(parent, i)];
    total += w;
    weighted += w * l;
    if (l >= 20.0) over_20 += w;
  }
  ChainSummary out;
  // Weights 1 and 3 on chains of 10 mm and 30 mm give (10 + 90) / 4 = 25 mm and a share over 20 mm
  // of 3 / 4. A zero total leaves both values absent.
  if (total > 0.0) {
    out.chain_length_mm = weighted / total;
    out.chain_weight_over_20mm = over_20 / total;
  }
  return out;
}

ZvfResult<ChainSummary> compute_fixel_chains(const ZvfDataset& dataset, const FixelQcSettings& settings) {
  auto prepared = PreparedChains::create(dataset, settings);
  if (!prepared) return zvf_fail(prepared.error());
  return prepared->run(dataset.directions());
}

}  // namespace vistrel::zvf
