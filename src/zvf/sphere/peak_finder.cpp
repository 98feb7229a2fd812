/*
 * Finds peaks of amplitudes sampled on sphere vertices and can refine them on the continuous SH
 * function. create turns triangle edges into a compressed adjacency list; find_peaks_into keeps
 * positive vertices no smaller than any neighbour, orders them by amplitude, and accepts them
 * above a fraction of the strongest and farther than the separation angle, up to sign, from every
 * peak already accepted. find_peaks_rows runs this per row in parallel and flattens the results,
 * and the SH variants pass each accepted peak through refine_with_sh, a capped Newton-like walk
 * along the gradient.
 */
#include "zvf/sphere/peak_finder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "zvf/sh/derivatives.hpp"

namespace vistrel::zvf {

SpherePeakFinder SpherePeakFinder::create(std::span<const Vec3f> vertices, std::span<const Face> faces,
                                          PeakFinderConfig config) {
  SpherePeakFinder f;
  f.vertices_.assign(vertices.begin(), vertices.end());
  f.config_ = config;
  // Degrees to radians; the default 25 degrees gives cos_min_ of about 0.906.
  f.cos_min_ = std::cos(config.min_separation_deg * 0.017453292f);
  const std::size_t n = vertices.size();
  // Temporary per-vertex lists; the std::find in link keeps each list free of duplicates.
  std::vector<std::vector<std::uint32_t>> adj(n);
  auto link = [&](std::uint32_t a, std::uint32_t b) {
    if (std::find(adj[a].begin(), adj[a].end(), b) == adj[a].end()) adj[a].push_back(b);
    if (std::find(adj[b].begin(), adj[b].end(), a) == adj[b].end()) adj[b].push_back(a);
  };
  for (const auto& t : faces) {
    // A face with any vertex outside the set contributes no edge at all, not even between its
    // in-range vertices.
    if (t[0] >= n || t[1] >= n || t[2] >= n) continue;
    link(t[0], t[1]);
    link(t[1], t[2]);
    link(t[2], t[0]);
  }
  // nbr_offsets_ ends with n + 1 entries: the neighbours of vertex i sit at nbr_[nbr_offsets_[i]]
  // up to nbr_[nbr_offsets_[i + 1]].
  f.nbr_offsets_.assign(1, 0);
  for (const auto& a : adj) {
    f.nbr_.insert(f.nbr_.end(), a.begin(), a.end());
    f.nbr_offsets_.push_back(static_cast<std::uint32_t>(f.nbr_.size()));
  }
  return f;
}

SpherePeakFinder SpherePeakFinder::for_dsistudio_odf8(PeakFinderConfig config) {
  const auto& v = odf8_vertices_ras();
  // Only the first 321 vertices are passed, so faces reaching the lower half are dropped by
  // create.
  return create(std::span<const Vec3f>(v.data(), kOdf8Hemisphere), odf8_faces(), config);
}

std::span<const std::uint32_t> SpherePeakFinder::neighbours(std::size_t i) const {
  return std::span<const std::uint32_t>(nbr_).subspan(nbr_offsets_[i], nbr_offsets_[i + 1] - nbr_offsets_[i]);
}

std::vector<Peak> SpherePeakFinder::find_peaks(std::span<const float> a) const {
  std::vector<Peak> peaks;
  find_peaks_into(a, peaks);
  return peaks;
}

void SpherePeakFinder::find_peaks_into(std::span<const float> a, std::vector<Peak>& peaks) const {
  peaks.clear();
  if (a.size() != vertices_.size())
    throw std::logic_error("find_peaks: amplitude count does not match the vertex count");
  // thread_local keeps parallel callers such as find_peaks_rows from sharing the scratch, and its
  // capacity persists between calls.
  thread_local std::vector<std::uint32_t> cand;  // per-thread scratch
  cand.clear();
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    // The negated test skips zero, negative and NaN amplitudes.
    if (!(a[i] > 0.0f)) continue;
    bool ok = true;
    for (auto j : neighbours(i))
      if (!(a[i] >= a[j])) {
        ok = false;
        break;
      }
    if (ok) cand.push_back(i);
  }
  if (cand.empty()) return;
  // Largest first; equal amplitudes keep vertex order (a stable insertion sort: candidates are few).
  for (std::size_t i = 1; i < cand.size(); ++i) {
    const std::uint32_t c = cand[i];
    std::size_t j = i;
    // The strict < never moves a candidate past an equal one, which keeps the sort stable.
    for (; j > 0 && a[cand[j - 1]] < a[c]; --j) cand[j] = cand[j - 1];
    cand[j] = c;
  }
  // With the strongest candidate at 2.0 and the default 0.5, candidates below 1.0 are skipped.
  const float t = config_.relative_threshold * a[cand[0]];
  for (auto i : cand) {
    if (a[i] < t) continue;
    const Vec3f& d = vertices_[i];
    bool close = false;
    for (const auto& p : peaks) {
      const float dot = d[0] * p.direction[0] + d[1] * p.direction[1] + d[2] * p.direction[2];
      // |dot| makes antipodes count as close; a candidate is tested only against peaks already
      // accepted, not against rejected ones.
      if (std::fabs(dot) > cos_min_) {
        close = true;
        break;
      }
    }
    if (close) continue;
    peaks.push_back({a[i], d});
    if (peaks.size() >= config_.npeaks) break;
  }
}

PeakRows SpherePeakFinder::find_peaks_rows(std::span<const float> rows, std::size_t nrows) const {
  const std::size_t nv = vertices_.size();
  if (rows.size() != nrows * nv) throw std::logic_error("find_peaks_rows: row data does not match rows x vertices");
  // One vector per row keeps the tasks' outputs apart; the serial flattening below preserves row
  // order.
  std::vector<std::vector<Peak>> per(nrows);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nrows, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) per[i] = find_peaks(rows.subspan(i * nv, nv));
  });
  PeakRows out;
  out.offsets.reserve(nrows + 1);
  out.offsets.push_back(0);
  for (const auto& p : per) {
    for (const auto& pk : p) {
      out.directions.push_back(pk.direction);
      out.amplitudes.push_back(pk.amplitude);
    }
    // Offsets are cumulative peak counts, so row r's peaks end where row r + 1's begin.
    out.offsets.push_back(static_cast<std::uint32_t>(out.directions.size()));
  }
  return out;
}

std::vector<Peak> SpherePeakFinder::find_peaks_with_sh(std::span<const float> amplitudes, std::span<const float> coeffs,
                                                       const ShBasisKind& kind) const {
  std::vector<Peak> out;
  find_peaks_with_sh_into(amplitudes, coeffs, kind, out);
  return out;
}

void SpherePeakFinder::find_peaks_with_sh_into(std::span<const float> amplitudes, std::span<const float> coeffs,
                                               const ShBasisKind& kind, std::vector<Peak>& out) const {
  // Survivors are compacted to the front in place; kept never exceeds the index being read, so
  // writes never overtake reads.
  find_peaks_into(amplitudes, out);
  std::size_t kept = 0;
  for (const auto& p : out) {
    const Peak r = refine_with_sh(p.direction, coeffs, kind);
    // Refined peaks are neither re-sorted nor re-thinned, so refinement can change their amplitude
    // order.
    if (std::isfinite(r.amplitude) && r.amplitude > 0.0f) out[kept++] = r;
  }
  out.resize(kept);
}

Peak refine_with_sh(const Vec3f& direction, std::span<const float> coeffs, const ShBasisKind& kind) {
  double d[3] = {direction[0], direction[1], direction[2]};
  auto normalise = [](double* v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (n != 0.0)
      for (int i = 0; i < 3; ++i) v[i] /= n;
  };
  normalise(d);
  double first_f = 0.0;
  for (int pass = 0; pass < 50; ++pass) {
    // theta is the polar angle from +z, and phi is the azimuth in the x-y plane.
    const double phi = std::atan2(d[1], d[0]);
    const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
    const auto [f, gt, gp, htt, htp, hpp] = derivatives(kind, coeffs, theta, phi);
    if (pass == 0) first_f = f;
    const double gn = std::sqrt(gt * gt + gp * gp);
    // (ut, up) is the unit uphill direction in the tangent plane; a zero gradient gives a zero
    // direction, and the step then moves nothing.
    const double ut = gn != 0.0 ? gt / gn : 0.0;
    const double up = gn != 0.0 ? gp / gn : 0.0;
    // The second derivative along that direction.
    const double kappa = ut * ut * htt + 2.0 * ut * up * htp + up * up * hpp;
    // The Newton step to the maximum of the parabola along the line, e.g. gradient 0.5 and kappa
    // -10 give 0.05; zero curvature takes the largest step.
    double s = kappa == 0.0 ? 0.2 : -(gt * ut + gp * up) / kappa;
    s = std::min(std::fabs(s), 0.2);  // NaN stays NaN
    const double ct = std::cos(theta), st = std::sin(theta), cp = std::cos(phi), sp = std::sin(phi);
    // et and ep are the unit tangents along increasing theta and phi; d moves along them by s and
    // is then renormalised.
    const double et[3] = {ct * cp, ct * sp, -st};
    const double ep[3] = {-sp, cp, 0.0};
    for (int i = 0; i < 3; ++i) d[i] += s * (ut * et[i] + up * ep[i]);
    normalise(d);
    // Converged once the step is below 1e-4: the amplitude is f from the start of this pass, and
    // the direction is the moved one.
    if (s < 1e-4)
      return {static_cast<float>(f), {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])}};
  }
  // No convergence: the starting direction, normalised in 32-bit floats.
  Vec3f start = direction;
  const float n = std::sqrt(start[0] * start[0] + start[1] * start[1] + start[2] * start[2]);
  if (n != 0.0f)
    for (auto& c : start) c /= n;
  // first_f is the value at the starting direction; a NaN or non-positive value makes
  // find_peaks_with_sh_into drop the peak.
  return {static_cast<float>(first_f), start};
}

const SpherePeakFinder& standard_peak_finder() {
  // Built on first call; the initialisation of a function-local static is thread-safe.
  static const SpherePeakFinder f = SpherePeakFinder::for_dsistudio_odf8(PeakFinderConfig{});
  return f;
}

}  // namespace vistrel::zvf
