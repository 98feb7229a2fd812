#include "zvf/sphere/vertex_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vistrel::zvf {
namespace {

// Cells per cube-face edge: 3 faces (a direction and its opposite share a cell) of 16 x 16 cells
// keep about 20 of 362 hemisphere vertices per cell.
constexpr int kGrid = 16;
// Below this many vertices the full scan is as fast as a cell lookup.
constexpr std::size_t kMinCellVertices = 64;
// Vertices must be unit vectors to within kVertexTolerance (the built-in tables are, to float
// rounding) for the cells to be used; directions to within kDirectionTolerance (their length scales
// every product alike, so it does not change the winner). kMarginRadians is added to every cell's
// candidate radius: far above what the rounding of the products, of the vertex lengths and of the
// cell assignment can move a winner (under 1e-3 radians at the smallest cell).
constexpr double kVertexTolerance = 1e-5;
constexpr float kDirectionTolerance = 1e-3f;
constexpr double kMarginRadians = 0.02;

double angle_between(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  return std::acos(std::clamp(dot / (na * nb), -1.0, 1.0));
}

// The point of face `axis` (major coordinate +1) at face coordinates (s, t) in [-1, 1].
std::array<double, 3> face_point(int axis, double s, double t) {
  std::array<double, 3> p{};
  p[axis] = 1.0;
  p[(axis + 1) % 3] = s;
  p[(axis + 2) % 3] = t;
  return p;
}

bool unit_vertex(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return std::fabs(n - 1.0) <= kVertexTolerance;  // false for NaN and infinities
}

}  // namespace

VertexSearch::VertexSearch(std::span<const Vec3f> v) : x_(v.size()), y_(v.size()), z_(v.size()), dots_(v.size()) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    x_[i] = v[i][0];
    y_[i] = v[i][1];
    z_[i] = v[i][2];
  }
  build_cells();
}

void VertexSearch::build_cells() {
  const std::size_t n = x_.size();
  if (n < kMinCellVertices) return;
  for (std::size_t i = 0; i < n; ++i)
    if (!unit_vertex(x_[i], y_[i], z_[i])) return;
  cell_begin_.reserve(3 * kGrid * kGrid + 1);
  cell_begin_.push_back(0);
  std::vector<double> abs_cos(n);
  for (int axis = 0; axis < 3; ++axis)
    for (int i = 0; i < kGrid; ++i)
      for (int j = 0; j < kGrid; ++j) {
        const auto edge = [](int k) { return -1.0 + 2.0 * k / kGrid; };
        const auto centre = face_point(axis, (edge(i) + edge(i + 1)) / 2, (edge(j) + edge(j + 1)) / 2);
        // The angle from the centre is largest at a corner (its sublevel sets are convex on the face).
        double radius = 0.0;
        for (int ci = i; ci <= i + 1; ++ci)
          for (int cj = j; cj <= j + 1; ++cj)
            radius = std::max(radius, angle_between(centre, face_point(axis, edge(ci), edge(cj))));
        const double cn = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
        double best = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          abs_cos[k] = std::fabs(centre[0] * x_[k] + centre[1] * y_[k] + centre[2] * z_[k]) / cn;
          best = std::max(best, abs_cos[k]);
        }
        // The vertex best at the centre lies within acos(best) of it (up to sign), so within
        // acos(best) + radius of any direction of the cell; the winner for that direction is at
        // least as close to it, so within acos(best) + 2 radius of the centre.
        const double reach = std::min(std::acos(std::min(best, 1.0)) + 2.0 * radius + kMarginRadians, M_PI / 2);
        const double floor = std::cos(reach);
        for (std::size_t k = 0; k < n; ++k)
          if (abs_cos[k] >= floor) {
            cand_index_.push_back(static_cast<std::uint32_t>(k));
            cand_x_.push_back(x_[k]);
            cand_y_.push_back(y_[k]);
            cand_z_.push_back(z_[k]);
          }
        cell_begin_.push_back(static_cast<std::uint32_t>(cand_index_.size()));
      }
}

long VertexSearch::cell_of(const Vec3f& d) const {
  const float n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if (cell_begin_.empty() || !(std::fabs(n2 - 1.0f) <= 2.0f * kDirectionTolerance)) return -1;
  const float a0 = std::fabs(d[0]), a1 = std::fabs(d[1]), a2 = std::fabs(d[2]);
  const int axis = a2 > std::max(a0, a1) ? 2 : a1 > a0 ? 1 : 0;
  // Fold the direction onto the face where its major coordinate is positive; |c / major| <= 1.
  // Rounding may put a direction on the border into the next cell, which the margin covers.
  const float scale = 0.5f * kGrid / d[axis];
  const auto index = [&](float c) { return std::clamp(static_cast<int>(c * scale + 0.5f * kGrid), 0, kGrid - 1); };
  const int i = index(d[(axis + 1) % 3]), j = index(d[(axis + 2) % 3]);
  return (static_cast<long>(axis) * kGrid + i) * kGrid + j;
}

void VertexSearch::products(const Vec3f& d) {
  const std::size_t n = x_.size();
  const float a = d[0], b = d[1], c = d[2];
  const float *x = x_.data(), *y = y_.data(), *z = z_.data();
  float* out = dots_.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = a * x[i] + b * y[i] + c * z[i];
}

std::uint32_t VertexSearch::max_dot(const Vec3f& d) {
  products(d);
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < dots_.size(); ++i)
    if (dots_[i] > best) {
      best = dots_[i];
      at = static_cast<std::uint32_t>(i);
    }
  return at;
}

std::pair<std::uint32_t, float> VertexSearch::max_abs_dot_all(const Vec3f& d) {
  products(d);
  float best = -std::numeric_limits<float>::infinity();
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < dots_.size(); ++i)
    if (std::fabs(dots_[i]) > best) {
      best = std::fabs(dots_[i]);
      at = static_cast<std::uint32_t>(i);
    }
  return {at, dots_.empty() ? 0.0f : dots_[at]};
}

std::pair<std::uint32_t, float> VertexSearch::max_abs_dot(const Vec3f& d) {
  const long cell = cell_of(d);
  if (cell < 0) return max_abs_dot_all(d);
  const float a = d[0], b = d[1], c = d[2];
  float best = -std::numeric_limits<float>::infinity(), best_dot = 0.0f;
  std::uint32_t at = 0;
  for (std::uint32_t p = cell_begin_[cell], end = cell_begin_[cell + 1]; p < end; ++p) {
    const float dot = a * cand_x_[p] + b * cand_y_[p] + c * cand_z_[p];
    if (std::fabs(dot) > best) {
      best = std::fabs(dot);
      best_dot = dot;
      at = cand_index_[p];
    }
  }
  return {at, best_dot};
}

}  // namespace vistrel::zvf
