/*
 * Checks the progress text that shore_coeffs_to_zvf sends to a caller-supplied sink when quiet is
 * off. It runs on a small hand-made coefficient volume and on an all-zero one, and confirms that
 * quiet suppresses every line. It also checks that auto_mask_from_coeffs keeps a voxel holding NaN
 * and drops one holding only negative zero.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "core/export/shore_export.hpp"

using namespace vistrel;

namespace {

// A 2 x 2 x 1 volume of radial order 2 (8 coefficients): one anisotropic voxel, one isotropic, two empty.
NdArray<float> small_volume() {
  NdArray<float> c({2, 2, 1, 8});
  // Column 7 is (2, 2, 2), so this voxel has an l = 2 term; voxel (1, 1, 0) below has only the l =
  // 0 term.
  const float aniso[8] = {1.0f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f};
  for (int j = 0; j < 8; ++j) c.at(0, 0, 0, j) = aniso[j];
  c.at(1, 1, 0, 0) = 1.0f;
  return c;
}

ShoreExportOptions verbose(std::vector<std::string>& lines) {
  ShoreExportOptions opt;
  opt.quiet = false;
  // The sink appends to a vector captured by reference, so that vector must outlive every call
  // made with these options.
  opt.sink = [&lines](std::string_view l) { lines.emplace_back(l); };
  MicrostructureOptions mo;
  mo.outlier_factor = 10.0f;
  opt.microstructure = mo;
  return opt;
}

}  // namespace

TEST(ShoreExport, QuietOffPrintsTheShoreZvfLinesAndHeartbeats) {
  std::vector<std::string> lines;
  const zvf::Affine4 eye{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  const NdArray<float> c = small_volume();
  // No mask is passed, so the automatic mask keeps just the two non-zero voxels; n_sh = 6 is (2 +
  // 1)(2 + 2) / 2.
  auto built = shore_coeffs_to_zvf(view_of(c), eye, std::nullopt, 2, 700.0, {}, verbose(lines));
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_EQ(built->voxels.size(), 2u);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[shore-zvf] coeffs [2, 2, 1, 8], lmax=2 (n_sh=6), masked voxels: 2\n");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[shore-zvf project\] done 2/2 \(100\.0%\) elapsed=00:00:00\n)")));
  // The backreference \1 requires the printed scale to be the reciprocal of the exact same max(QA)
  // text.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[shore-zvf\] global QA normalization: max\(QA\)=([0-9]\.[0-9]{4}e-?[0-9]+), scale=1/\1\n)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[shore-zvf peaks\] done 2/2 \(100\.0%\) elapsed=00:00:00\n)")));
  EXPECT_TRUE(std::regex_match(
      lines[4], std::regex(R"(\[shore-zvf\] extracted [0-9]+ peaks across 2 voxels \(npeaks≤5, rel-thr=0\.5, sep≥25°\); max QA=[0-9]\.[0-9]{4}e-?[0-9]+\n)")))
      << lines[4];
  for (std::size_t i = 5; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("[microstructure] ", 0), 0u) << lines[i];

  // An all-zero volume: nothing to normalise.
  lines.clear();
  const NdArray<float> zero({2, 2, 1, 8});
  // With every voxel masked out, the projection reports 0/0 as 100% and the normalization step is
  // skipped rather than dividing by a zero maximum.
  auto empty = shore_coeffs_to_zvf(view_of(zero), eye, std::nullopt, 2, 700.0, {}, verbose(lines));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(lines[0], "[shore-zvf] coeffs [2, 2, 1, 8], lmax=2 (n_sh=6), masked voxels: 0\n");
  EXPECT_EQ(lines[1].rfind("[shore-zvf project] done 0/0 (100.0%)", 0), 0u);
  EXPECT_EQ(lines[2], "[shore-zvf] global QA is zero or non-finite; skipping normalization\n");

  // Quiet: nothing at all.
  lines.clear();
  ShoreExportOptions quiet = verbose(lines);
  quiet.quiet = true;
  ASSERT_TRUE(shore_coeffs_to_zvf(view_of(c), eye, std::nullopt, 2, 700.0, {}, quiet).has_value());
  EXPECT_TRUE(lines.empty());
}

TEST(ShoreExport, AutoMaskCountsNaNAsNonZero) {
  // One column of three voxels with two coefficients each; the mask is read by flat index, which
  // here equals the z index.
  NdArray<float> c({1, 1, 3, 2});
  c.at(0, 0, 1, 1) = std::numeric_limits<float>::quiet_NaN();
  c.at(0, 0, 2, 0) = -0.0f;
  const NdArray<bool> m = auto_mask_from_coeffs(view_of(c));
  EXPECT_FALSE(m[0]);
  EXPECT_TRUE(m[1]);
  EXPECT_FALSE(m[2]);  // -0 equals 0
}
