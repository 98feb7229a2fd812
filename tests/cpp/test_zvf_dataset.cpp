/*
 * Tests building, validating and writing ZVF peak datasets. ZvfBuilder takes a grid mask,
 * cumulative per-voxel peak offsets, directions, and optional odf, sh, dpv and dpf arrays.
 * validate reports the first broken rule as text, and finalize returns either that same error or a
 * ZvfDataset with header counts and typed accessors. save_directory writes the dataset as a tree,
 * optionally storing some float arrays as uint8. save_archive_with writes a zip through staging
 * under TMPDIR, which PrivateTmp redirects to a scratch directory so that left-over staging
 * entries can be counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zvf/builder.hpp"
#include "zvf/dataset.hpp"
#include "zvf/directory_writer.hpp"
#include "zvf/zip_writer.hpp"

using namespace vistrel::zvf;
namespace fs = std::filesystem;

namespace {

// The affine has a scale of 2 and a translation of (−10, −20, 5), and it must come back unchanged
// as header.voxel_to_rasmm.
const Affine4 kAffine = {{{2, 0, 0, -10}, {0, 2, 0, -20}, {0, 0, 2, 5}, {0, 0, 0, 1}}};

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  // The bytes are the floats' native byte layout, four per value; empty input skips memcpy.
  std::vector<std::uint8_t> b(v.size() * 4);
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// 2x2x2 grid with 3 masked voxels holding 2, 0 and 1 peaks.
ZvfBuilder small_builder() {
  // The mask sets voxels 0, 3 and 7 of 8. The offsets have one entry more than the masked voxels,
  // and the last entry equals the 3 directions.
  ZvfBuilder b(kAffine, {2, 2, 2}, {1, 0, 0, 1, 0, 0, 0, 1});
  b.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  b.offsets = {0, 2, 2, 3};
  return b;
}

std::string validate_msg(const ZvfBuilder& b) {
  auto r = b.validate();
  // A successful validate becomes "ok", so one string compares both outcomes.
  return r ? std::string("ok") : r.error().display();
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // Paths are relative to the root and include directories, so the expected layout lists folders
  // as well as files.
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// A private system temporary directory for the archive writer's staging (TMPDIR), so that
// left-overs can be counted without other processes interfering.
struct PrivateTmp {
  fs::path dir;
  std::string old;
  bool had_old;
  explicit PrivateTmp(const char* name) {
    // The process id in the name keeps concurrent test processes apart, and remove_all clears any
    // left-over from an earlier run.
    dir = fs::temp_directory_path() / (std::string("vistrel_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sys");
    // The old TMPDIR is recorded so that the destructor can restore it, or unset it when there was
    // none.
    const char* o = std::getenv("TMPDIR");
    had_old = o != nullptr;
    if (o) old = o;
    ::setenv("TMPDIR", (dir / "sys").c_str(), 1);
  }
  ~PrivateTmp() {
    if (had_old)
      ::setenv("TMPDIR", old.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(dir);
  }
  // This counts the entries left in the redirected TMPDIR; 0 means the writer removed its staging.
  std::size_t staged_left() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "sys"), {})); }
};

}  // namespace

TEST(ZvfBuilder, EmptyMaskFinalises) {
  // 24 = 2·3·4 mask bytes with none set. The result has zero voxels and zero peaks, and the
  // offsets hold only the sentinel 0 as four bytes.
  ZvfBuilder b(kAffine, {2, 3, 4}, std::vector<std::uint8_t>(24, 0));
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->header.nb_voxels, 0u);
  EXPECT_EQ(d->header.nb_peaks, 0u);
  EXPECT_EQ(d->offsets_bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(d->directions_bytes.empty());
  // 23 bytes cannot cover a 2×3×4 grid, so the constructor throws.
  EXPECT_THROW(ZvfBuilder(kAffine, {2, 3, 4}, std::vector<std::uint8_t>(23, 0)), std::invalid_argument);
}

TEST(ZvfBuilder, ValidationMessagesInOrder) {
  struct Case {
    const char* what;
    void (*edit)(ZvfBuilder&);
    const char* want;
  };
  // Each case edits a fresh small_builder and expects the first rule it breaks. For example,
  // offsets {0, 2, 5} report the row count before the wrong sentinel, and cleared offsets with an
  // empty mask report the sentinel as 0.
  const Case cases[] = {
      {"valid", [](ZvfBuilder&) {}, "ok"},
      {"offset rows", [](ZvfBuilder& b) { b.offsets = {0, 2}; b.directions.resize(2); },
       "format error: offset rows 1 do not match mask voxel count 3"},
      {"rows before sentinel",
       [](ZvfBuilder& b) { b.offsets = {0, 2, 5}; b.directions.resize(4); },
       "format error: offset rows 2 do not match mask voxel count 3"},
      {"sentinel", [](ZvfBuilder& b) { b.offsets = {0, 2, 2, 5}; b.directions.resize(4); },
       "format error: offset sentinel 5 does not match peak count 4"},
      {"empty offsets", [](ZvfBuilder& b) { b.offsets.clear(); b.mask.assign(8, 0); },
       "format error: offset sentinel 0 does not match peak count 3"},
      {"decreasing offsets", [](ZvfBuilder& b) { b.offsets = {0, 3, 1, 3}; },
       "format error: offsets decrease at voxel 1 (3 then 1)"},
      {"odf without sphere, before rows",
       [](ZvfBuilder& b) { b.set_odf_data("amplitudes", f32_bytes({1, 2}), 1, DType::Float32); },
       "format error: ODF data requires either explicit sphere vertices or SPHERE_ID"},
      {"odf rows",
       [](ZvfBuilder& b) {
         // With SPHERE_ID set, the sphere rule passes, and the row count (2 against 3 voxels) is
         // what fails.
         b.sphere_id = "odf8";
         b.set_odf_data("amplitudes", f32_bytes({1, 2}), 1, DType::Float32);
       },
       "format error: odf 'amplitudes' has 2 rows, expected 3"},
      {"sh rows", [](ZvfBuilder& b) { b.set_sh_data("coefficients", f32_bytes(std::vector<float>(12)), 6, DType::Float32); },
       "format error: sh 'coefficients' has 2 rows, expected 3"},
      {"dpv rows", [](ZvfBuilder& b) { b.set_dpv_data("gfa", {1, 2, 3, 4}, 2, DType::Uint8); },
       "format error: dpv 'gfa' has 2 rows, expected 3"},
      {"dpf rows", [](ZvfBuilder& b) { b.set_dpf_data("qa", f32_bytes({1, 2}), 1, DType::Float32); },
       "format error: dpf 'qa' has 2 rows, expected 3"},
      {"dpf zero columns", [](ZvfBuilder& b) { b.set_dpf_data("z", {}, 0, DType::Float32); },
       "format error: dpf 'z' has 0 rows, expected 3"},
      {"overflow",
       [](ZvfBuilder& b) { b.set_dpv_data("big", {}, std::numeric_limits<std::size_t>::max() / 2, DType::Float32); },
       "format error: dpv 'big' row byte size overflow"},
      {"order 8 fits",
       [](ZvfBuilder& b) {
         // Order 8 allows 45 columns, and 135 floats are 3 rows of 45.
         b.sh_order = 8;
         b.set_sh_data("coefficients", f32_bytes(std::vector<float>(135)), 45, DType::Float32);
       },
       "ok"},
      {"order 6 column count",
       [](ZvfBuilder& b) {
         // Order 6 expects 28 columns, so 45 is rejected.
         b.sh_order = 6;
         b.set_sh_data("coefficients", f32_bytes(std::vector<float>(135)), 45, DType::Float32);
       },
       "format error: SH array 'coefficients' has 45 columns, expected 28 for order 6 (full_basis=false)"},
      {"implied degree too high",
       [](ZvfBuilder& b) {
         // 15 columns imply lmax 4 (1 + 5 + 9), which is above order 2.
         b.sh_order = 2;
         b.set_sh_data("fod", f32_bytes(std::vector<float>(45)), 15, DType::Float32);
       },
       "format error: SH array 'fod' has 15 columns implying lmax=4, which exceeds SH_ORDER=2"},
      {"not a cardinality",
       [](ZvfBuilder& b) {
         // Without the full basis, the valid counts run 1, 6, 15, 28, 45, so 10 is none of them.
         b.sh_order = 2;
         b.set_sh_data("fod", f32_bytes(std::vector<float>(30)), 10, DType::Float32);
       },
       "format error: SH array 'fod' has 10 columns, which is not a valid SH cardinality (full_basis=false)"},
      {"full basis",
       [](ZvfBuilder& b) {
         // With the full basis, order 3 allows (3+1)² = 16 columns, and 4 = (1+1)² is a valid
         // lower count.
         b.sh_order = 3;
         b.sh_full_basis = true;
         b.set_sh_data("coefficients", f32_bytes(std::vector<float>(48)), 16, DType::Float32);
         b.set_sh_data("low", f32_bytes(std::vector<float>(12)), 4, DType::Float32);
       },
       "ok"},
      {"full basis cardinality",
       [](ZvfBuilder& b) {
         b.sh_order = 3;
         b.sh_full_basis = true;
         b.set_sh_data("coefficients", f32_bytes(std::vector<float>(48)), 16, DType::Float32);
         // 6 is not a square, so it is no full-basis count.
         b.set_sh_data("x", f32_bytes(std::vector<float>(18)), 6, DType::Float32);
       },
       "format error: SH array 'x' has 6 columns, which is not a valid SH cardinality (full_basis=true)"},
  };
  // Each case is checked twice, by validate and by finalize on the moved builder, and both must
  // give the same text.
  for (const auto& c : cases) {
    ZvfBuilder b = small_builder();
    c.edit(b);
    EXPECT_EQ(validate_msg(b), c.want) << c.what;
    auto f = std::move(b).finalize();
    EXPECT_EQ(f ? std::string("ok") : f.error().display(), c.want) << c.what;
  }
}

TEST(ZvfBuilder, FinalizeAndAccessors) {
  ZvfBuilder b = small_builder();
  // 18 floats in 6 columns are 3 rows, one per masked voxel, and setting SH data switches the
  // dense representation to "sh".
  b.set_sh_data("coefficients", f32_bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}), 6,
                DType::Float32);
  EXPECT_EQ(b.canonical_dense_representation, "sh");
  b.set_dpf_data("qa", f32_bytes({0.5f, 0.25f, 1.0f}), 1, DType::Float32);
  b.set_dpf_data("vec", f32_bytes(std::vector<float>(9, 1.0f)), 3, DType::Float32);
  b.set_dpv_data("gfa", {10, 20, 30}, 1, DType::Uint8);
  b.set_dpv_data("dirs", f32_bytes(std::vector<float>(9)), 3, DType::Float32);
  b.set_extra_value("PROVENANCE", {{"tool", "vistrel"}});
  b.sphere_vertices = std::vector<Vec3f>{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  b.sphere_faces = std::vector<Face>{{0, 1, 2}};
  b.sh_order = 2;
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const Header& h = d->header;
  EXPECT_EQ(h.nb_voxels, 3u);
  EXPECT_EQ(h.nb_peaks, 3u);
  EXPECT_EQ(h.nb_sphere_vertices, 3u);
  EXPECT_EQ(h.nb_sphere_faces, 1u);
  EXPECT_EQ(h.sh_order, 2u);
  EXPECT_EQ(h.canonical_dense_representation, "sh");
  EXPECT_TRUE(h.array_quantization.empty());
  EXPECT_EQ(h.extra.at("PROVENANCE")["tool"], "vistrel");
  EXPECT_EQ(h.voxel_to_rasmm, kAffine);

  auto sh = d->sh();
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->rows, 3u);
  // row(2)[5] is the last of the 18 values.
  EXPECT_EQ(sh->row(2)[5], 18.0f);
  EXPECT_EQ(d->odf().error().display(), "invalid argument: no ODF array named 'amplitudes'");
  EXPECT_EQ(d->directions(), (std::vector<Vec3f>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  // Peaks per voxel are offset differences: 2 − 0, 2 − 2 and 3 − 2.
  EXPECT_EQ(d->peaks_per_voxel(0), 2u);
  EXPECT_EQ(d->peaks_per_voxel(1), 0u);
  EXPECT_EQ(d->peaks_per_voxel(2), 1u);
  EXPECT_EQ(*d->scalar_dpf_f32("qa"), (std::vector<float>{0.5f, 0.25f, 1.0f}));
  // uint8 values are widened to float on read.
  EXPECT_EQ(*d->scalar_dpv_f32("gfa"), (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(d->scalar_dpf_f32("nope").error().display(), "invalid argument: no DPF named 'nope'");
  EXPECT_EQ(d->scalar_dpv_f32("nope").error().display(), "invalid argument: no DPV named 'nope'");
  // The scalar accessors refuse a field with more than one column.
  EXPECT_EQ(d->scalar_dpv_f32("dirs").error().display(),
            "invalid argument: DPV 'dirs' has 3 columns; expected a scalar field");
  auto names = d->dpf_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"qa", "vec"}));
  for (const auto& e : d->iter_dpf()) {
    EXPECT_EQ(e.rows, 3u);
    EXPECT_EQ(e.ncols, e.name == "vec" ? 3u : 1u);
  }
  // An explicit dense representation is kept.
  ZvfBuilder o = small_builder();
  o.canonical_dense_representation = "odf";
  // set_sh_data keeps a representation that was already chosen.
  o.set_sh_data("coefficients", f32_bytes(std::vector<float>(3)), 1, DType::Float32);
  EXPECT_EQ(o.canonical_dense_representation, "odf");
}

TEST(ZvfDirectoryWriter, DatasetWithoutPeaksHasOnlyTheCoreFiles) {
  // The mask {1, 1, 0, 1} on a 1×2×2 grid gives 3 voxels, all with 0 peaks.
  ZvfBuilder b(kAffine, {1, 2, 2}, {1, 1, 0, 1});
  b.offsets = {0, 0, 0, 0};
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  PrivateTmp tmp("dir_nopeaks");
  const fs::path out = tmp.dir / "a" / "b.zvfd";  // missing parents are created
  ASSERT_TRUE(save_directory(*d, out, 4096, true).has_value());
  // Only the four core files appear, with no sphere, sh, dpv, dpf, group or dpg folders.
  EXPECT_EQ(tree(out), (std::set<std::string>{"header.json", "mask.uint8", "offsets.uint32", "directions.3.float32"}));
  EXPECT_EQ(fs::file_size(out / "directions.3.float32"), 0u);
  // Four zero offsets of four bytes each make 16 NUL bytes.
  EXPECT_EQ(slurp(out / "offsets.uint32"), std::string(16, '\0'));
  EXPECT_EQ(slurp(out / "mask.uint8"), std::string("\x01\x01\x00\x01", 4));
  auto j = nlohmann::json::parse(slurp(out / "header.json"));
  EXPECT_EQ(j["NB_PEAKS"], 0);
  EXPECT_EQ(j["NB_VOXELS"], 3);
  // Quantisation was requested, but nothing qualified, so the header omits ARRAY_QUANTIZATION.
  EXPECT_FALSE(j.contains("ARRAY_QUANTIZATION"));
  // Writing again into the existing directory works.
  EXPECT_TRUE(save_directory(*d, out, 4096, true).has_value());
}

TEST(ZvfDirectoryWriter, LayoutAndQuantisation) {
  const std::size_t n = 3;
  ZvfBuilder b = small_builder();
  std::vector<float> ramp(n * 2000), constant(n * 2000, 0.75f), short_ramp(n * 2);
  // The ramp runs from −1 up to just under 2 (the last value is −1 + 3·5999/6000).
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = -1.0f + 3.0f * static_cast<float>(i) / ramp.size();
  ramp[17] = std::nanf("");
  for (std::size_t i = 0; i < short_ramp.size(); ++i) short_ramp[i] = static_cast<float>(i);
  b.set_sh_data("coefficients", f32_bytes(ramp), 2000, DType::Float32);
  b.set_dpv_data("constant", f32_bytes(constant), 2000, DType::Float32);
  b.set_dpv_data("short", f32_bytes(short_ramp), 2, DType::Float32);
  b.set_dpf_data("long", f32_bytes(std::vector<float>(ramp.begin(), ramp.begin() + 3 * 1500)), 1500, DType::Float32);
  b.sphere_vertices = std::vector<Vec3f>{{0, 0, 1}};
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  // The dpg and group arrays are set on the finished dataset and written alongside the others.
  d->dpg_arrays["g1"]["w"] = DataArray(f32_bytes(ramp), 2000, DType::Float32);
  d->group_arrays["names"] = DataArray({1, 2, 3}, 1, DType::Uint8);
  PrivateTmp tmp("dir_quant");
  const fs::path out = tmp.dir / "q";
  ASSERT_TRUE(save_directory(*d, out, 4096, true).has_value());
  // File names carry the column count and the stored type. sh/coefficients and dpg/g1/w (2000
  // columns of ramp) become uint8, while constant, short (2 columns), long (1500 columns) and
  // groups/names keep their type.
  EXPECT_EQ(tree(out), (std::set<std::string>{"header.json", "mask.uint8", "offsets.uint32", "directions.3.float32",
                                              "sphere", "sphere/vertices.3.float32", "sh", "sh/coefficients.2000.uint8",
                                              "dpv", "dpv/constant.2000.float32", "dpv/short.2.float32", "dpf",
                                              "dpf/long.1500.float32", "groups", "groups/names.uint8", "dpg", "dpg/g1",
                                              "dpg/g1/w.2000.uint8"}));
  // The constant array is written byte for byte as the source floats.
  EXPECT_EQ(slurp(out / "dpv/constant.2000.float32"), std::string(reinterpret_cast<const char*>(constant.data()), constant.size() * 4));
  auto j = nlohmann::json::parse(slurp(out / "header.json"));
  const auto& q = j["ARRAY_QUANTIZATION"];
  EXPECT_EQ(q.size(), 2u);
  ASSERT_TRUE(q.contains("sh/coefficients"));
  ASSERT_TRUE(q.contains("dpg/g1/w"));
  const float slope = static_cast<float>(q["sh/coefficients"]["slope"].get<double>());
  const float icpt = static_cast<float>(q["sh/coefficients"]["intercept"].get<double>());
  EXPECT_EQ(q["sh/coefficients"]["stored_dtype"], "uint8");
  EXPECT_EQ(icpt, -1.0f);
  // The intercept is the minimum, −1, and the slope spreads max − min over 255.99, so the largest
  // value codes to 255.
  EXPECT_EQ(slope, (ramp.back() - -1.0f) / 255.99f);
  const std::string codes = slurp(out / "sh/coefficients.2000.uint8");
  ASSERT_EQ(codes.size(), ramp.size());
  // NaN is stored as code 0.
  EXPECT_EQ(static_cast<unsigned char>(codes[17]), 0);  // NaN
  EXPECT_EQ(static_cast<unsigned char>(codes.back()), 255);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    if (i == 17) continue;
    // Decoding icpt + slope·code never exceeds the source and falls less than one step below it,
    // so the codes round down.
    const float back = icpt + slope * static_cast<unsigned char>(codes[i]);
    ASSERT_LE(back, ramp[i] + 1e-6f) << i;
    ASSERT_GT(back, ramp[i] - slope * 1.0001f) << i;
  }
  // Without the flag nothing is quantised.
  const fs::path plain = tmp.dir / "p";
  ASSERT_TRUE(save_directory(*d, plain, 4096, false).has_value());
  EXPECT_TRUE(fs::exists(plain / "sh/coefficients.2000.float32"));
  EXPECT_FALSE(nlohmann::json::parse(slurp(plain / "header.json")).contains("ARRAY_QUANTIZATION"));
}

TEST(ZvfDirectoryWriter, FailuresLeaveNoHeaderAndUnsafeNamesAreRefused) {
  PrivateTmp tmp("dir_fail");
  ZvfBuilder b = small_builder();
  b.set_dpv_data("gfa", {1, 2, 3}, 1, DType::Uint8);
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  const fs::path out = tmp.dir / "f";
  fs::create_directories(out);
  // A plain file named dpv blocks the dpv folder and forces an I/O error partway through the
  // write.
  std::ofstream(out / "dpv") << "a file where a directory should go";
  auto r = save_directory(*d, out, 4096, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZvfError::Kind::Io);
  EXPECT_FALSE(fs::exists(out / "header.json"));  // header.json is always the last file

  // A parent step, an absolute path, an empty segment, a dot segment and an empty name are each
  // refused before anything is written.
  for (const char* bad : {"../escape", "/abs", "a//b", "./x", ""}) {
    ZvfDataset e = *d;
    e.dpf_arrays[bad] = DataArray({}, 1, DType::Float32);
    auto w = save_directory(e, tmp.dir / "u", 4096, false);
    ASSERT_FALSE(w.has_value()) << bad;
    EXPECT_EQ(w.error().display(),
              std::string("invalid argument: array or group name '") + bad + "' is not a safe relative path");
  }
  EXPECT_FALSE(fs::exists(tmp.dir / "escape.float32"));
}

TEST(ZvfArchiveWriter, StagingIsRemovedOnEveryPath) {
  PrivateTmp tmp("zip_staging");
  ZvfBuilder b = small_builder();
  b.set_dpf_data("qa", f32_bytes({0.5f, 0.25f, 1.0f}), 1, DType::Float32);
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  // A deflated archive is written, and its staging is gone afterwards.
  ASSERT_TRUE(save_archive_with(*d, tmp.dir / "ok.zvf", ZipCompression::Deflated, 4096, false).has_value());
  EXPECT_EQ(tmp.staged_left(), 0u);
  EXPECT_GT(fs::file_size(tmp.dir / "ok.zvf"), 100u);
  // Identical datasets give identical archives.
  ASSERT_TRUE(save_archive_with(*d, tmp.dir / "ok2.zvf", ZipCompression::Deflated, 4096, false).has_value());
  // The two archives must match byte for byte, so no run-dependent data enters the output.
  EXPECT_EQ(slurp(tmp.dir / "ok.zvf"), slurp(tmp.dir / "ok2.zvf"));

  // Unlike save_directory, the archive writer does not create a missing parent, and the OS error
  // text is passed through.
  auto r = save_archive_with(*d, tmp.dir / "missing" / "x.zvf", ZipCompression::Deflated, 4096, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(tmp.staged_left(), 0u);

  ZvfDataset bad = *d;
  // An unsafe array name fails the archive too, and the staging is still removed.
  bad.dpv_arrays["../x"] = DataArray({}, 1, DType::Float32);
  ASSERT_FALSE(save_archive_with(bad, tmp.dir / "bad.zvf", ZipCompression::Deflated, 4096, false).has_value());
  EXPECT_EQ(tmp.staged_left(), 0u);
}

// Writes the archive that the Python test opens with zipfile (VISTREL_ZVF_FIXTURE names the
// target); on its own it writes into a scratch directory.
TEST(ZvfArchiveFixture, WritesArchive) {
  PrivateTmp tmp("zip_fixture");
  const char* env = std::getenv("VISTREL_ZVF_FIXTURE");
  // The environment variable, when set, names the output; otherwise the archive goes to the
  // scratch directory.
  const fs::path out = env ? fs::path(env) : tmp.dir / "fixture.zvf";
  ZvfBuilder b(kAffine, {2, 2, 2}, {1, 0, 0, 1, 0, 0, 0, 1});
  b.directions = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  b.offsets = {0, 2, 2, 3};
  b.sh_order = 2;
  b.sh_basis = "tournier07";
  std::vector<float> sh(18);
  // The 18 SH values are 0, 0.5, …, 8.5, three rows of six for order 2.
  for (std::size_t i = 0; i < sh.size(); ++i) sh[i] = 0.5f * static_cast<float>(i);
  b.set_sh_data("coefficients", f32_bytes(sh), 6, DType::Float32);
  b.set_dpf_data("qa", f32_bytes({0.5f, 0.25f, 1.0f}), 1, DType::Float32);
  b.set_dpv_data("gfa", f32_bytes({0.1f, 0.2f, 0.3f}), 1, DType::Float32);
  b.sphere_vertices = std::vector<Vec3f>{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  b.sphere_faces = std::vector<Face>{{0, 1, 2}};
  auto d = std::move(b).finalize();
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(save_archive_with(*d, out, ZipCompression::Deflated, 4096, false).has_value());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(tmp.staged_left(), 0u);
}
