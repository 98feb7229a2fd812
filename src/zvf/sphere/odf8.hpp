// DSI Studio's odf8 sphere (642 vertices, 1280 triangles) in RAS orientation, built into the binary.
// Vertices 0..320 are the upper hemisphere (z >= 0); vertex i + 321 is the antipode of vertex i.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zvf/vec3.hpp"

namespace vistrel::zvf {

inline constexpr std::size_t kOdf8Vertices = 642;
inline constexpr std::size_t kOdf8Hemisphere = 321;
inline constexpr std::size_t kOdf8Faces = 1280;

// Parsed once on first use (thread-safe); (-x, -y, z) of DSI Studio's table.
const std::vector<Vec3f>& odf8_vertices_ras();
// Its upper hemisphere: the first 321 vertices.
std::span<const Vec3f> odf8_hemisphere_ras();
const std::vector<Face>& odf8_faces();

// One vertex (three numbers) per line; lines empty after trimming are skipped; no sign change.
// Malformed text is a programming error (std::logic_error).
std::vector<Vec3f> parse_vertices(std::string_view text);
std::vector<Face> parse_faces(std::string_view text);

}  // namespace vistrel::zvf
