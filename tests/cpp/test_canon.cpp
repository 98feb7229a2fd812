/*
 * Tests voxel-axis orientation and canonical reordering of volumes. It checks
 * nibabel_io_orientation against hand-worked affines and checks that CanonTransform::apply keeps
 * every voxel at its world position. It also runs the canonicalize functions on strided views in
 * Fortran and C memory order. A fixture writes orientations, dimensions, affines and reordered
 * indices for a Python comparison. Volumes hold iota values, so each output value names the input
 * voxel it came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <numeric>
#include <vector>

#include <unistd.h>

#include "core/export/canonicalize.hpp"
#include "zvf/canon.hpp"

using namespace vistrel;
using zvf::Affine4;
using zvf::AxisMap;
using zvf::CanonTransform;
using zvf::Orientation;

namespace {

// Applies the top three affine rows to (i, j, k, 1); the LAS row (-2, 0, 0, 90) maps i = 1 to 88.
std::array<double, 3> world(const Affine4& a, double i, double j, double k) {
  std::array<double, 3> w{};
  for (int r = 0; r < 3; ++r) w[r] = a[r][0] * i + a[r][1] * j + a[r][2] * k + a[r][3];
  return w;
}

}  // namespace

// Each Orientation entry is {target, sign}: the world axis a voxel axis follows and its direction.
// In the third case voxel axis 0 has column (0, 2, 0), so it maps to world y, giving {1, 1}.
// Column (0, 0, -2) gives {2, -1} and column (3, 0, 0) gives {0, 1}.
TEST(Canon, OrientationOfSimpleAffines) {
  struct Case {
    Affine4 a;
    Orientation want;
  };
  const Case cases[] = {
      {{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {{{0, 1}, {1, 1}, {2, 1}}}},
      {{{{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2, -72}, {0, 0, 0, 1}}}, {{{0, -1}, {1, 1}, {2, 1}}}},
      // voxel axes stored as (y, z, x)
      {{{{0, 0, 3, 0}, {2, 0, 0, 0}, {0, -2, 0, 0}, {0, 0, 0, 1}}}, {{{1, 1}, {2, -1}, {0, 1}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(zvf::nibabel_io_orientation(c.a), c.want);
  EXPECT_TRUE(CanonTransform::from_affine(cases[0].a).is_identity());
  // A degenerate affine still gives a permutation.
  const Affine4 deg = {{{1, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
  const auto t = CanonTransform::from_affine(deg);
  std::array<bool, 3> seen{};
  for (const auto& m : t.axes) seen[m.target] = true;
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

TEST(Canon, ApplyKeepsEveryVoxelAtItsWorldPosition) {
  const Affine4 affines[] = {
      {{{-2, 0, 0, 90}, {0, 2, 0, -126}, {0, 0, 2.5, -72}, {0, 0, 0, 1}}},      // LAS
      {{{0, 0, 3, 1}, {-2, 0, 0, 2}, {0, -2, 0, 3}, {0, 0, 0, 1}}},             // permuted and flipped
      {{{0.9, 0.2, 0, -4}, {-0.1, 0, -1.1, 7}, {0.3, 2, 0.05, 1}, {0, 0, 0, 1}}},  // oblique
  };
  // 3 x 4 x 5 voxels with k = 2 channels makes 120 iota values; each voxel's first channel holds 2
  // x its flat input index.
  const zvf::Dims3 dims = {3, 4, 5};
  const std::size_t k = 2;
  std::vector<float> data(3 * 4 * 5 * k);
  std::iota(data.begin(), data.end(), 0.0f);
  for (const auto& a : affines) {
    const CanonTransform t = CanonTransform::from_affine(a);
    auto r = t.apply<float>(dims, k, a, data);
    EXPECT_EQ(r.dims, zvf::reoriented_dims(dims, t));
    // The new affine has positive diagonal-dominant columns (RAS+).
    const Orientation o = zvf::nibabel_io_orientation(r.affine);
    EXPECT_EQ(o, (Orientation{{{0, 1}, {1, 1}, {2, 1}}}));
    for (std::size_t x = 0; x < r.dims[0]; ++x)
      for (std::size_t y = 0; y < r.dims[1]; ++y)
        for (std::size_t z = 0; z < r.dims[2]; ++z) {
          // Output flat index in C order, z fastest.
          const std::size_t v = (x * r.dims[1] + y) * r.dims[2] + z;
          const auto idx = static_cast<std::size_t>(r.data[v * k]) / k;
          EXPECT_EQ(r.data[v * k + 1], r.data[v * k] + 1);  // channels stay together, in order
          // Splits the input index with strides 20 and 5; 27 gives (1, 1, 2).
          const std::size_t i = idx / 20, j = idx / 5 % 4, l = idx % 5;
          const auto w0 = world(a, i, j, l), w1 = world(r.affine, x, y, z);
          for (int c = 0; c < 3; ++c) ASSERT_NEAR(w0[c], w1[c], 1e-9);
        }
  }
  // The identity leaves data and affine byte-identical.
  const Affine4 eye = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  // The identity transform leaves data, dims and affine unchanged even when the affine is not the
  // identity.
  auto same = CanonTransform::identity().apply<float>(dims, k, affines[0], data);
  EXPECT_EQ(same.data, data);
  EXPECT_EQ(same.affine, affines[0]);
  EXPECT_EQ(same.dims, dims);
  (void)eye;
}

TEST(Canon, CanonicalizeViewsInAnyMemoryOrder) {
  // A 2x3x4 Fortran-ordered float array and a bool mask, LAS affine.
  const Affine4 las = {{{-1, 0, 0, 5}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  std::vector<float> fbuf(24);
  std::vector<unsigned char> mbuf(24);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t l = 0; l < 4; ++l) {
        // The index i + 2j + 6l makes i fastest (Fortran order), and each value 100i + 10j + l
        // names its voxel.
        fbuf[i + 2 * j + 6 * l] = static_cast<float>(100 * i + 10 * j + l);
        mbuf[i + 2 * j + 6 * l] = (i == 0 && j == 1);
      }
  // Strides are in bytes: 4, 8 and 24 for 4-byte floats, and 1, 2 and 6 for the 1-byte mask.
  NdView<float> v{reinterpret_cast<const char*>(fbuf.data()), {2, 3, 4}, {4, 8, 24}};
  NdView<bool> m{reinterpret_cast<const char*>(mbuf.data()), {2, 3, 4}, {1, 2, 6}};
  const auto t = zvf::CanonTransform::from_affine(las);
  auto r = canonicalize_array3_f32(v, las, t);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data.shape(), (std::vector<std::size_t>{2, 3, 4}));
  // LAS flips only x, so output (0, 2, 3) holds input (1, 2, 3) = 123.
  EXPECT_EQ(r->data.at(0, 2, 3), 123.0f);  // x reversed
  EXPECT_EQ(r->data.at(1, 2, 3), 23.0f);
  EXPECT_EQ(r->affine[0][0], 1.0);
  // The new origin is the old world x of voxel i = 1: -1 + 5 = 4.
  EXPECT_EQ(r->affine[0][3], 4.0);  // translation moved to the other end of the axis
  auto mk = canonicalize_bool_mask(m, t);
  ASSERT_TRUE(mk.has_value());
  // The mask's true voxels sit at i = 0, j = 1; after the x flip they are at i = 1.
  EXPECT_TRUE(mk->at(1, 1, 0));
  EXPECT_FALSE(mk->at(0, 1, 0));
  // 4-D: channels follow their voxel.
  std::vector<float> four(2 * 3 * 4 * 2);
  std::iota(four.begin(), four.end(), 0.0f);
  // C-order byte strides for shape (2, 3, 4, 2): element strides 24, 8, 2 and 1, times 4 bytes.
  NdView<float> v4{reinterpret_cast<const char*>(four.data()), {2, 3, 4, 2}, {96, 32, 8, 4}};
  auto r4 = canonicalize_array4(v4, las, t);
  ASSERT_TRUE(r4.has_value());
  // Output (0, 0, 0, 1) comes from input voxel (1, 0, 0), channel 1: flat index 25.
  EXPECT_EQ(r4->data.at(0, 0, 0, 1), four[(1 * 12 + 0) * 2 + 1]);
  // 1.0f in IEEE-754 little-endian bytes.
  EXPECT_EQ(floats_to_le_bytes(std::vector<float>{1.0f}), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f}));
}

// Reads affines and grid sizes from VISTREL_CANON_CASES and writes, per case, the orientation,
// the canonical transform's output dimensions, the new affine and the reordered voxel indices to
// VISTREL_CANON_OUT, for the Python test that compares them with nibabel. Without the variables
// it runs on two built-in cases.
TEST(CanonFixture, WritesOrientations) {
  const char* in_env = std::getenv("VISTREL_CANON_CASES");
  const char* out_env = std::getenv("VISTREL_CANON_OUT");
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("vistrel_canon_fixture_" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  const std::string in = in_env ? in_env : (scratch / "cases.txt").string();
  const std::string outp = out_env ? out_env : (scratch / "out.txt").string();
  // The input holds a case count, then per case 16 affine values row by row and three dimensions.
  if (!in_env)
    std::ofstream(in) << "2\n1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n2 3 4\n-2 0 0 9 0 2 0 0 0 0 2 0 0 0 0 1\n2 1 1\n";
  {
    std::ifstream f(in);
    std::ofstream out(outp);
    // Seventeen significant digits let every double round-trip through the text.
    out.precision(17);
    std::size_t n;
    ASSERT_TRUE(f >> n);
    for (std::size_t c = 0; c < n; ++c) {
      Affine4 a;
      for (auto& row : a)
        for (auto& x : row) ASSERT_TRUE(f >> x);
      zvf::Dims3 dims;
      ASSERT_TRUE(f >> dims[0] >> dims[1] >> dims[2]);
      const auto o = zvf::nibabel_io_orientation(a);
      for (const auto& m : o) out << m.target << " " << m.sign << " ";
      out << "\n";
      const auto t = CanonTransform::from_affine(a);
      // The values are flat indices, so the data line lists which input voxel each output voxel
      // came from.
      std::vector<float> idx(dims[0] * dims[1] * dims[2]);
      std::iota(idx.begin(), idx.end(), 0.0f);
      auto r = t.apply<float>(dims, 1, a, idx);
      out << r.dims[0] << " " << r.dims[1] << " " << r.dims[2] << "\n";
      for (const auto& row : r.affine)
        for (double x : row) out << x << " ";
      out << "\n";
      for (float v : r.data) out << static_cast<long>(v) << " ";
      out << "\n";
    }
  }
  if (!in_env) {
    std::ifstream f(outp);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    // Two cases with four lines each.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "0 1 1 1 2 1 ");
    EXPECT_EQ(lines[4], "0 -1 1 1 2 1 ");
    // The 2 x 1 x 1 LAS grid is reversed along x, so output voxel 0 holds input voxel 1.
    EXPECT_EQ(lines[7], "1 0 ");  // the x axis reversed
  }
  std::filesystem::remove_all(scratch);
}
