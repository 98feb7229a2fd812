/*
 * Parses the built-in odf8 vertex and face tables once each, through one line splitter and one
 * strict number parser, and checks their counts. The vertex table is turned to RAS by negating x
 * and y, and the hemisphere is a prefix view of that cached vector, which stays alive for the rest
 * of the program.
 */
#include "zvf/sphere/odf8.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

namespace vistrel::zvf {
namespace {

const char kVerticesText[] =
#include "odf8_vertices.inc"
    ;
const char kFacesText[] =
#include "odf8_faces.inc"
    ;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Calls fn(fields) for every non-blank line, with the line's whitespace-separated fields.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is taken whole; a trailing newline empties the text and ends
    // the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The fields are views into `text`, not copies.
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // Blank and whitespace-only lines never reach fn.
    if (!fields.empty()) fn(fields);
  }
}

template <class T>
T parse_number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be consumed, so "1.5x" fails; an empty field, an out-of-range value and,
  // for the unsigned type, "-1" fail too.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size())
    throw std::logic_error("sphere table: bad number '" + std::string(s) + "'");
  return v;
}

}  // namespace

std::vector<Vec3f> parse_vertices(std::string_view text) {
  std::vector<Vec3f> out;
  for_each_line(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() != 3) throw std::logic_error("sphere table: a vertex row needs three numbers");
    out.push_back({parse_number<float>(f[0]), parse_number<float>(f[1]), parse_number<float>(f[2])});
  });
  return out;
}

std::vector<Face> parse_faces(std::string_view text) {
  std::vector<Face> out;
  for_each_line(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() != 3) throw std::logic_error("sphere table: a face row needs three indices");
    // Indices are not checked against the vertex count here.
    out.push_back({parse_number<std::uint32_t>(f[0]), parse_number<std::uint32_t>(f[1]),
                   parse_number<std::uint32_t>(f[2])});
  });
  return out;
}

const std::vector<Vec3f>& odf8_vertices_ras() {
  static const std::vector<Vec3f> v = [] {
    auto t = parse_vertices(std::string_view(kVerticesText, sizeof(kVerticesText) - 1));
    if (t.size() != kOdf8Vertices) throw std::logic_error("odf8 vertex table has the wrong size");
    for (auto& p : t) {
      // Only x and y flip, so z and with it the upper hemisphere are unchanged.
      p[0] = -p[0];
      p[1] = -p[1];
    }
    return t;
  }();
  return v;
}

std::span<const Vec3f> odf8_hemisphere_ras() {
  // This relies on the table's order: its first 321 vertices are the upper hemisphere.
  return std::span<const Vec3f>(odf8_vertices_ras()).first(kOdf8Hemisphere);
}

const std::vector<Face>& odf8_faces() {
  static const std::vector<Face> f = [] {
    auto t = parse_faces(std::string_view(kFacesText, sizeof(kFacesText) - 1));
    if (t.size() != kOdf8Faces) throw std::logic_error("odf8 face table has the wrong size");
    return t;
  }();
  return f;
}

}  // namespace vistrel::zvf
