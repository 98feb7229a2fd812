// The sphere vertex closest to a direction, by dot products in 32-bit floats: laid out by
// coordinate so that the products of all vertices are computed in one vectorised pass.
//
// The axial search (`max_abs_dot`) on unit vertices also keeps, for each cell of a cube map over
// the directions, the few vertices that can win for a direction in that cell, and scans only
// those: the same products in the same index order, so the same answer as the scan of every vertex
// (ties included). Directions that are not unit vectors, and vertex sets that are not unit or are
// small, are scanned in full.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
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
  // The same answer by scanning every vertex.
  std::pair<std::uint32_t, float> max_abs_dot_all(const Vec3f& d);
  // Whether `max_abs_dot` can use the cells (unit vertices, enough of them).
  bool has_cells() const { return !cell_begin_.empty(); }

 private:
  void products(const Vec3f& d);
  void build_cells();
  // The cube-map cell of a unit direction up to sign, or -1 when the direction is not a unit vector.
  long cell_of(const Vec3f& d) const;

  std::vector<float> x_, y_, z_, dots_;
  // Candidates of cell c: positions cell_begin_[c] .. cell_begin_[c + 1] of the arrays below, in
  // ascending vertex index. Empty when the full scan is always used.
  std::vector<std::uint32_t> cell_begin_, cand_index_;
  std::vector<float> cand_x_, cand_y_, cand_z_;
};

}  // namespace vistrel::zvf
