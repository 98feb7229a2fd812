// Writes DSI Studio and PAM5 files (and, as ZVF directories, the datasets behind them) for the
// Python tests, which read them with readers we did not write. The output directory comes from
// VISTREL_DSIPAM_OUT; without it the files go to a scratch directory that is removed again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/export/output_format.hpp"
#include "core/export/safe_write.hpp"
#include "zvf/builder.hpp"
#include "zvf/directory_writer.hpp"
#include "zvf/formats/pam.hpp"
#include "zvf/sphere/odf8.hpp"

using namespace vistrel;
using zvf::DType;
using zvf::Vec3f;
namespace fs = std::filesystem;

namespace {

// Deterministic values in [-1, 1) from a seed and an index.
float noise(std::uint32_t seed, std::uint32_t i) {
  std::uint32_t h = seed * 0x9E3779B1u ^ (i + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return static_cast<float>(h >> 8) / 8388608.0f - 1.0f;
}

Vec3f unit(float x, float y, float z) {
  const float n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

std::vector<std::uint8_t> f32(const std::vector<float>& v) { return zvf::to_le_bytes(std::span<const float>(v)); }

zvf::Affine4 rotation_affine(double zoom_x, double zoom_y, double zoom_z, double az, double ax, bool negate_x) {
  // R = Rz(az) * Rx(ax); columns scaled by the zooms.
  const double cz = std::cos(az), sz = std::sin(az), cx = std::cos(ax), sx = std::sin(ax);
  const double r[3][3] = {{cz, -sz * cx, sz * sx}, {sz, cz * cx, -cz * sx}, {0, sx, cx}};
  const double zoom[3] = {negate_x ? -zoom_x : zoom_x, zoom_y, zoom_z};
  zvf::Affine4 a{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = r[i][j] * zoom[j];
  a[0][3] = -7.5;
  a[1][3] = 4.25;
  a[2][3] = -2.0;
  a[3][3] = 1.0;
  return a;
}

// Mask from a predicate on the flat index; fixel counts per masked voxel from `counts(k)`.
struct Grid {
  std::array<std::uint64_t, 3> dims;
  std::vector<std::uint8_t> mask;
  std::size_t nvox = 0;
};
template <class Keep>
Grid make_grid(std::array<std::uint64_t, 3> dims, Keep keep) {
  Grid g{dims, std::vector<std::uint8_t>(dims[0] * dims[1] * dims[2], 0)};
  for (std::size_t v = 0; v < g.mask.size(); ++v)
    if (keep(v)) {
      g.mask[v] = 1;
      ++g.nvox;
    }
  return g;
}

// Fixels with pseudo-random directions, amplitudes and dispersions; `count(k)` per voxel.
template <class Count>
void add_fixels(zvf::ZvfBuilder& b, std::size_t nvox, std::uint32_t seed, Count count) {
  std::vector<float> amp, disp, qa;
  for (std::size_t k = 0; k < nvox; ++k) {
    for (std::uint32_t j = 0; j < count(k); ++j) {
      const auto i = static_cast<std::uint32_t>(b.directions.size());
      b.directions.push_back(unit(noise(seed, 3 * i), noise(seed, 3 * i + 1), noise(seed, 3 * i + 2) + 0.05f));
      amp.push_back(0.5f + 0.5f * noise(seed + 1, i));
      disp.push_back(0.1f + 0.05f * noise(seed + 2, i));
      qa.push_back(0.25f + 0.25f * noise(seed + 3, i));
    }
    b.offsets.push_back(static_cast<std::uint32_t>(b.directions.size()));
  }
  b.set_dpf_data("amplitude", f32(amp), 1, DType::Float32);
  b.set_dpf_data("dispersion", f32(disp), 1, DType::Float32);
  b.set_dpf_data("qa", f32(qa), 1, DType::Float32);
}

void add_sh(zvf::ZvfBuilder& b, std::size_t nvox, std::size_t k, std::uint32_t seed, const char* basis) {
  std::vector<float> c(nvox * k);
  for (std::size_t i = 0; i < c.size(); ++i)
    c[i] = (i % k == 0 ? 1.0f : 0.3f) * noise(seed, static_cast<std::uint32_t>(i)) + (i % k == 0 ? 1.5f : 0.0f);
  b.sh_basis = basis;
  b.set_sh_data("coefficients", f32(c), k, DType::Float32);
}

void add_maps(zvf::ZvfBuilder& b, std::size_t nvox, const std::vector<const char*>& names, std::uint32_t seed) {
  for (std::size_t m = 0; m < names.size(); ++m) {
    std::vector<float> v(nvox);
    for (std::size_t i = 0; i < nvox; ++i) v[i] = 1.0f + noise(seed + static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(i));
    b.set_dpv_data(names[m], f32(v), 1, DType::Float32);
  }
}

struct Out {
  fs::path dir;
  bool scratch;
  Out() {
    const char* env = std::getenv("VISTREL_DSIPAM_OUT");
    scratch = env == nullptr;
    dir = env ? fs::path(env) : fs::temp_directory_path() / ("vistrel_dsipam_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Out() {
    if (scratch) fs::remove_all(dir);
  }
  // The dataset through the export dispatcher (format from the extension), plus its ZVF directory.
  void write(const zvf::ZvfDataset& d, const std::string& name, const char* zvf_name = nullptr) const {
    auto format = OutputFormat::infer(name);
    ASSERT_TRUE(format.has_value()) << name;
    auto r = write_dataset(d, dir / name, *format, true);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().display();
    if (zvf_name) {
      fs::remove_all(dir / zvf_name);
      fs::create_directories(dir / zvf_name);
      auto z = zvf::save_directory(d, dir / zvf_name, 4096, false);
      ASSERT_TRUE(z.has_value()) << z.error().display();
    }
  }
};

// Fixels (0 to 3 per voxel, one voxel with amplitudes 0.3 then 0.5, one fixel pointing exactly away
// from odf8 vertex 17), SH coefficients, scalar maps; RAS or LAS grid.
zvf::ZvfDataset dsi_fixels(bool las) {
  zvf::Affine4 a = {{{2, 0, 0, -3}, {0, 2, 0, -2}, {0, 0, 2.5, -1}, {0, 0, 0, 1}}};
  if (las) {
    a[0][0] = -2;
    a[0][3] = 3;
  }
  const Grid g = make_grid({4, 3, 2}, [](std::size_t v) { return v % 5 != 1 && v != 8; });
  zvf::ZvfBuilder b(a, g.dims, g.mask);
  add_fixels(b, g.nvox, 11, [](std::size_t k) { return static_cast<std::uint32_t>(k % 4); });
  // Voxel 2 (two fixels): amplitudes 0.3 then 0.5; voxel 3's first fixel points away from vertex 17.
  auto amp = *zvf::DataArray(b.dpf_table().at("amplitude").bytes, 1, DType::Float32).to_f32_vec();
  amp[b.offsets[2]] = 0.3f;
  amp[b.offsets[2] + 1] = 0.5f;
  b.set_dpf_data("amplitude", f32(amp), 1, DType::Float32);
  const Vec3f v17 = zvf::odf8_vertices_ras()[17];
  b.directions[b.offsets[3]] = {-v17[0], -v17[1], -v17[2]};
  b.sh_order = 4;
  add_sh(b, g.nvox, 15, 21, "tournier07");
  add_maps(b, g.nvox, {"gfa", "md", "rd", "unknown_map"}, 31);
  return *std::move(b).finalize();
}

// One fixel per voxel and an ODF "amplitudes" of 3 columns (no SH), on a grid of 20200 voxels.
zvf::ZvfDataset dsi_chunks(std::size_t nmask) {
  const Grid g = make_grid({101, 100, 2}, [&](std::size_t v) { return v < nmask; });
  zvf::ZvfBuilder b({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, g.dims, g.mask);
  std::vector<float> amp(g.nvox, 1.0f), odf(3 * g.nvox);
  for (std::size_t k = 0; k < g.nvox; ++k) {
    b.directions.push_back({0, 0, 1});
    b.offsets.push_back(static_cast<std::uint32_t>(k + 1));
    for (int c = 0; c < 3; ++c)
      odf[3 * k + c] = k == 1 ? 0.75f : 0.25f * static_cast<float>((k + 3 * c) % 9) + 0.125f * static_cast<float>(c);
  }
  // Voxel 1, (0, 0, 1), comes last in DSI Studio's order (x and y reversed, z slowest): its
  // constant row forms the one-voxel chunk odf1 of 20001 voxels.
  b.set_dpf_data("amplitude", f32(amp), 1, DType::Float32);
  b.sphere_id = "dsistudio_odf8";
  b.set_odf_data("amplitudes", f32(odf), 3, DType::Float32);
  return *std::move(b).finalize();
}

// No fixels; SH coefficients (the peaks come from the sampled ODF) and an empty DPF.
zvf::ZvfDataset dsi_no_fixels() {
  const Grid g = make_grid({3, 3, 3}, [](std::size_t v) { return v != 13; });
  zvf::ZvfBuilder b({{{1.5, 0, 0, 0}, {0, 1.5, 0, 0}, {0, 0, 1.5, 0}, {0, 0, 0, 1}}}, g.dims, g.mask);
  b.offsets.assign(g.nvox + 1, 0);
  b.set_dpf_data("dispersion", {}, 1, DType::Float32);
  add_sh(b, g.nvox, 28, 41, "tournier07");
  return *std::move(b).finalize();
}

// The PAM5 main case: oblique affine, fixels with qa and dispersion, scalar and 2-column maps,
// Tournier SH, an ODF on the built-in sphere (SPHERE_ID differs from odf8 only in letter case),
// PAM_METADATA over the extra key, and an extra ang_thr that is not a number.
zvf::ZvfDataset pam_main(bool negate_x) {
  const Grid g = make_grid({3, 4, 2}, [](std::size_t v) { return v % 4 != 2; });
  zvf::ZvfBuilder b(rotation_affine(2.0, 2.5, 3.0, 0.5, 0.35, negate_x), g.dims, g.mask);
  add_fixels(b, g.nvox, 51, [](std::size_t k) { return static_cast<std::uint32_t>((k * 7) % 4); });
  if (negate_x) b.directions[0] = {0, 0, 0};  // a zero-length direction
  b.sh_order = 4;
  add_sh(b, g.nvox, 15, 61, "tournier07");
  add_maps(b, g.nvox, {"md", "gfa", "fa"}, 71);
  b.set_dpv_data("vec2", f32(std::vector<float>(2 * g.nvox, 0.5f)), 2, DType::Float32);
  b.sphere_id = "DSISTUDIO_ODF8";
  std::vector<float> odf(362 * g.nvox);
  for (std::size_t i = 0; i < odf.size(); ++i) odf[i] = 1.0f + noise(81, static_cast<std::uint32_t>(i));
  b.set_odf_data("amplitudes", f32(odf), 362, DType::Float32);
  b.pam_metadata = zvf::PamMetadata{0.7, std::nullopt, std::nullopt};
  b.set_extra_value("_ZVF_PAM_TOTAL_WEIGHT", 0.9);
  b.set_extra_value("_ZVF_PAM_ANG_THR", "45");
  return *std::move(b).finalize();
}

// Identity affine, SH in dipy's legacy basis, SPHERE_ID "dsistudio_odf8" and an ODF of 642
// columns (not the exported 321), integer and float metadata in the extra keys.
zvf::ZvfDataset pam_identity_legacy() {
  const Grid g = make_grid({2, 3, 2}, [](std::size_t v) { return v != 4; });
  zvf::ZvfBuilder b({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, g.dims, g.mask);
  add_fixels(b, g.nvox, 91, [](std::size_t k) { return static_cast<std::uint32_t>(1 + k % 2); });
  b.sh_legacy = true;
  add_sh(b, g.nvox, 28, 101, "descoteaux07");  // 28 columns without SH_ORDER: L = 6
  b.sphere_id = "dsistudio_odf8";
  b.set_odf_data("amplitudes", f32(std::vector<float>(642 * g.nvox, 0.25f)), 642, DType::Float32);
  b.set_extra_value("_ZVF_PAM_TOTAL_WEIGHT", 2);
  b.set_extra_value("_ZVF_PAM_ANG_THR", 45.5);
  return *std::move(b).finalize();
}

// Stored sphere vertices and stored peak indices, x column negated; one zero-length direction.
zvf::ZvfDataset pam_reuse() {
  const Grid g = make_grid({2, 2, 2}, [](std::size_t v) { return v != 0 && v != 5; });
  zvf::ZvfBuilder b({{{-2, 0, 0, 2}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}}, g.dims, g.mask);
  add_fixels(b, g.nvox, 111, [](std::size_t k) { return static_cast<std::uint32_t>(k % 3); });
  b.directions[1] = {0, 0, 0};
  std::vector<Vec3f> sphere;
  for (std::uint32_t i = 0; i < 10; ++i) sphere.push_back(unit(noise(121, 3 * i), noise(121, 3 * i + 1), 1.0f));
  b.sphere_vertices = sphere;
  std::vector<std::int32_t> index(b.directions.size());
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = static_cast<std::int32_t>((3 * i + 1) % 10);
  b.set_dpf_data("pam_peak_index", zvf::to_le_bytes(std::span<const std::int32_t>(index)), 1, DType::Int32);
  b.set_sh_data("coefficients", f32(std::vector<float>(6 * g.nvox, 1.0f)), 6, DType::Float32);
  b.sh_full_basis = true;  // without SH_ORDER: no "shm_coeff"
  b.sh_basis = "tournier07";
  return *std::move(b).finalize();
}

zvf::ZvfDataset pam_empty() {
  zvf::ZvfBuilder b({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {2, 2, 3}, std::vector<std::uint8_t>(12, 0));
  b.set_dpf_data("amplitude", {}, 1, DType::Float32);
  return *std::move(b).finalize();
}

zvf::ZvfDataset pam_without_amplitude() {
  zvf::ZvfBuilder b({{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {1, 1, 2}, {1, 1});
  b.directions = {{1, 0, 0}};
  b.offsets = {0, 1, 1};
  b.set_dpf_data("qa", f32({0.5f}), 1, DType::Float32);
  return *std::move(b).finalize();
}

}  // namespace

TEST(DsiPamFixture, WritesFiles) {
  const Out out;
  out.write(dsi_fixels(false), "dsi_ras.fib.gz", "dsi_ras.zvfdir");
  out.write(dsi_fixels(false), "dsi_ras.fz");
  out.write(dsi_fixels(true), "dsi_las.fib.gz", "dsi_las.zvfdir");
  out.write(dsi_fixels(true), "dsi_las.fz");
  out.write(dsi_chunks(20000), "chunk20000.fz");
  out.write(dsi_chunks(20001), "chunk20001.fz", "chunk20001.zvfdir");
  out.write(dsi_chunks(20001), "chunk20001.fib.gz");
  out.write(dsi_no_fixels(), "nofix.fib.gz");
  out.write(dsi_no_fixels(), "nofix.fz");
  out.write(pam_main(false), "pam_main.pam5", "pam_main.zvfdir");
  out.write(pam_main(true), "pam_flipx.pam5", "pam_flipx.zvfdir");
  out.write(pam_identity_legacy(), "pam_legacy.pam5", "pam_legacy.zvfdir");
  out.write(pam_reuse(), "pam_reuse.pam5", "pam_reuse.zvfdir");
  out.write(pam_empty(), "pam_empty.pam5");
  // The writer itself (not the dispatcher, which would remove it) leaves the partial file.
  const auto r = zvf::save_pam5(pam_without_amplitude(), out.dir / "pam_noamp.pam5", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid argument: no DPF named 'amplitude'");
}
