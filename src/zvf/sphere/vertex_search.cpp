#include "zvf/sphere/vertex_search.hpp"

#include <cmath>
#include <limits>

namespace vistrel::zvf {

VertexSearch::VertexSearch(std::span<const Vec3f> v) : x_(v.size()), y_(v.size()), z_(v.size()), dots_(v.size()) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    x_[i] = v[i][0];
    y_[i] = v[i][1];
    z_[i] = v[i][2];
  }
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

std::pair<std::uint32_t, float> VertexSearch::max_abs_dot(const Vec3f& d) {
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

}  // namespace vistrel::zvf
