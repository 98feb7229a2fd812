/*
 * Exercises the DSI Studio export path from the bottom up: the MAT v4 record serialiser and its
 * gzip file writer, sloped 8-bit quantisation, per-voxel fixel reordering, the Z0 value, the
 * reoriented output grid, and then write_dataset and prepare_dsistudio_dataset on whole datasets.
 * Records come from float_record, typed_record or sloped_record and are turned into bytes by
 * serialise, whose fields read_at picks out at fixed offsets. Datasets come from a ZvfBuilder
 * whose directions, offsets and per-fixel arrays are set before finalize.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/export/output_format.hpp"
#include "core/export/safe_write.hpp"
#include "zvf/builder.hpp"
#include "scratch_dir.hpp"
#include "zvf/formats/dsistudio.hpp"
#include "zvf/formats/mat4.hpp"

using namespace vistrel;
using namespace vistrel::zvf;
namespace fs = std::filesystem;

namespace {

// Identity voxel-to-world affine for datasets whose orientation does not matter to the test.
const Affine4 kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// Concatenates every chunk the writer passes to the sink, and the lambda returns true so writing
// continues. A false result from write_owned_record fails the current test without aborting it.
std::vector<std::uint8_t> serialise(const OwnedMatRecord& r) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(write_owned_record(r, [&](std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return true;
  }));
  return out;
}

// Copies sizeof(T) bytes at offset at with memcpy, in host byte order, because record fields sit
// at unaligned offsets such as 23. There is no bounds check, so at + sizeof(T) must not exceed
// b.size().
template <class T>
T read_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// The ".slope" and ".inter" children's values.
float slope_of(const OwnedMatRecord& r) { return read_at<float>(r.children.at(0).data, 0); }
float inter_of(const OwnedMatRecord& r) { return read_at<float>(r.children.at(1).data, 0); }

}  // namespace

// A 1x2 float record named "ab" with one int16 child. The child's 20-byte header follows the
// parent's data with no padding, at 20 + 3 + 8 = 31, and its data starts at 31 + 20 + 2 = 53.
TEST(Mat4Record, ByteLayoutWithChildren) {
  OwnedMatRecord r = float_record("ab", std::vector<float>{1.5f, -2.0f}, 1, 2);
  r.children.push_back(typed_record<std::int16_t>("c", std::vector<std::int16_t>{7}, 1, 1));
  const auto b = serialise(r);
  ASSERT_EQ(b.size(), 20u + 3 + 8 + 20 + 2 + 2);
  // The five header words are the type code (10 here, 30 for the int16 child), rows, cols, an
  // imaginary flag of 0, and the name length counting its NUL.
  EXPECT_EQ(read_at<std::uint32_t>(b, 0), 10u);
  EXPECT_EQ(read_at<std::uint32_t>(b, 4), 1u);
  EXPECT_EQ(read_at<std::uint32_t>(b, 8), 2u);
  EXPECT_EQ(read_at<std::uint32_t>(b, 12), 0u);
  EXPECT_EQ(read_at<std::uint32_t>(b, 16), 3u);
  // The name is stored with its terminating NUL, so the float data begins at offset 23.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 20), 3), std::string("ab\0", 3));
  EXPECT_EQ(read_at<float>(b, 23), 1.5f);
  EXPECT_EQ(read_at<float>(b, 27), -2.0f);
  EXPECT_EQ(read_at<std::uint32_t>(b, 31), 30u);  // int16
  EXPECT_EQ(read_at<std::uint32_t>(b, 47), 2u);   // "c" + NUL
  EXPECT_EQ(read_at<std::int16_t>(b, 53), 7);
  // One value cannot fill a 2x1 shape, because the element count must equal rows * cols.
  EXPECT_THROW(float_record("bad", std::vector<float>{1.0f}, 2, 1), std::logic_error);
}

TEST(Mat4Record, SlopedQuantisation) {
  // lo 1, hi 3: slope 2 / 255.99, so 2 -> 127.995 -> 127 and 3 -> 255.99 -> 255; NaN -> 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto r = sloped_record("m", std::vector<float>{1.0f, 2.0f, 3.0f, nan}, 2, 2);
  EXPECT_EQ(r.type, MatType::UInt8);
  EXPECT_EQ(r.rows, 2u);
  EXPECT_EQ(r.cols, 2u);
  EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0, 127, 255, 0}));
  // The scale travels as two 1x1 float32 children, slope first and intercept second, which is the
  // order slope_of and inter_of rely on.
  ASSERT_EQ(r.children.size(), 2u);
  EXPECT_EQ(r.children[0].name, "m.slope");
  EXPECT_EQ(r.children[1].name, "m.inter");
  for (const auto& c : r.children) {
    EXPECT_EQ(c.type, MatType::Float32);
    EXPECT_EQ(c.rows * c.cols, 1u);
  }
  EXPECT_EQ(slope_of(r), 2.0f / 255.99f);
  EXPECT_EQ(inter_of(r), 1.0f);

  // A constant list: the slope floor, every byte 0, the constant as intercept. Empty: 1e-12 and 0.
  auto c = sloped_record("k", std::vector<float>{-4.5f, -4.5f, -4.5f}, 1, 3);
  EXPECT_EQ(c.data, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(slope_of(c), 1e-12f);
  EXPECT_EQ(inter_of(c), -4.5f);
  auto e = sloped_record("e", std::vector<float>{}, 1, 0);
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(slope_of(e), 1e-12f);
  EXPECT_EQ(inter_of(e), 0.0f);
}

TEST(Mat4Gz, HeaderModeAndErrors) {
  ScratchDir s("dsi_gz");
  // Fixing the umask makes the rw-r--r-- check independent of the environment. It is restored
  // right after the write so later tests keep the old mask.
  const mode_t old = ::umask(022);
  const auto r = write_mat4_gz(s.dir / "a.fz", std::vector<OwnedMatRecord>{float_record("x", std::vector<float>{1}, 1, 1)});
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  const std::string raw = read_file(s.dir / "a.fz");
  ASSERT_GE(raw.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_EQ(raw[2], 8);                          // DEFLATE
  EXPECT_EQ(raw[3], 0);                          // no name, no extra fields
  EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0'));  // modification time 0
  EXPECT_EQ(fs::status(s.dir / "a.fz").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // The parent directory does not exist, so the write must fail with an I/O error carrying the OS
  // text and errno 2.
  const auto bad = write_mat4_gz(s.dir / "missing" / "a.fz", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ZvfError::Kind::Io);
  EXPECT_EQ(bad.error().display(), "I/O error: No such file or directory (os error 2)");
}

// Within each voxel's range of fixels, the returned global fixel indices order amplitudes from
// largest to smallest under a total order over every float, and ties keep their input order.
TEST(DsiStudioPrep, FixelOrderIsTotalAndStable) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> amp = {0.3f, 0.5f,                                               // voxel 0
                                  0.5f, nan, -0.0f, -nan, 0.0f, 0.5f, -1.0f, inf, 0.25f};  // voxel 1
  const std::vector<std::uint32_t> offsets = {0, 2, 2, 11};  // voxel 1 is empty, voxel 2 holds 9
  // Voxel 0 gives 0.5 then 0.3. The last range runs NaN (3), inf (9), the two 0.5s in input order
  // (2, 7), 0.25 (10), +0.0 (6), -0.0 (4), -1.0 (8), and -NaN (5) last.
  EXPECT_EQ(sort_fixels_by_amplitude(offsets, amp),
            (std::vector<std::uint32_t>{1, 0, 3, 9, 2, 7, 10, 6, 4, 8, 5}));
}

// Only each voxel's first fixel counts: the 8.0 is voxel 0's second fixel, and the empty voxel 1
// contributes nothing.
TEST(DsiStudioPrep, Z0FromFirstFixels) {
  ZvfBuilder b(kIdentity, {1, 1, 4}, {1, 1, 1, 1});
  b.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
  b.offsets = {0, 2, 2, 3, 4};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  b.set_dpf_data("amplitude", to_le_bytes(std::span<const float>(std::vector<float>{0.5f, 8.0f, nan, 0.25f})), 1,
                 DType::Float32);
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  // 2.0 is 1 / 0.5, the largest first amplitude, with the NaN having no effect.
  EXPECT_EQ(compute_dsi_z0(*d), std::optional<float>(2.0f));  // first fixels 0.5, NaN, 0.25

  // Two voxels, the first empty and the second holding one fixel of amplitude -1, give no Z0.
  ZvfBuilder z(kIdentity, {1, 1, 2}, {1, 1});
  z.directions = {{1, 0, 0}};
  z.offsets = {0, 0, 1};
  z.set_dpf_data("amplitude", to_le_bytes(std::span<const float>(std::vector<float>{-1.0f})), 1, DType::Float32);
  EXPECT_EQ(compute_dsi_z0(*std::move(z).finalize()), std::nullopt);
}

// Every input voxel and its output voxel (decoded from the output index) map to the same world point.
TEST(DsiStudioGrid, OutputVoxelsKeepTheirWorldPoints) {
  // perm[w] names the input axis that becomes output axis w, and flip[w] reverses that output
  // axis.
  struct Case {
    const char* name;
    Affine4 a;
    std::array<int, 3> perm;
    std::array<bool, 3> flip;
  };
  const std::array<std::uint64_t, 3> dims = {4, 3, 2};
  // In all four cases the expected flips make the output axes step toward world -x, -y and +z. The
  // permuted case's input axes i, j, k run along world y, z, x and are reordered to k, i, j before
  // flipping.
  const Case cases[] = {
      {"RAS", {{{2, 0, 0, 10}, {0, 3, 0, 20}, {0, 0, 4, 30}, {0, 0, 0, 1}}}, {0, 1, 2}, {true, true, false}},
      {"LAS", {{{-2, 0, 0, 10}, {0, 3, 0, 20}, {0, 0, 4, 30}, {0, 0, 0, 1}}}, {0, 1, 2}, {false, true, false}},
      {"LPI", {{{-2, 0, 0, 10}, {0, -3, 0, 20}, {0, 0, -4, 30}, {0, 0, 0, 1}}}, {0, 1, 2}, {false, false, true}},
      {"permuted", {{{0, 0, 4, 1}, {2, 0, 0, 2}, {0, 3, 0, 3}, {0, 0, 0, 1}}}, {2, 0, 1}, {true, true, false}},
  };
  for (const auto& c : cases) {
    Header h;
    h.voxel_to_rasmm = c.a;
    h.dimensions = dims;
    const DsiGrid g = dsistudio_grid(h, true);
    EXPECT_EQ(g.perm, c.perm) << c.name;
    EXPECT_EQ(g.flip, c.flip) << c.name;
    for (int w = 0; w < 3; ++w) {
      // Each output axis takes its source axis's size, and its voxel size is the length of that
      // input axis's affine column (2, 3 and 4 in the diagonal cases).
      EXPECT_EQ(g.dims[w], dims[c.perm[w]]) << c.name;
      const int col = c.perm[w];
      EXPECT_FLOAT_EQ(g.voxel_size[w], std::hypot(c.a[0][col], c.a[1][col], c.a[2][col])) << c.name;
    }
    std::set<std::size_t> seen;
    for (std::uint64_t i = 0; i < dims[0]; ++i)
      for (std::uint64_t j = 0; j < dims[1]; ++j)
        for (std::uint64_t k = 0; k < dims[2]; ++k) {
          std::size_t o = g.output_index(i, j, k);
          seen.insert(o);
          // Decodes the output index with x fastest: o = x + dims0 * (y + dims1 * z).
          const double out[3] = {static_cast<double>(o % g.dims[0]), static_cast<double>(o / g.dims[0] % g.dims[1]),
                                 static_cast<double>(o / (g.dims[0] * g.dims[1]))};
          const double in[3] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
          for (int r = 0; r < 3; ++r) {
            const double want = c.a[r][0] * in[0] + c.a[r][1] * in[1] + c.a[r][2] * in[2] + c.a[r][3];
            const double got = g.affine[r][0] * out[0] + g.affine[r][1] * out[1] + g.affine[r][2] * out[2] + g.affine[r][3];
            // The output affine at the decoded voxel must give exactly the world point the input
            // affine gives at (i, j, k).
            EXPECT_DOUBLE_EQ(got, want) << c.name;
          }
        }
    // 24 distinct indices with a largest of 23 means output_index maps the 4x3x2 grid one to one
    // onto 0..23.
    EXPECT_EQ(seen.size(), 24u) << c.name;
    EXPECT_EQ(*seen.rbegin(), 23u) << c.name;
  }
  // Without the voxel policy the grid keeps its axes.
  Header h;
  h.voxel_to_rasmm = cases[0].a;
  h.dimensions = dims;
  const DsiGrid g = dsistudio_grid(h, false);
  EXPECT_EQ(g.flip, (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(g.affine, cases[0].a);
  // With the axes kept, the index is i + 4 * (j + 3 * k), so (1, 2, 1) gives 21.
  EXPECT_EQ(g.output_index(1, 2, 1), 1u + 4 * (2 + 3 * 1));
}

// A failure over an existing file and a failure for a new file must both leave only the original
// old.fz, with its content untouched.
TEST(DsiStudioWrite, FailuresLeaveNothingBehind) {
  ScratchDir s("dsi_fail");
  // Neither fixels nor SH coefficients.
  ZvfBuilder b(kIdentity, {1, 1, 2}, {1, 1});
  b.offsets = {0, 0, 0};
  const auto bare = *std::move(b).finalize();
  std::ofstream(s.dir / "old.fz") << "old content";
  for (const char* name : {"old.fz", "new.fib.gz"}) {
    const auto r = write_dataset(bare, s.dir / name, *OutputFormat::infer(name), true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "DSI Studio write: invalid argument: cannot export DSI Studio peaks: the input has no fixels and no SH "
              "coefficients to derive them from");
  }
  EXPECT_EQ(read_file(s.dir / "old.fz"), "old content");
  EXPECT_EQ(s.entries(), std::set<std::string>{"old.fz"});

  // SH coefficients of no valid cardinality fail while sampling the ODF.
  ZvfBuilder c(kIdentity, {1, 1, 2}, {1, 1});
  c.offsets = {0, 0, 0};
  // Two voxels of 7 coefficients each. Feasible counts are (l+1)(l+2)/2 for even l (1, 6, 15, 28,
  // ...), so 7 is rejected.
  c.set_sh_data("coefficients", to_le_bytes(std::span<const float>(std::vector<float>(14, 1.0f))), 7, DType::Float32);
  const auto r = write_dataset(*std::move(c).finalize(), s.dir / "x.fz", *OutputFormat::infer("x.fz"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "DSI Studio write: format error: coefficient count 7 is not a feasible MRtrix SH cardinality");
  // No x.fz or other new entry appears in the directory.
  EXPECT_EQ(s.entries(), std::set<std::string>{"old.fz"});
}

TEST(DsiStudioWrite, PreparationLeavesTheCallersDatasetAlone) {
  ZvfBuilder b(kIdentity, {1, 1, 2}, {1, 1});
  b.directions = {{1, 0, 0}, {0, 1, 0}};
  b.offsets = {0, 2, 2};
  b.set_dpf_data("afd", to_le_bytes(std::span<const float>(std::vector<float>{0.25f, 0.75f})), 1, DType::Float32);
  b.set_dpf_data("disp", to_le_bytes(std::span<const float>(std::vector<float>{1.0f, 2.0f})), 1, DType::Float32);
  const auto d = *std::move(b).finalize();
  const auto before = d.header.to_json();
  const auto copy = prepare_dsistudio_dataset(d, false);
  ASSERT_TRUE(copy.has_value());
  // The input's header JSON and per-fixel arrays stay as they were; only the copy gains
  // "amplitude".
  EXPECT_EQ(*d.header.to_json(), *before);
  EXPECT_FALSE(d.dpf_arrays.contains("amplitude"));
  // "afd" stands in for the amplitude; fixels reordered with their other values following.
  EXPECT_EQ(*copy->scalar_dpf_f32("amplitude"), (std::vector<float>{0.75f, 0.25f}));
  EXPECT_EQ(*copy->scalar_dpf_f32("disp"), (std::vector<float>{2.0f, 1.0f}));
  EXPECT_EQ(copy->directions(), (std::vector<Vec3f>{{0, 1, 0}, {1, 0, 0}}));
  // Z0 = 1 / 0.75, the amplitude of the voxel's first fixel after reordering. Passing true instead
  // of false leaves Z0 out.
  EXPECT_EQ(copy->header.extra.at("Z0"), nlohmann::json(1.0f / 0.75f));
  EXPECT_EQ(copy->header.sphere_id, std::optional<std::string>("dsistudio_odf8"));
  EXPECT_EQ(copy->header.nb_sphere_vertices, std::optional<std::uint64_t>(642));
  EXPECT_FALSE(prepare_dsistudio_dataset(d, true)->header.extra.contains("Z0"));
}
