/*
 * Tests for exporting a peak dataset built with ZvfBuilder to PAM5. They cover the geometry
 * helpers that turn an affine into an orientation matrix and rotate RAS directions, the choice of
 * sphere vertices by sphere id or stored vertices, spherical-harmonic conversion by basis and
 * legacy flag, the reuse of stored peak indices, and the write path's errors and thread use. Most
 * tests start from peaks_builder and finalize a copy, so each case changes one field on a fresh
 * builder. Write failures go through pam_write_error, which also requires HDF5 to print nothing to
 * stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/export/output_format.hpp"
#include "core/export/safe_write.hpp"
#include "zvf/builder.hpp"
#include "scratch_dir.hpp"
#include "zvf/formats/pam.hpp"
#include "zvf/sphere/hemisphere362.hpp"
#include "zvf/sphere/odf8.hpp"

using namespace vistrel;
using namespace vistrel::zvf;
namespace fs = std::filesystem;

namespace {

const Affine4 kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// Converts floats to little-endian bytes, the form that set_dpf_data and set_sh_data take in these
// tests.
std::vector<std::uint8_t> f32(const std::vector<float>& v) { return to_le_bytes(std::span<const float>(v)); }

// Two masked voxels with one and two peaks, amplitudes present.
ZvfBuilder peaks_builder() {
  // The mask {1, 0, 1} masks the first and third of three voxels. Offsets {0, 1, 3} give the first
  // masked voxel peak 0 and the second peaks 1 and 2, so each of the three directions has one
  // amplitude.
  ZvfBuilder b(kIdentity, {1, 1, 3}, {1, 0, 1});
  b.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  b.offsets = {0, 1, 3};
  b.set_dpf_data("amplitude", f32({1.0f, 0.5f, 0.25f}), 1, DType::Float32);
  return b;
}


// Returns "ok" on success and otherwise the displayed error text, so callers can compare whole
// messages.
std::string pam_write_error(const ZvfDataset& d, const fs::path& path) {
  testing::internal::CaptureStderr();
  const auto r = write_dataset(d, path, {OutputFormat::Kind::DipyPam5}, true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");  // HDF5 prints nothing
  return r ? std::string("ok") : r.error().display();
}

}  // namespace

TEST(PamGeometry, OrientationAndRotation) {
  // The orientation matrix keeps only the sign of each diagonal column, so -2, 3 and 0 become -1,
  // 1 and 0.
  Affine4 a = {{{-2, 0, 0, 5}, {0, 3, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};  // x negated, z column zero
  const Matrix3f r = orientation_matrix(a);
  EXPECT_EQ(r, (Matrix3f{-1, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(rotate_dir_ras_to_pam({0.6f, 0.8f, 0.0f}, r), (Vec3f{-0.6f, 0.8f, 0.0f}));
  // The z column of the matrix is zero, so a pure z direction maps to the zero vector.
  EXPECT_EQ(rotate_dir_ras_to_pam({0.0f, 0.0f, 1.0f}, r), (Vec3f{0, 0, 0}));  // lost with the zero column
  // A direction of length 1e-7 collapses to zero, while one of length 2e-7 is normalised to a unit
  // x vector, so the cutoff lies between them.
  EXPECT_EQ(rotate_dir_ras_to_pam({1e-7f, 0, 0}, orientation_matrix(kIdentity)), (Vec3f{0, 0, 0}));
  EXPECT_EQ(rotate_dir_ras_to_pam({2e-7f, 0, 0}, orientation_matrix(kIdentity)), (Vec3f{1, 0, 0}));
  // Flattening is row-major: index 3 is row 0, column 3 (the translation 5), and index 4 is row 1,
  // column 0.
  EXPECT_EQ(flatten_affine(a)[3], 5.0);
  EXPECT_EQ(flatten_affine(a)[4], 0.0);
}

TEST(PamSphere, ExportedVertexRules) {
  auto b = peaks_builder();
  // With no sphere id set, the built-in 362-vertex hemisphere is exported.
  EXPECT_EQ(export_sphere_vertices(*ZvfBuilder(b).finalize()), hemisphere362_vertices());
  // The id match is case-sensitive, so the upper-case id falls back to the 362-vertex table.
  b.sphere_id = "DSISTUDIO_ODF8";
  EXPECT_EQ(export_sphere_vertices(*ZvfBuilder(b).finalize()).size(), 362u);
  b.sphere_id = "dsistudio_odf8";
  const auto odf8 = export_sphere_vertices(*ZvfBuilder(b).finalize());
  ASSERT_EQ(odf8.size(), 321u);
  EXPECT_TRUE(std::equal(odf8.begin(), odf8.end(), odf8_vertices_ras().begin()));
  // Stored vertices take precedence over the sphere id and are exported as given.
  b.sphere_vertices = std::vector<Vec3f>{{0, 0, 1}, {1, 0, 0}};
  EXPECT_EQ(export_sphere_vertices(*ZvfBuilder(b).finalize()), (std::vector<Vec3f>{{0, 0, 1}, {1, 0, 0}}));
}

TEST(PamSphere, BuiltInHemisphereTable) {
  const auto& v = hemisphere362_vertices();
  ASSERT_EQ(v.size(), 362u);
  const Vec3f first{-0.0914682f, 0.9956908f, 0.0152766f}, second{-0.0319876f, -0.9984813f, 0.0448539f},
      last{-0.7156926f, 0.0094363f, 0.6983516f};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(v[0][c], first[c], 1e-7);
    EXPECT_NEAR(v[1][c], second[c], 1e-7);
    EXPECT_NEAR(v[361][c], last[c], 1e-7);
  }
  // The stated spread, 7.3 to 8.1 degrees, is rounded to a tenth of a degree.
  const double lo = std::cos(8.15 * std::numbers::pi / 180), hi = std::cos(7.25 * std::numbers::pi / 180);
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_NEAR(std::hypot(v[i][0], v[i][1], v[i][2]), 1.0, 1e-6) << i;
    // Every vertex lies in the upper hemisphere.
    EXPECT_GE(v[i][2], 0.0f) << i;
    double nearest = -1;  // cosine to the nearest other axis (antipodes count)
    for (std::size_t j = 0; j < v.size(); ++j) {
      if (j == i) continue;
      const double d = v[i][0] * v[j][0] + v[i][1] * v[j][1] + v[i][2] * v[j][2];
      EXPECT_GT(d, -1 + 1e-6) << i << " and " << j << " are antipodal";
      nearest = std::max(nearest, std::fabs(d));
    }
    // The cosine falls as the angle grows, so lo is the bound for 8.15 degrees and hi the bound
    // for 7.25 degrees.
    EXPECT_GE(nearest, lo) << i;
    EXPECT_LE(nearest, hi) << i;
  }
}

TEST(PamSh, ConversionRules) {
  // Two rows of 28 coefficients, one row per masked voxel, cycling through eleven values from -0.3
  // to 0.7.
  std::vector<float> c28(28 * 2);
  for (std::size_t i = 0; i < c28.size(); ++i) c28[i] = 0.1f * static_cast<float>(i % 11) - 0.3f;
  struct Case {
    const char* name;
    std::optional<std::string> basis;
    std::optional<bool> legacy;
    std::optional<std::uint64_t> order;
    std::optional<bool> full;
    std::size_t k;
    int want;  // -1: nothing, 0: unchanged rows, 1: converted rows
  };
  const Case cases[] = {
      {"no basis", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 28, -1},
      {"legacy dipy, identity, degree from 28 columns", "descoteaux07", true, std::nullopt, std::nullopt, 28, 0},
      {"non-legacy dipy", "descoteaux07", false, std::nullopt, std::nullopt, 28, 1},
      {"tournier, identity", "tournier07", std::nullopt, 6, std::nullopt, 28, 1},
      {"full basis without order", "tournier07", std::nullopt, std::nullopt, true, 28, -1},
      {"no cardinality", "tournier07", std::nullopt, std::nullopt, std::nullopt, 7, -1},
  };
  for (const auto& c : cases) {
    auto b = peaks_builder();
    b.sh_basis = c.basis;
    b.sh_legacy = c.legacy;
    b.sh_order = c.order;
    b.sh_full_basis = c.full;
    // Takes the first 2 * k values, so each of the two rows has k columns.
    b.set_sh_data("coefficients", f32(std::vector<float>(c28.begin(), c28.begin() + 2 * c.k)), c.k, DType::Float32);
    const auto d = std::move(b).finalize();
    ASSERT_TRUE(d.has_value()) << c.name << d.error().display();
    // The outer result reports failure, and an empty inner value means no coefficients are
    // exported for this case.
    const auto r = pam_sh_coefficients(*d, false);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->has_value(), c.want >= 0) << c.name;
    if (!*r) continue;
    EXPECT_EQ((*r)->k, c.k) << c.name;
    // The rows count as unchanged only if they equal the input byte for byte.
    const bool same = (*r)->rows == std::vector<float>(c28.begin(), c28.begin() + 2 * c.k);
    EXPECT_EQ(same, c.want == 0) << c.name;
  }
  // Legacy stored, non-legacy requested: converted.
  auto b = peaks_builder();
  b.sh_basis = "descoteaux07";
  b.sh_legacy = true;
  b.set_sh_data("coefficients", f32(c28), 28, DType::Float32);
  EXPECT_NE((*pam_sh_coefficients(*std::move(b).finalize(), true))->rows, c28);
}

TEST(PamIndices, ReusedOnlyWithStoredVertices) {
  auto b = peaks_builder();
  // One stored index per peak, matching the three directions.
  b.set_dpf_data("pam_peak_index", to_le_bytes(std::span<const std::int32_t>(std::vector<std::int32_t>{1, 0, 1})), 1,
                 DType::Int32);
  b.sphere_id = "dsistudio_odf8";
  const auto no_vertices = *ZvfBuilder(b).finalize();
  // A named sphere without stored vertices never has its indices reused.
  EXPECT_EQ(reusable_peak_indices(no_vertices, export_sphere_vertices(no_vertices)), std::nullopt);
  b.sphere_vertices = std::vector<Vec3f>{{0, 0, 1}, {1, 0, 0}};
  const auto stored = *ZvfBuilder(b).finalize();
  EXPECT_EQ(reusable_peak_indices(stored, export_sphere_vertices(stored)), (std::vector<std::int32_t>{1, 0, 1}));
  // A single coordinate off by 2e-5 is enough to reject the stored indices.
  EXPECT_EQ(reusable_peak_indices(stored, {{0, 0, 1}, {1, 0, 2e-5f}}), std::nullopt);
}

TEST(PamWrite, FailuresAreReportedQuietlyAndLeaveNothing) {
  ScratchDir s("pam_fail");
  // This file must survive every failing write below unchanged.
  std::ofstream(s.dir / "old.pam5") << "old content";
  const fs::path target = s.dir / "old.pam5";

  // One peak with no 'amplitude' DPF, which the writer requires.
  ZvfBuilder no_amp(kIdentity, {1, 1, 1}, {1});
  no_amp.directions = {{1, 0, 0}};
  no_amp.offsets = {0, 1};
  EXPECT_EQ(pam_write_error(*std::move(no_amp).finalize(), target),
            "PAM5 write: invalid argument: no DPF named 'amplitude'");

  // A DPF named like a fixed dataset, and a DPF and a DPV of one name, collide in the group.
  auto fixed = peaks_builder();
  // 'peak_dirs' is one of the writer's own datasets, so this DPF collides with it when created.
  fixed.set_dpf_data("peak_dirs", f32({1, 2, 3}), 1, DType::Float32);
  const std::string e1 = pam_write_error(*std::move(fixed).finalize(), target);
  EXPECT_EQ(e1.rfind("PAM5 write: HDF5 error: cannot create dataset 'peak_dirs'", 0), 0u) << e1;
  auto twice = peaks_builder();
  twice.set_dpf_data("md", f32({1, 2, 3}), 1, DType::Float32);
  twice.set_dpv_data("md", f32({1, 2}), 1, DType::Float32);
  const std::string e2 = pam_write_error(*std::move(twice).finalize(), target);
  EXPECT_EQ(e2.rfind("PAM5 write: HDF5 error: cannot create dataset 'md'", 0), 0u) << e2;

  // A scalar DPF that cannot be read as floats fails once a peak needs it.
  auto wide = peaks_builder();
  // 24 bytes are three Int64 values, one per peak, which the writer cannot read as floats.
  wide.set_dpf_data("count", std::vector<std::uint8_t>(24, 1), 1, DType::Int64);
  EXPECT_EQ(pam_write_error(*std::move(wide).finalize(), target), "PAM5 write: format error: missing sparse DPF data for 'count'");

  // The mask must agree with NB_VOXELS.
  auto d = *peaks_builder().finalize();
  // The header is changed after finalize, so it disagrees with the two masked voxels.
  d.header.nb_voxels = 3;
  EXPECT_EQ(pam_write_error(d, target), "PAM5 write: format error: mask contains 2 voxels but ZVF reports NB_VOXELS=3");

  // None of the failed writes replaced the target or left other files in the directory.
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(s.entries(), std::set<std::string>{"old.pam5"});

  // A file name containing byte 0xff is expected to fail as an HDF5 error and to leave no file.
  const auto r = save_pam5(*peaks_builder().finalize(), s.dir / "bad\xff.pam5", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZvfError::Kind::Hdf5);
  EXPECT_EQ(s.entries(), std::set<std::string>{"old.pam5"});
}

// Four threads write five files each to distinct paths. Each thread records an error only in its
// own slot, so results needs no locking.
TEST(PamWrite, ConcurrentWritersShareTheLibrary) {
  ScratchDir s("pam_threads");
  const auto d = *peaks_builder().finalize();
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = save_pam5(d, s.dir / ("t" + std::to_string(t) + "_" + std::to_string(i) + ".pam5"), {});
        if (!r) results[t] = r.error().display();
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  // All twenty writes produced their own file.
  EXPECT_EQ(s.entries().size(), 20u);
}
