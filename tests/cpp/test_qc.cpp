/*
 * Checks the quality-control routines: Gaussian kernel construction, mirrored index reflection,
 * in-plane volume smoothing limited to a voxel box, correlation and means over a voxel list, and
 * per-slice outlier scoring. Most comparisons are exact or bytewise (memcmp). They pin down that
 * alternative paths do the same arithmetic in the same order: a box versus the whole volume, a
 * batch of pairs versus one pair, strided versus contiguous volumes, and a moved slice axis. The
 * seeded random_series fixture supplies the data for the smoothing, correlation and outlier tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/qc/correlation.hpp"
#include "core/qc/outlier_slices.hpp"
#include "core/qc/slice_smoothing.hpp"
#include "core/qc/voxel_list.hpp"

using namespace vistrel;

// The kernel has 2r + 1 taps with r = floor(4 sigma + 0.5), is symmetric and sums to one.
TEST(QcSmoothing, KernelShape) {
  const auto w = gaussian_kernel(2.0);
  ASSERT_EQ(w.size(), 17u);  // r = floor(4 * 2 + 0.5) = 8
  double sum = 0.0;
  for (std::size_t k = 0; k < w.size(); ++k) {
    EXPECT_EQ(w[k], w[w.size() - 1 - k]);
    sum += w[k];
  }
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // The centre is tap 8, so taps 8 and 9 are one sample apart and their ratio is exp(-1 / (2
  // sigma^2)) = exp(-0.5 / 4) for sigma 2.
  EXPECT_NEAR(w[9] / w[8], std::exp(-0.5 / 4.0), 1e-15);
  // A zero sigma yields the one-tap identity kernel.
  EXPECT_EQ(gaussian_kernel(0.0), std::vector<double>{1.0});
  EXPECT_EQ(gaussian_kernel(0.1).size(), 1u);  // r = floor(0.9) = 0
  // Here 4 * 0.125 + 0.5 is exactly 1, so the floor gives r = 1 and three taps, the boundary case.
  EXPECT_EQ(gaussian_kernel(0.125).size(), 3u);
}

// Reflection repeats the edge sample, so the pattern has period 2n: for n = 3, t = -1 maps to 0
// and t = 3 maps to 2.
TEST(QcSmoothing, MirrorRepeatsTheEdgeSample) {
  std::vector<std::size_t> got;
  for (std::ptrdiff_t t = -7; t <= 9; ++t) got.push_back(reflect_index(t, 3));
  // t = -7 ... -1 | 0 1 2 | 3 ... 9
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0, 0, 1, 2, 2}));
  // With a single sample every index maps to 0.
  EXPECT_EQ(reflect_index(-1, 1), 0u);
  EXPECT_EQ(reflect_index(5, 1), 0u);
}

TEST(QcSmoothing, ImpulseResponseIsTheKernelInBothPlaneAxes) {
  // A single bright voxel away from the edges spreads into the outer product of the kernel, in the
  // two axes other than the slice axis only.
  const auto w = gaussian_kernel(1.0);  // 9 taps
  // Slice axis 0 is left alone; plane sizes of 20 and 21 keep the 9-tap spread around (10, 10)
  // clear of the edges, so no mirrored reads occur.
  const std::array<std::size_t, 3> shape{3, 20, 21};
  std::vector<float> vol(shape[0] * shape[1] * shape[2], 0.0f);
  auto at = [&](std::size_t i, std::size_t j, std::size_t k) -> float& { return vol[(i * shape[1] + j) * shape[2] + k]; };
  at(1, 10, 10) = 1.0f;
  // The box covers the whole volume.
  VolumeSmoother sm(w, shape, 0, VoxelBox{{0, 0, 0}, {2, 19, 20}});
  sm.smooth(vol.data());
  for (std::size_t j = 6; j <= 14; ++j)
    for (std::size_t k = 6; k <= 14; ++k) {
      // Exact equality is expected, so the reference rounds the first-axis weight to float before
      // multiplying by the second weight in double.
      const float along = static_cast<float>(w[j - 6]);
      EXPECT_EQ(at(1, j, k), static_cast<float>(static_cast<double>(along) * w[k - 6]));
    }
  // Slice 0 stays zero because nothing mixes along the slice axis, and j = 5 lies outside the
  // radius of 4 around j = 10.
  EXPECT_EQ(at(0, 10, 10), 0.0f);
  EXPECT_EQ(at(1, 5, 10), 0.0f);
}

namespace {
// Declared here so the tests above its definition can use it.
NdArray<float> random_series(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t n, unsigned seed);
}  // namespace

TEST(QcSmoothing, KeptBoxHoldsTheValuesOfTheWholeVolume) {
  // Smoothing only what a box needs gives, inside the box, the bytes of smoothing everything; boxes
  // at the edges exercise the mirrored reads of the first pass's output.
  const std::array<std::size_t, 3> shape{9, 14, 13};
  // A single volume (n = 1) laid out as X, Y, Z, so its flat index matches the 3-D shape.
  const auto src = random_series(9, 14, 13, 1, 21);
  const auto w = gaussian_kernel(1.6);  // r = 6
  // An interior box, boxes touching the low and high corners, and a single voxel.
  const VoxelBox boxes[] = {{{2, 3, 4}, {5, 9, 8}}, {{0, 0, 0}, {1, 2, 12}}, {{7, 11, 10}, {8, 13, 12}},
                            {{4, 6, 6}, {4, 6, 6}}};
  // Each axis takes its turn as the slice axis.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    std::vector<float> full(src.data(), src.data() + src.size());
    VolumeSmoother(w, shape, axis, VoxelBox{{0, 0, 0}, {8, 13, 12}}).smooth(full.data());
    for (const VoxelBox& b : boxes) {
      std::vector<float> part(src.data(), src.data() + src.size());
      VolumeSmoother(w, shape, axis, b).smooth(part.data());
      for (std::size_t i = b.lo[0]; i <= b.hi[0]; ++i)
        for (std::size_t j = b.lo[1]; j <= b.hi[1]; ++j)
          for (std::size_t k = b.lo[2]; k <= b.hi[2]; ++k) {
            const std::size_t q = (i * 14 + j) * 13 + k;
            // memcmp compares bit patterns, so even a last-bit difference in a float fails.
            ASSERT_EQ(std::memcmp(&part[q], &full[q], sizeof(float)), 0) << axis << " " << i << " " << j << " " << k;
          }
    }
  }
}

namespace {
// Fills an X, Y, Z, N array from a normal distribution (mean 100, sd 10) driven by mt19937; the
// same seed gives the same data.
NdArray<float> random_series(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t n, unsigned seed) {
  NdArray<float> a({nx, ny, nz, n});
  std::mt19937 g(seed);
  std::normal_distribution<float> d(100.0f, 10.0f);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = d(g);
  return a;
}
}  // namespace

TEST(QcCorrelation, ClosedFormAndEmptyList) {
  // Two volumes of four voxels; the volume axis is fastest, so voxel p holds x at 2p and y at 2p +
  // 1.
  NdArray<float> a({2, 1, 2, 2});
  const float x[] = {1, 2, 3, 4}, y[] = {2, 4, 6, 9};
  for (int p = 0; p < 4; ++p) {
    a[2 * p] = x[p];
    a[2 * p + 1] = y[p];
  }
  // With no mask the list covers all four voxels, as the means 10 / 4 = 2.5 and 21 / 4 = 5.25
  // confirm.
  const auto vox = voxel_list({2, 1, 2}, nullptr);
  const CorrMeans c = corr_and_means(view_of(a), vox, 0, 1);
  EXPECT_EQ(c.mean_a, 2.5);
  EXPECT_EQ(c.mean_b, 5.25);
  // dx = -1.5 -0.5 0.5 1.5, dy = -3.25 -1.25 0.75 3.75: sxy = 11.5, sxx = 5, syy = 26.75.
  EXPECT_EQ(c.r, 11.5 / std::sqrt(5.0 * 26.75));
  // An empty voxel list gives NaN for the correlation and both means.
  const CorrMeans e = corr_and_means(view_of(a), {}, 0, 1);
  EXPECT_TRUE(std::isnan(e.r) && std::isnan(e.mean_a) && std::isnan(e.mean_b));
}

TEST(QcCorrelation, ManyPairsEqualOnePairAtATimeForAnyStrides) {
  const auto a = random_series(7, 9, 11, 40, 3);
  const auto vox = voxel_list({7, 9, 11}, nullptr);
  std::vector<VolumePair> pairs;
  // Pairs each volume i with (7i + 3) mod 40, then adds a self-pair and one pair in both orders.
  for (std::size_t i = 0; i < 40; ++i) pairs.push_back({i, (i * 7 + 3) % 40});
  pairs.push_back({5, 5});
  pairs.push_back({3, 10});
  pairs.push_back({10, 3});
  const auto many = correlate_pairs(view_of(a), vox, pairs);
  ASSERT_EQ(many.size(), pairs.size());
  // The same series seen through a view whose volumes are not adjacent in memory.
  NdArray<float> wide({7, 9, 11, 80});
  for (std::size_t p = 0; p < 7 * 9 * 11; ++p)
    for (std::size_t v = 0; v < 40; ++v) wide[p * 80 + 2 * v] = a[p * 40 + v];
  NdView<float> strided = view_of(wide);
  // Narrowing the view to 40 volumes with a stride of two floats (strides are in bytes) exposes
  // only the even slots.
  strided.shape[3] = 40;
  strided.strides[3] = 2 * sizeof(float);
  const auto many_strided = correlate_pairs(strided, vox, pairs);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const CorrMeans one = corr_and_means(view_of(a), vox, pairs[k].first, pairs[k].second);
    // Batched and strided results must match the single-pair call bit for bit.
    EXPECT_EQ(std::memcmp(&one, &many[k], sizeof one), 0) << k;
    EXPECT_EQ(std::memcmp(&one, &many_strided[k], sizeof one), 0) << k;
  }
  // Entry 40 is the self-pair (5, 5), whose correlation is exactly 1.
  EXPECT_EQ(many[40].r, 1.0);
  // Entries 41 and 42 are (3, 10) and (10, 3); the order of a pair must not change r.
  EXPECT_EQ(many[41].r, many[42].r);
}

namespace {
// Moves the spatial axis `axis` of a (X, Y, Z, V) array to the third position, keeping the other two
// in order.
NdArray<float> slice_axis_last(const NdArray<float>& a, std::size_t axis) {
  const auto& s = a.shape();
  // o collects the two remaining axes in ascending order, e.g. {0, 2} for axis 1.
  std::size_t o[2], k = 0;
  for (std::size_t d = 0; d < 3; ++d)
    if (d != axis) o[k++] = d;
  NdArray<float> out({s[o[0]], s[o[1]], s[axis], s[3]});
  for (std::size_t i = 0; i < s[0]; ++i)
    for (std::size_t j = 0; j < s[1]; ++j)
      for (std::size_t l = 0; l < s[2]; ++l)
        for (std::size_t v = 0; v < s[3]; ++v) {
          const std::size_t c[3] = {i, j, l};
          out.at(c[o[0]], c[o[1]], c[axis], v) = a.at(i, j, l, v);
        }
  return out;
}
}  // namespace

TEST(QcOutliers, SliceAxisOnlyPicksTheAxis) {
  // Scoring along axis 0 or 1 is scoring along axis 2 of the series with that axis moved last: the
  // in-plane axes keep their order, so smoothing and every sum run in the same order.
  const auto a = random_series(9, 10, 11, 3, 5);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto moved = slice_axis_last(a, axis);
    // Only the axis differs between the two option sets.
    const OutlierSliceOptions o{axis, 20, 1.3, 1.0};
    const OutlierSliceOptions o2{2, 20, 1.3, 1.0};
    const auto r1 = outlier_slices(view_of(a), nullptr, o);
    const auto r2 = outlier_slices(view_of(moved), nullptr, o2);
    ASSERT_TRUE(r1 && r2);
    ASSERT_EQ(r1->ratio.shape(), r2->ratio.shape());
    EXPECT_EQ(std::memcmp(r1->ratio.data(), r2->ratio.data(), r1->ratio.size() * sizeof(double)), 0) << axis;
    EXPECT_EQ(r1->flagged, r2->flagged);
    std::size_t scored = 0;
    for (std::size_t i = 0; i < r1->ratio.size(); ++i) scored += !std::isnan(r1->ratio[i]);
    // Each of the three volumes scores every slice except the two end slices, e.g. 3 * (9 - 2) =
    // 21 for axis 0.
    EXPECT_EQ(scored, 3 * (a.shape()[axis] - 2));
  }
}

TEST(QcOutliers, MaskedSlicesAndErrors) {
  const auto a = random_series(8, 7, 6, 2, 9);
  NdArray<bool> m({8, 7, 6});
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = (i * 7919) % 5 != 0;
  const auto mv = view_of(m);
  // The second option, 40, acts as the minimum in-mask voxel count a slice needs to be scored, as
  // the expectation below shows.
  const auto r = outlier_slices(view_of(a), &mv, OutlierSliceOptions{2, 40, 2.0, 2.5});
  ASSERT_TRUE(r);
  for (std::size_t s = 0; s < 6; ++s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < 8; ++i)
      for (std::size_t j = 0; j < 7; ++j) count += m.at(i, j, s);
    // Entry (0, s) is checked for slice s along axis 2: it is scored only if it is not an end
    // slice and its 8 x 7 plane holds at least 40 mask voxels.
    EXPECT_EQ(!std::isnan(r->ratio.at(0, s)), s >= 1 && s <= 4 && count >= 40) << s;
  }
  // A mask one slice short in Z is rejected with both shapes in the message.
  NdArray<bool> wrong({8, 7, 5});
  const auto wv = view_of(wrong);
  const auto e = outlier_slices(view_of(a), &wv, OutlierSliceOptions{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "dimension mismatch: mask shape [8, 7, 5] does not match data spatial shape [8, 7, 6]");
  // An axis outside 0..2 is an error.
  EXPECT_EQ(outlier_slices(view_of(a), nullptr, OutlierSliceOptions{5, 1, 1.0, 1.0}).error().display(),
            "slice axis must be 0, 1 or 2, got 5");
}
