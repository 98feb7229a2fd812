/*
 * Builds q-vectors from a gradient table and pairs each diffusion-weighted volume with one other
 * diffusion-weighted volume by a distance. dwi_indices picks the volumes, q_vectors scales the
 * b-vectors, and pair_up runs an all-pairs search in which each public finder supplies only its
 * distance.
 */
#include "core/qc/qspace_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace vistrel {
namespace {

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// For every diffusion-weighted i, the j != i of smallest distance(i, j) (nullopt distances are
// skipped); a later j replaces the best only when strictly closer.
template <class Distance>
std::vector<VolumePair> pair_up(const GradientTable& table, double b0_threshold, Distance&& distance) {
  const auto q = q_vectors(table);
  // The b-values are cut to the q-vectors' count, so every index from dwi_indices is valid in q.
  std::vector<double> b(table.bvals.begin(), table.bvals.begin() + static_cast<std::ptrdiff_t>(q.size()));
  const auto dw = dwi_indices(b, b0_threshold);
  std::vector<VolumePair> out;
  for (std::size_t i : dw) {
    std::optional<std::size_t> best;
    double best_d = 0.0;
    for (std::size_t j : dw) {
      if (j == i) continue;
      const std::optional<double> d = distance(q[i], q[j]);
      if (!d) continue;
      if (!best || *d < best_d) {
        best = j;
        best_d = *d;
      }
    }
    // A volume with no usable candidate, such as a lone diffusion-weighted volume, gets no pair at
    // all.
    if (best) out.emplace_back(i, *best);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> dwi_indices(const std::vector<double>& bvals, double b0_threshold) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < bvals.size(); ++i)
    if (bvals[i] > b0_threshold) out.push_back(i);
  return out;
}

std::vector<std::array<double, 3>> q_vectors(const GradientTable& table) {
  const std::size_t n = std::min(table.bvals.size(), table.bvecs.size());
  std::vector<Vec3> q(n);
  // Negative b-values are clamped to zero first, which gives a zero q-vector rather than a NaN
  // square root.
  for (std::size_t i = 0; i < n; ++i) q[i] = scale(table.bvecs[i], std::sqrt(std::max(table.bvals[i], 0.0)));
  return q;
}

std::vector<VolumePair> find_qspace_neighbors(const GradientTable& table, double b0_threshold) {
  return pair_up(table, b0_threshold, [](const Vec3& qi, const Vec3& qj) -> std::optional<double> {
    const double minus = norm(sub(qi, qj));
    const double plus = norm(add(qi, qj));
    return std::isnan(plus) ? minus : std::min(minus, plus);
  });
}

std::vector<VolumePair> find_qspace_contrast(const GradientTable& table, double b0_threshold) {
  return pair_up(table, b0_threshold, [](const Vec3& qi, const Vec3& qj) -> std::optional<double> {
    const double m = norm(qi);
    const double eps = std::max(m, 1.0) * 1e-8;
    // w·qi is the projection of qj onto qi, so p is the part of qj orthogonal to qi.
    const double w = dot(qi, qj) / (m * m);
    const Vec3 p = sub(qj, scale(qi, w));
    const double c = norm(p);
    // A tiny orthogonal part means qj is parallel or antiparallel to qi; eps scales with |qi| but
    // never drops below 1e-8.
    if (c <= eps) return std::nullopt;
    // Distance from qj to p stretched to |qi|. For example, qi = (1,0,0) and qj = (1,1,0) give p =
    // (0,1,0), a target of (0,1,0) and a distance of 1.
    return norm(sub(qj, scale(p, m / c)));
  });
}

}  // namespace vistrel
