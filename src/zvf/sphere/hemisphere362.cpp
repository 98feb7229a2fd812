/*
 * Parses the built-in hemisphere table once into vertex vectors and checks that it holds the
 * expected count.
 */
#include "zvf/sphere/hemisphere362.hpp"

#include <stdexcept>
#include <string_view>

#include "zvf/sphere/odf8.hpp"

namespace vistrel::zvf {
namespace {

const char kVerticesText[] =
#include "hemisphere362_vertices.inc"
    ;

}  // namespace

const std::vector<Vec3f>& hemisphere362_vertices() {
  static const std::vector<Vec3f> v = [] {
    // sizeof minus one drops the array's terminating null character.
    auto t = parse_vertices(std::string_view(kVerticesText, sizeof(kVerticesText) - 1));
    if (t.size() != kHemisphere362Vertices) throw std::logic_error("hemisphere table has the wrong size");
    return t;
  }();
  return v;
}

}  // namespace vistrel::zvf
