/*
 * Tests the segmenter made by FixelDispersion for the odf8 sphere: push_voxel takes amplitudes on
 * the hemisphere vertices and a list of peaks, and appends one value per peak to out without
 * clearing it. The cases cover a one-vertex lobe, a broader lobe, a peak whose nearest vertex lies
 * outside every lobe, voxels with no positive lobe and calls with no peaks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/export/fixel_dispersion.hpp"
#include "zvf/sphere/odf8.hpp"

using namespace vistrel;

namespace {

// Picks the vertex with the largest absolute dot product, so a direction and its antipode map to
// the same vertex; ties keep the lower index.
std::size_t closest_vertex(const zvf::Vec3f& d) {
  const auto hemi = zvf::odf8_hemisphere_ras();
  std::size_t best = 0;
  float bd = -1;
  for (std::size_t i = 0; i < hemi.size(); ++i) {
    const float v = std::fabs(hemi[i][0] * d[0] + hemi[i][1] * d[1] + hemi[i][2] * d[2]);
    if (v > bd) bd = v, best = i;
  }
  return best;
}

zvf::Peak peak_at(const zvf::Vec3f& d) { return {1.0f, d}; }

}  // namespace

TEST(FixelDispersion, SingleVertexLobeGivesItsWeight) {
  const FixelDispersion& fd = FixelDispersion::for_odf8_sphere();
  DispersionSegmenter seg = fd.segmenter();
  std::vector<float> a(zvf::kOdf8Hemisphere, 0.0f);
  a[0] = 3.0f;  // one positive vertex: integral |a w| over peak a = the weight of vertex 0
  std::vector<float> out;
  const zvf::Peak peaks[] = {peak_at({0, 0, 1})};
  seg.push_voxel(a, peaks, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0], 0.0353f, 0.001f);

  // A broader lobe around the same vertex disperses more; the scratch of the last call is reset.
  const auto hemi = zvf::odf8_hemisphere_ras();
  // Amplitudes fall off as the fourth power of the z component, which spreads the lobe over many
  // vertices around the pole.
  for (std::size_t i = 0; i < hemi.size(); ++i) a[i] = std::pow(std::max(0.0f, hemi[i][2]), 4.0f);
  seg.push_voxel(a, peaks, out);
  ASSERT_EQ(out.size(), 2u);
  // Index 1 is the new value: out still holds the result of the first call.
  EXPECT_GT(out[1], 10 * out[0]);
  EXPECT_TRUE(std::isfinite(out[1]));
}

TEST(FixelDispersion, PeakOutsideEveryLobeTakesTheLobeWithTheClosestPeak) {
  const FixelDispersion& fd = FixelDispersion::for_odf8_sphere();
  DispersionSegmenter seg = fd.segmenter();
  const auto hemi = zvf::odf8_hemisphere_ras();
  const std::size_t vz = 0, vx = closest_vertex({1, 0, 0});
  std::vector<float> a(hemi.size(), 0.0f);
  a[vz] = 1.0f;
  a[vx] = 2.0f;
  std::vector<float> alone;
  // Peaks that sit exactly on each vertex give the value of each lobe on its own, for comparison
  // below.
  const zvf::Peak pz[] = {peak_at(hemi[vz])}, px[] = {peak_at(hemi[vx])};
  seg.push_voxel(a, pz, alone);
  seg.push_voxel(a, px, alone);
  ASSERT_EQ(alone.size(), 2u);
  ASSERT_NE(alone[0], alone[1]);  // the two vertices' weights differ

  // Directions between the two lobes, nearer x resp. z, whose closest vertex carries no amplitude.
  const float t = 0.3f;
  const zvf::Vec3f near_x = {std::cos(t), 0, std::sin(t)}, near_z = {std::sin(t), 0, std::cos(t)};
  // The nearest vertex of each direction has zero amplitude, so the lobe has to be chosen by the
  // closest peak rather than by vertex membership.
  ASSERT_EQ(a[closest_vertex(near_x)], 0.0f);
  ASSERT_EQ(a[closest_vertex(near_z)], 0.0f);
  std::vector<float> out;
  const zvf::Peak both[] = {peak_at(near_x), peak_at(near_z)};
  seg.push_voxel(a, both, out);
  // The values follow the order of the peaks: near_x takes the x lobe's value and near_z the z
  // lobe's.
  EXPECT_EQ(out, (std::vector<float>{alone[1], alone[0]}));
}

// All-zero amplitudes give NaN for each peak; an empty peak list appends nothing.
TEST(FixelDispersion, NoLobesGiveNaNAndNoPeaksNothing) {
  const FixelDispersion& fd = FixelDispersion::for_odf8_sphere();
  DispersionSegmenter seg = fd.segmenter();
  std::vector<float> a(zvf::kOdf8Hemisphere, 0.0f), out;
  const zvf::Peak peaks[] = {peak_at({0, 0, 1}), peak_at({1, 0, 0})};
  seg.push_voxel(a, peaks, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  a[5] = 1.0f;
  // Nothing is appended for an empty peak list, even though a lobe now exists.
  seg.push_voxel(a, {}, out);
  EXPECT_EQ(out.size(), 2u);
  // Negative lobes are never reported.
  a[5] = -1.0f;
  seg.push_voxel(a, std::span<const zvf::Peak>(peaks, 1), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::isnan(out[2]));
}
