// The sphere vertex closest to a direction, by dot products in 32-bit floats: laid out by
// coordinate so that the products of all vertices are computed in one vectorised pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zvf/vec3.hpp"

namespace vistrel::zvf {

class VertexSearch {
 public:
  explicit VertexSearch(std::span<const Vec3f> vertices);
  std::size_t size() const { return x_.size(); }
  // The vertex with the largest signed dot product (the lower index wins a tie; vertex 0 when
  // every product is NaN).
  std::uint32_t max_dot(const Vec3f& d);
  // The vertex with the largest |dot product| (the lower index wins a tie; vertex 0 when every
  // product is NaN), and that product.
  std::pair<std::uint32_t, float> max_abs_dot(const Vec3f& d);

 private:
  void products(const Vec3f& d);
  std::vector<float> x_, y_, z_, dots_;
};

}  // namespace vistrel::zvf
