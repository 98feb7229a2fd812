/*
 * Tests the voxel-set helpers and the Dhollander selection steps on tiny hand-built maps. The
 * voxel-set helpers covered are erosion, percentage counts, top and bottom selection with ties,
 * masked medians and minimum, and optimal thresholding. The Dhollander steps are shell grouping,
 * the signal decay metric and the empty-mask check. Error texts are compared in full. The helpers
 * build 1 x 1 x N maps, whose flat index equals the voxel index, and gradient tables whose
 * directions are all (1, 0, 0).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/multitissue/dhollander.hpp"
#include "core/multitissue/voxel_sets.hpp"

using namespace vistrel;
using namespace vistrel::voxel_sets;

namespace {

Map line_map(const std::vector<double>& v) {
  Map m({1, 1, v.size()});
  for (std::size_t i = 0; i < v.size(); ++i) m[i] = v[i];
  return m;
}

Mask full(std::size_t n) { return Mask({1, 1, n}, true); }

// Returns "<ok>" on success, so an unexpected success shows up in the mismatch message.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

GradientTable table_of(const std::vector<double>& b) {
  std::vector<std::array<double, 3>> g(b.size(), {1.0, 0.0, 0.0});
  // The result is dereferenced without a check, so the table must be valid.
  return *GradientTable::create(b, g, 0.03, 0.01);
}

}  // namespace

// One erosion of a full 5 x 5 x 5 cube leaves the inner 3 x 3 x 3 = 27 voxels and two leave only
// the centre; zero erosions change nothing.
TEST(VoxelSets, ErosionKeepsOnlyInteriorVoxels) {
  Mask cube({5, 5, 5}, true);
  const Mask once = erode(cube.clone(), 1);
  EXPECT_EQ(count(once), 27u);
  EXPECT_TRUE(once.at(1, 1, 1));
  EXPECT_FALSE(once.at(0, 2, 2));
  EXPECT_EQ(count(erode(cube.clone(), 2)), 1u);
  EXPECT_TRUE(erode(cube.clone(), 2).at(2, 2, 2));
  EXPECT_EQ(count(erode(cube.clone(), 0)), 125u);
  Mask hole = cube.clone();
  // The centre touches the hole and is removed, while (1, 1, 1) does not touch it.
  hole.at(2, 2, 3) = false;  // the interior voxel's +z neighbour
  EXPECT_FALSE(erode(hole.clone(), 1).at(2, 2, 2));
  EXPECT_TRUE(erode(hole.clone(), 1).at(1, 1, 1));
  // With only 2 voxels along x, every voxel lies on the boundary.
  EXPECT_EQ(count(erode(Mask({2, 9, 9}, true), 1)), 0u);  // thin grid
}

TEST(VoxelSets, PctCountRoundsHalfToEven) {
  // 1% of 250 is 2.5, which rounds to the even 2; 3.5 rounds to 4, and 0.5% of 300 is 1.5, which
  // rounds to 2.
  EXPECT_EQ(*pct_count(250, "GM", 1.0), 2u);    // 2.5
  EXPECT_EQ(*pct_count(350, "GM", 1.0), 4u);    // 3.5
  EXPECT_EQ(*pct_count(300, "CSF", 0.5), 2u);   // 1.5
  // 0.5% of 100 is 0.5, which rounds to 0 and becomes an error.
  EXPECT_EQ(error_of(pct_count(100, "single-fiber WM", 0.5)),
            "dhollander selection: 0.5% of 100 refined single-fiber WM voxels rounds to zero \u2014 raise the percentage");
  EXPECT_FALSE(pct_count(100, "GM", -5.0).has_value());
  EXPECT_FALSE(pct_count(100, "GM", std::nan("")).has_value());
}

TEST(VoxelSets, SelectTopAndBottomKeepTies) {
  // Going by the error texts there are 4 candidates, 3, 5, 5 and 1, with the NaN and the zero left
  // out. Top 1 keeps both tied 5s. Top 3 keeps 5, 5 and 3. Asking for 0 or for more than 4 fails.
  const Map m = line_map({0.0, 3.0, 5.0, 5.0, 1.0, std::nan("")});
  const Mask all = full(6);
  const Mask top = *select_top(m, all, 1);
  EXPECT_EQ(count(top), 2u);  // both 5s
  EXPECT_TRUE(top[2] && top[3]);
  const Mask top3 = *select_top(m, all, 3);
  EXPECT_EQ(count(top3), 3u);
  EXPECT_TRUE(top3[1]);
  EXPECT_EQ(error_of(select_top(m, all, 5)), "dhollander selection: asked for the top 5 of 4 candidate voxels");
  EXPECT_EQ(error_of(select_top(m, all, 0)), "dhollander selection: asked for the top 0 of 4 candidate voxels");
  const Mask bottom = *select_bottom(m, all, 1);  // the zero is not a candidate but is <= 1
  EXPECT_TRUE(bottom[4] && bottom[0]);
  EXPECT_EQ(count(bottom), 2u);
  EXPECT_EQ(error_of(select_bottom(m, all, 7)), "dhollander selection: asked for the bottom 7 of 4 candidate voxels");
}

TEST(VoxelSets, MediansAndMinimum) {
  const Map m = line_map({4.0, 1.0, std::numeric_limits<double>::infinity(), 3.0, 2.0});
  // The finite values are 4, 1, 3 and 2, so the median is 2.5; the infinity is skipped. Dropping
  // voxel 4 leaves 4, 1 and 3, with median 3.
  EXPECT_EQ(masked_median(m, full(5)), 2.5);  // even count of finite values
  Mask odd = full(5);
  odd[4] = false;
  EXPECT_EQ(masked_median(m, odd), 3.0);
  // A default mask selects nothing: the median is NaN and the minimum is infinity.
  EXPECT_TRUE(std::isnan(masked_median(m, Mask({1, 1, 5}))));
  EXPECT_EQ(masked_median_of(m, full(5), 2.5), 1.0);  // deviations 1.5, 1.5, 0.5, 0.5
  EXPECT_EQ(masked_min(m, full(5)), 1.0);
  EXPECT_EQ(masked_min(m, Mask({1, 1, 5})), std::numeric_limits<double>::infinity());
  EXPECT_EQ(count(select_where(full(5), m, 3.0)), 2u);  // strictly greater: 4 and inf
}

TEST(VoxelSets, OptimalThreshold) {
  // Two clusters, at 1 and 5. The threshold splits them, and the boolean picks the high or the low
  // side.
  const Map two = line_map({1.0, 1.0, 1.0, 5.0, 5.0});
  const Mask above = *threshold_optimal(two, full(5), false, 0.0);
  const Mask below = *threshold_optimal(two, full(5), true, 0.0);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(above[i], i >= 3) << i;
    EXPECT_EQ(below[i], i < 3) << i;
  }
  // A constant map has no threshold to find and fails.
  EXPECT_EQ(error_of(threshold_optimal(line_map({2.0, 2.0, 2.0}), full(3), false, 0.5)),
            "dhollander selection: could not determine an optimal threshold \u2014 the signal decay metric is "
            "constant over the 3 candidate voxels");
  EXPECT_FALSE(threshold_optimal(two, Mask({1, 1, 5}), false, 0.0).has_value());
}

TEST(Dhollander, SdmShellsGroupAndMerge) {
  std::vector<double> b{0.0};
  for (int i = 0; i < 30; ++i) b.push_back(1000.0);
  // Index 0 has b = 0 and the other 30 have b = 1000, giving two shells with b = 0 first.
  auto two = sdm_shells(table_of(b), 100.0, 6);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].b, 0.0);
  // The three b = 2000 volumes are merged into the b = 1000 shell. Its b is the count-weighted
  // mean, about 1090.9, over 33 indices.
  for (int i = 0; i < 3; ++i) b.push_back(2000.0);
  auto merged = sdm_shells(table_of(b), 100.0, 6);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_DOUBLE_EQ((*merged)[1].b, (30 * 1000.0 + 3 * 2000.0) / 33.0);
  EXPECT_EQ((*merged)[1].indices.size(), 33u);
  // Without a b = 0 volume the lowest shell, b = 1000, is above the threshold, so the metric has
  // no reference.
  EXPECT_EQ(error_of(sdm_shells(table_of({1000.0, 1000.0, 2000.0, 2000.0}), 100.0, 1)),
            "dhollander selection: lowest shell is b=1000, above the b=0 threshold 50 \u2014 the signal decay metric "
            "needs a b=0 reference");
  EXPECT_EQ(error_of(sdm_shells(table_of({0.0, 0.0}), 100.0, 6)),
            "dhollander selection: need at least 2 distinct b-value shells (including b=0), found 1");
}

TEST(Dhollander, SdmValidityAndClamp) {
  const GradientTable t = table_of({0.0, 1000.0, 1000.0});
  NdArray<float> data({1, 1, 4, 3});
  // Four voxels with three volumes each: one b = 0 volume, then two b = 1000 volumes.
  const float voxels[4][3] = {{100.0f, 50.0f, 50.0f},   // ln 2
                              {0.0f, 1.0f, 1.0f},       // b = 0 mean 0
                              {10.0f, 20.0f, 20.0f},    // DW above b = 0: SDM < 0
                              {1e6f, 1e-6f, 1e-6f}};    // SDM about 27.6: clamped
  for (int v = 0; v < 4; ++v)
    for (int g = 0; g < 3; ++g) data.at(0, 0, v, g) = voxels[v][g];
  const DwiData dwi = DwiData::from_table(std::move(data), Mask({1, 1, 4}, true), t);
  const auto sh = *sdm_shells(t, 100.0, 6);
  Mask safe;
  const Map sdm = signal_decay_metric(dwi, dwi.mask, sh, safe);
  EXPECT_TRUE(safe[0]);
  // The metric is ln(mean b = 0 / mean DW): ln(100 / 50) = ln 2.
  EXPECT_DOUBLE_EQ(sdm[0], std::log(2.0));
  // A b = 0 mean of 0, or a DW signal above it, marks the voxel unsafe and gives it a metric of 0.
  EXPECT_FALSE(safe[1]);
  EXPECT_FALSE(safe[2]);
  EXPECT_EQ(sdm[1], 0.0);
  EXPECT_EQ(sdm[2], 0.0);
  EXPECT_TRUE(safe[3]);
  // ln(1e12) is about 27.6, which is clamped to 10 while the voxel stays safe.
  EXPECT_EQ(sdm[3], 10.0);
}

TEST(Dhollander, EmptyBrainMaskFailsFirst) {
  const GradientTable t = table_of({0.0, 1000.0});
  const DwiData dwi = DwiData::from_table(NdArray<float>({3, 3, 3, 2}), Mask({3, 3, 3}), t);
  // A default mask selects no voxels, and that error is reported before any other check.
  EXPECT_EQ(error_of(select_voxels(dwi, NdArray<float>({3, 3, 3}), ResponseEstimationOptions{})),
            "dhollander selection: brain mask is empty");
}

TEST(VoxelSets, HugeErosionCountEnds) {
  // An erosion count of SIZE_MAX still finishes, with nothing left.
  EXPECT_EQ(count(erode(Mask({5, 5, 5}, true), std::numeric_limits<std::size_t>::max())), 0u);
}
