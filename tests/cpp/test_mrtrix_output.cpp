// MRtrix3 output: the files are read back by MRtrix3's own tools and by nibabel when they are
// installed (each such check is skipped cleanly otherwise), and checked byte by byte where the
// layout is fixed.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "core/export/output_format.hpp"
#include "core/export/safe_write.hpp"
#include "zvf/builder.hpp"
#include "zvf/formats/mrtrix.hpp"
#include "zvf/formats/nifti.hpp"
#include "zvf/sh/basis.hpp"
#include "scratch_dir.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

// Even orders up to 8 give (8 + 1)(8 + 2)/2 = 45 coefficients.
constexpr unsigned kLmax = 8;  // 45 coefficients
constexpr double kDumpTolerance = 1e-5;  // mrdump prints six significant digits; the values are below 10

// Reads the whole decompressed stream in 32 KiB chunks. gzread returns 0 at the end and a negative
// value on error, and either ends the loop.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[1 << 15];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// `names` is a space-separated list handed to `command -v`. A zero shell exit status counts as
// found.
bool have_tools(const char* names) {
  return std::system(("command -v " + std::string(names) + " >/dev/null 2>&1").c_str()) == 0;
}
bool have_mrtrix() {
  // The function-local static caches the lookup, so the shell runs once per test process.
  static const bool ok = have_tools("mrinfo mrconvert mrdump sh2amp sh2peaks fixel2voxel fixel2peaks");
  return ok;
}
// The interpreter of the project's virtual environment under the source tree. nibabel checks run
// only when it exists and can import nibabel.
fs::path python() { return fs::path(VISTREL_SOURCE_DIR) / ".venv" / "bin" / "python"; }
bool have_nibabel() {
  static const bool ok =
      fs::exists(python()) && std::system((python().string() + " -c 'import nibabel' >/dev/null 2>&1").c_str()) == 0;
  return ok;
}

// Standard output of a command that must succeed; its messages are shown only when it fails
// (MRtrix3 reports trying the NIfTI-1 reader on a NIfTI-2 file as an error even when it then reads it).
std::string run(const std::string& cmd) {
  // The stderr capture file is named by process id, so concurrent test processes do not share it.
  const fs::path err = fs::temp_directory_path() / ("vistrel_mrtrix_err_" + std::to_string(::getpid()));
  std::string out;
  FILE* p = ::popen((cmd + " 2>" + err.string()).c_str(), "r");
  // If popen fails, the empty output makes the caller's size assertions fail.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose yields the command's exit status. A nonzero status fails the test and prints stdout
  // plus the captured stderr; on success the stderr is discarded.
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out << read_file(err);
  fs::remove(err);
  return out;
}

// Splits on whitespace. NaN spellings from the tools map to NAN, and any other non-numeric token
// makes std::stod throw.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) v.push_back(tok == "nan" || tok == "-nan" ? NAN : std::stod(tok));
  return v;
}

// Single-quotes a path for the shell so spaces in it survive.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Image values as MRtrix3 sees them, first voxel axis fastest (mrdump lists the memory order, so
// the image is first converted with those strides).
std::vector<double> mrdump(const fs::path& p) {
  // mrinfo -ndim prints the axis count; .at(0) throws if nothing was printed.
  const auto ndim = static_cast<std::size_t>(numbers(run("mrinfo -quiet -ndim " + q(p))).at(0));
  std::string strides;
  // Builds strides "1,2,…,ndim", for example "1,2,3,4" for a 4-D image, so axis 0 is fastest in
  // the converted copy.
  for (std::size_t k = 1; k <= ndim; ++k) strides += (k > 1 ? "," : "") + std::to_string(k);
  const fs::path tmp = fs::temp_directory_path() / ("vistrel_mrdump_" + std::to_string(::getpid()) + ".mif");
  run("mrconvert -quiet -force " + q(p) + " " + q(tmp) + " -strides " + strides);
  auto v = numbers(run("mrdump -quiet " + q(tmp)));
  fs::remove(tmp);
  return v;
}

// Row-major (last index fastest) position of the value mrdump lists at `i`.
std::size_t row_major_of_dump(const std::vector<std::size_t>& dims, std::size_t i) {
  std::vector<std::size_t> idx(dims.size());
  for (std::size_t k = 0; k < dims.size(); ++k) {
    idx[k] = i % dims[k];
    i /= dims[k];
  }
  std::size_t r = 0;
  for (std::size_t k = 0; k < dims.size(); ++k) r = r * dims[k] + idx[k];
  return r;
}

// What the dataset holds, dense and row-major, to compare with the files.
struct Fixture {
  // The fixture's grid extents along x, y and z.
  std::vector<std::size_t> grid;  // X, Y, Z
  zvf::Affine4 affine;
  // One byte per voxel in row-major order; nonzero marks the voxel as inside.
  std::vector<std::uint8_t> mask;
  std::vector<float> sh_dense;              // (X, Y, Z, 45)
  std::vector<float> amp_sum_dense;         // (X, Y, Z)
  // Indexed by masked-voxel position k, not by voxel index.
  std::vector<std::array<double, 3>> dirs;  // one per masked voxel: the SH maximum and first peak
  std::vector<std::size_t> masked;          // row-major voxel index of each masked voxel
  // All peaks of all masked voxels, concatenated in masked order.
  std::vector<zvf::Vec3f> peak_dirs;
  std::vector<float> peak_amp;
  // Starts at 0 and gains one entry per masked voxel. Peaks of masked voxel k are [offsets[k],
  // offsets[k+1]).
  std::vector<std::uint32_t> offsets{0};
  zvf::ZvfDataset dataset;
};

// Scales the vector to length 1.
std::array<double, 3> unit(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  // Raw element bytes in host order. The memcpy is skipped for an empty vector, whose data() may
  // be null.
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Masked voxel k has an SH function peaked at dirs[k] and k % 3 peaks: that maximum with its SH
// amplitude, then a second direction with amplitude 0.5.
Fixture make_fixture(std::vector<std::size_t> grid, bool with_sh = true, bool with_peaks = true) {
  Fixture f;
  f.grid = grid;
  // Voxel sizes 2, 2.5 and 3 differ per axis, and the translations are non-integer, so an axis
  // mix-up or flip error changes what mrinfo and nibabel report.
  f.affine = {{{2.0, 0, 0, -10.5}, {0, 2.5, 0, 20.0}, {0, 0, 3.0, 5.25}, {0, 0, 0, 1}}};
  const std::size_t nvox = grid[0] * grid[1] * grid[2];
  f.mask.assign(nvox, 0);
  // Every voxel with v % 3 == 1 is outside, except in a one-voxel grid. In a 24-voxel grid that
  // leaves 16 masked voxels.
  for (std::size_t v = 0; v < nvox; ++v) f.mask[v] = nvox == 1 || v % 3 != 1;
  const auto kind = zvf::ShBasisKind::tournier07(kLmax);
  const std::size_t k_sh = kind.ncoeffs();
  f.sh_dense.assign(nvox * k_sh, 0.0f);
  f.amp_sum_dense.assign(nvox, 0.0f);
  std::vector<float> rows, qa;
  std::vector<double> dispersion;
  std::vector<double> basis(k_sh);
  for (std::size_t v = 0; v < nvox; ++v) {
    if (!f.mask[v]) continue;
    const std::size_t k = f.masked.size();
    f.masked.push_back(v);
    // A different direction per masked voxel; for example, k = 0 gives unit(1, −1, 0.5).
    const auto d = unit(1.0 + static_cast<double>(k), static_cast<double>(k % 3) - 1.0, 0.5 + 0.3 * static_cast<double>(k));
    f.dirs.push_back(d);
    // Fills `basis` with the tournier07 basis values at d. Coefficients proportional to them give
    // an SH function peaked at d.
    kind.row(d, basis);
    const double scale = 0.1 * static_cast<double>(k + 1);
    double amp = 0.0;
    for (std::size_t c = 0; c < k_sh; ++c) {
      const auto coeff = static_cast<float>(scale * basis[c]);
      rows.push_back(coeff);
      f.sh_dense[v * k_sh + c] = coeff;
      // The amplitude at d is computed from the float-rounded coefficients, as a reader of the
      // stored file would compute it.
      amp += static_cast<double>(coeff) * basis[c];
    }
    // Masked voxels cycle through 0, 1 and 2 peaks. with_peaks = false gives none anywhere.
    const std::size_t npk = with_peaks ? k % 3 : 0;
    for (std::size_t p = 0; p < npk; ++p) {
      // The second peak is built from d's components as unit(−d[1], d[0], 0.2), a direction
      // distinct from d.
      const auto e = p == 0 ? d : unit(-d[1], d[0], 0.2);
      f.peak_dirs.push_back({static_cast<float>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2])});
      f.peak_amp.push_back(p == 0 ? static_cast<float>(amp) : 0.5f);
      qa.push_back(0.25f * static_cast<float>(p + 1));
      dispersion.push_back(1.5 + static_cast<double>(k));
      // Per-voxel sum of peak amplitudes, the reference for fixel2voxel's sum.
      f.amp_sum_dense[v] += f.peak_amp.back();
    }
    // Records the running peak count after each masked voxel, keeping offsets one longer than
    // masked.
    f.offsets.push_back(static_cast<std::uint32_t>(f.peak_dirs.size()));
  }
  zvf::ZvfBuilder b(f.affine, {grid[0], grid[1], grid[2]}, f.mask);
  b.directions = f.peak_dirs;
  b.offsets = f.offsets;
  if (with_sh) {
    b.sh_order = kLmax;
    b.sh_basis = "tournier07";
    // One row of k_sh floats per masked voxel only, in masked order.
    b.set_sh_data("coefficients", bytes_of(rows), k_sh, zvf::DType::Float32);
  }
  b.set_dpf_data("amplitude", bytes_of(f.peak_amp), 1, zvf::DType::Float32);
  b.set_dpf_data("qa", bytes_of(qa), 1, zvf::DType::Float32);
  // Stored as Float64; the fixel writer must accept it, unlike the Int64 array refused later.
  b.set_dpf_data("dispersion", bytes_of(dispersion), 1, zvf::DType::Float64);
  auto d = std::move(b).finalize();
  // Throwing makes a fixture that fails to build abort the test instead of continuing with an
  // empty dataset.
  if (!d) throw std::runtime_error(d.error().display());
  f.dataset = *std::move(d);
  return f;
}

void expect_written(const zvf::ZvfDataset& d, const fs::path& path, OutputFormat format) {
  auto r = write_dataset(d, path, format, false);
  ASSERT_TRUE(r.has_value()) << path << ": " << r.error().display();
}

// mrinfo's size, voxel size and transform agree with the dataset.
void expect_mrinfo(const fs::path& p, const std::vector<std::size_t>& dims, const zvf::Affine4& affine) {
  // Prints one extent per axis, which must match dims in count and value.
  const auto size = numbers(run("mrinfo -quiet -size " + q(p)));
  ASSERT_EQ(size.size(), dims.size()) << p;
  for (std::size_t k = 0; k < dims.size(); ++k) EXPECT_EQ(size[k], static_cast<double>(dims[k])) << p;
  const auto spacing = numbers(run("mrinfo -quiet -spacing " + q(p)));
  // The voxel size on each spatial axis is the norm of the affine's column for that axis.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(spacing[k], zvf::affine_column_norm(affine, k), 1e-5) << p;
  const auto t = numbers(run("mrinfo -quiet -transform " + q(p)));
  // The transform prints as 4 × 4 = 16 numbers; only the first three rows are compared.
  ASSERT_EQ(t.size(), 16u) << p;
  // MRtrix3's transform holds the unit axes (columns divided by the voxel sizes) and the translation.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(t[4 * r + c], affine[r][c] / (c < 3 ? zvf::affine_column_norm(affine, c) : 1.0), 1e-5)
          << p << " " << r << "," << c;
}

// nibabel places every value of the NIfTI file at the world position the dataset gives it.
void expect_nibabel_world_positions(const fs::path& nifti, const std::vector<std::size_t>& dims,
                                    const zvf::Affine4& affine, const fs::path& expected_raw, const char* dtype,
                                    int nifti_version) {
  // The affine goes as a comma-separated row-major list and the shape as a comma list, both passed
  // as script arguments.
  std::ostringstream aff, shape;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) aff << affine[r][c] << (r == 3 && c == 3 ? "" : ",");
  for (std::size_t k = 0; k < dims.size(); ++k) shape << dims[k] << (k + 1 < dims.size() ? "," : "");
  // The script loads the file and checks the NIfTI class, dtype and shape. It maps each voxel's
  // dataset world position through the inverse of the file's affine to integer indices (within
  // 1e-4) and compares values there, so any axis flip the writer made is accounted for. For
  // NIfTI-1 it also checks qform_code 1, sform_code 0, a data offset of 352, and a pixdim[0] sign
  // matching the determinant.
  const std::string script = R"(
import sys, numpy as np, nibabel as nib
path, raw, dtype, shape, aff, version = sys.argv[1:]
img = nib.load(path)
assert type(img).__name__ == ('Nifti1Image' if version == '1' else 'Nifti2Image'), type(img)
shape = tuple(int(s) for s in shape.split(','))
a0 = np.array([float(x) for x in aff.split(',')]).reshape(4, 4)
data = np.asarray(img.dataobj)
assert data.dtype == np.dtype(dtype), data.dtype
assert data.shape == shape, (data.shape, shape)
expected = np.fromfile(raw, dtype=dtype).reshape(shape)
ijk = np.indices(shape[:3]).reshape(3, -1)
world = a0 @ np.vstack([ijk, np.ones(ijk.shape[1])])
v = np.linalg.inv(img.affine) @ world
assert np.allclose(v, np.rint(v), atol=1e-4), v
v = np.rint(v[:3]).astype(int)
got = data[v[0], v[1], v[2]].reshape(-1, *shape[3:])
assert np.array_equal(got, expected.reshape(-1, *shape[3:])), 'values differ'
assert np.allclose(img.header.get_zooms()[:3], np.linalg.norm(a0[:3, :3], axis=0), atol=1e-6)
if version == '1':
    h = img.header
    qfac = 1.0 if np.linalg.det(img.affine[:3, :3]) > 0 else -1.0
    got = (int(h['qform_code']), int(h['sform_code']), float(img.dataobj.offset), float(h['pixdim'][0]))
    assert got == (1, 0, 352.0, qfac), got
print('ok')
)";
  // The script is written beside the expected raw file, inside the test's scratch directory.
  const fs::path py_file = expected_raw.parent_path() / "check_nifti.py";
  std::ofstream(py_file) << script;
  const std::string out = run(python().string() + " " + q(py_file) + " " + q(nifti) + " " + q(expected_raw) + " " +
                              dtype + " " + shape.str() + " " + aff.str() + " " + std::to_string(nifti_version));
  // A failing Python assert exits nonzero, which run reports; "ok" confirms the script reached its
  // end.
  EXPECT_NE(out.find("ok"), std::string::npos) << nifti << "\n" << out;
}

template <class T>
void save_raw(const fs::path& p, const std::vector<T>& v) {
  // Host-order raw bytes, read back by np.fromfile with the matching dtype.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()),
                                           static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// The ten header lines of a MIF file and the offset of its data.
std::vector<std::string> mif_lines(const std::string& file) {
  // Collects lines up to and including "END" and leaves the data after it unsplit.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < file.size()) {
    const std::size_t nl = file.find('\n', at);
    lines.push_back(file.substr(at, nl - at));
    at = nl + 1;
    if (lines.back() == "END") break;
  }
  return lines;
}

}  // namespace

TEST(MrtrixOutput, EnsureExt) {
  struct Case {
    const char *path, *ext, *want;
  };
  // A matching extension (in any case) is kept. Otherwise only the final dotted part is replaced,
  // e.g. ".gz" in "out.nii.gz" becomes ".mif.gz", and a name without a dot simply gets the
  // extension appended.
  for (const Case& c : {Case{"out", "mif", "out.mif"}, Case{"a/out.mif", "mif", "a/out.mif"},
                        Case{"out.nii", "mif", "out.mif"}, Case{"out.MIF.GZ", "mif.gz", "out.MIF.GZ"},
                        Case{"out.gz", "mif.gz", "out.mif.gz"}, Case{"out.nii.gz", "mif.gz", "out.nii.mif.gz"},
                        Case{".out.tmp.1.2.dat", "nii", ".out.tmp.1.2.nii"}, Case{"outmif", "mif", "outmif.mif"}})
    EXPECT_EQ(zvf::ensure_ext(c.path, c.ext).string(), c.want) << c.path;
}

TEST(MrtrixOutput, MifHeaderLines) {
  ScratchDir t("mrtrix_mif_header");
  const std::vector<std::size_t> dims{4, 3, 2, 45};
  std::vector<float> data(4 * 3 * 2 * 45);
  // Values −7, −6.5, … are all distinct, so any reordering shows in the comparisons.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) * 0.5f - 7.0f;
  // Translations −96, −0.1 and 1e−7 check number formatting; 1e−7 must print as 0.0000001, not in
  // exponent form.
  const zvf::Affine4 a{{{2, 0, 0, -96}, {0, 2, 0, -0.1}, {0, 0, 2, 1e-7}, {0, 0, 0, 1}}};
  ASSERT_TRUE(zvf::write_mif_f32(t.dir / "x.mif", dims, a, data).has_value());
  const std::string file = read_file(t.dir / "x.mif");
  const auto lines = mif_lines(file);
  // The data starts right after the header, so the offset is the file size minus the data bytes.
  const std::string offset_line = "file: . " + std::to_string(file.size() - data.size() * 4);
  // "layout: +3,+2,+1,+0" puts the last axis fastest, i.e. row-major. The fourth voxel size is 1.
  EXPECT_EQ(lines, (std::vector<std::string>{"mrtrix image", "dim: 4,3,2,45", "vox: 2,2,2,1", "layout: +3,+2,+1,+0",
                                             "datatype: Float32LE", "transform: 1, 0, 0, -96",
                                             "transform: 0, 1, 0, -0.1", "transform: 0, 0, 1, 0.0000001",
                                             offset_line, "END"}));
  EXPECT_EQ(std::memcmp(file.data() + file.size() - data.size() * 4, data.data(), data.size() * 4), 0);
  // A 3-D image has three voxel sizes; a rotated, scaled affine is normalised column by column.
  const zvf::Affine4 r{{{0, -1.5, 0, 1}, {3, 0, 0, 2}, {0, 0, 0.5, 3}, {0, 0, 0, 1}}};
  // Six UInt32 values of 7, 24 bytes, exactly filling a 1×2×3 image.
  std::vector<std::uint32_t> u(6, 7);
  ASSERT_TRUE(zvf::write_mif_bytes(t.dir / "u.mif", std::vector<std::size_t>{1, 2, 3}, r, "UInt32LE",
                                   {reinterpret_cast<const std::uint8_t*>(u.data()), 24})
                  .has_value());
  const auto ul = mif_lines(read_file(t.dir / "u.mif"));
  EXPECT_EQ(std::vector<std::string>(ul.begin() + 1, ul.begin() + 8),
            (std::vector<std::string>{"dim: 1,2,3", "vox: 3,1.5,0.5", "layout: +2,+1,+0", "datatype: UInt32LE",
                                      "transform: 0, -1, 0, 1", "transform: 1, 0, 0, 2", "transform: 0, 0, 1, 3"}));
  // Data that does not fit the dimensions is refused.
  EXPECT_FALSE(zvf::write_mif_f32(t.dir / "bad.mif", dims, a, std::vector<float>(3)).has_value());
  if (have_mrtrix()) {
    expect_mrinfo(t.dir / "x.mif", dims, a);
    const auto dump = mrdump(t.dir / "x.mif");
    ASSERT_EQ(dump.size(), data.size());
    // mrdump lists axis 0 fastest; each value is mapped back to its row-major position.
    for (std::size_t i = 0; i < dump.size(); ++i) ASSERT_NEAR(dump[i], data[row_major_of_dump(dims, i)], kDumpTolerance) << i;
  }
}

TEST(MrtrixOutput, MifOffsetAcrossADigitBoundary) {
  // A translation of 10^-m prints with m + 2 characters, so the header length walks past 999.
  ScratchDir t("mrtrix_mif_offset");
  std::set<std::size_t> offsets;
  // The three exponents n/3, (n+1)/3 and the remainder sum to n. At m + 2 characters each, the
  // header grows one character per step of n. Because the offset line counts itself, moving from
  // 999 to four digits adds a character and jumps to 1001, so 1000 never occurs.
  for (int n = 820; n < 870; ++n) {
    const zvf::Affine4 a{{{1, 0, 0, std::pow(10.0, -(n / 3))}, {0, 1, 0, std::pow(10.0, -((n + 1) / 3))},
                          {0, 0, 1, std::pow(10.0, -(n - n / 3 - (n + 1) / 3))}, {0, 0, 0, 1}}};
    const fs::path p = t.dir / ("o" + std::to_string(n) + ".mif");
    ASSERT_TRUE(zvf::write_mif_f32(p, std::vector<std::size_t>{1, 1, 1}, a, std::vector<float>{42.0f}).has_value());
    const std::string file = read_file(p);
    const auto end = file.find("\nEND\n");
    ASSERT_NE(end, std::string::npos);
    const auto at = file.find("file: . ");
    // The number starts right after "file: . ", which is 8 characters.
    const std::size_t offset = std::stoul(file.substr(at + 8));
    // "\nEND\n" is 5 characters, so the data starts right after it.
    EXPECT_EQ(offset, end + 5) << n;
    // The single float of the 1×1×1 image ends the file.
    EXPECT_EQ(offset + 4, file.size()) << n;
    offsets.insert(offset);
    // mrdump runs only at the two boundary offsets, to limit tool invocations.
    if (have_mrtrix() && (offset == 999 || offset == 1001)) {
      EXPECT_EQ(mrdump(p), std::vector<double>{42.0}) << n;
    }
  }
  // Both sides of the boundary were met: 999 is the last three-digit header, 1001 the first four-digit one.
  EXPECT_TRUE(offsets.count(999) && offsets.count(1001));
  EXPECT_FALSE(offsets.count(1000));
}

TEST(MrtrixOutput, FlipAndNiftiOrder) {
  // (3, 2, 2) row-major values 0..11; axes 0 and 1 reversed.
  std::vector<float> v(12);
  for (std::size_t i = 0; i < 12; ++i) v[i] = static_cast<float>(i);
  zvf::Affine4 a{{{2, 0, 0, 10}, {0, 3, 0, 20}, {0, 0, 4, 30}, {0, 0, 0, 1}}};
  const std::vector<std::size_t> dims{3, 2, 2};
  // Reversing an axis of size s with spacing h negates its column and moves the translation by
  // h·(s−1). For x that gives 10 + 2·2 = 14, for y 20 + 3·1 = 23, and z stays.
  zvf::flip_spatial_axes_in_place(dims, a, std::span<float>(v));
  for (std::size_t x = 0; x < 3; ++x)
    for (std::size_t y = 0; y < 2; ++y)
      for (std::size_t z = 0; z < 2; ++z)
        EXPECT_EQ(v[(x * 2 + y) * 2 + z], static_cast<float>(((2 - x) * 2 + (1 - y)) * 2 + z));
  EXPECT_EQ(a, (zvf::Affine4{{{-2, 0, 0, 14}, {0, -3, 0, 23}, {0, 0, 4, 30}, {0, 0, 0, 1}}}));
  // A single voxel along x stays; y (size 2) is reversed.
  std::vector<std::uint32_t> w{0, 1, 2, 3};
  zvf::Affine4 b{{{2, 0, 0, 10}, {0, 3, 0, 20}, {0, 0, 4, 30}, {0, 0, 0, 1}}};
  // The size-1 x axis keeps its column and translation. Reversing y maps the row-major order
  // [y0z0, y0z1, y1z0, y1z1] = 0, 1, 2, 3 to 2, 3, 0, 1.
  zvf::flip_spatial_axes_in_place(std::vector<std::size_t>{1, 2, 2}, b, std::span<std::uint32_t>(w));
  EXPECT_EQ(w, (std::vector<std::uint32_t>{2, 3, 0, 1}));
  EXPECT_EQ(b[0][0], 2.0);
  EXPECT_EQ(b[0][3], 10.0);
  EXPECT_EQ(b[1][1], -3.0);
  EXPECT_EQ(b[1][3], 23.0);
  // NIfTI order: first index fastest.
  std::vector<float> r(24);
  for (std::size_t i = 0; i < 24; ++i) r[i] = static_cast<float>(i);
  const std::vector<std::size_t> d4{2, 3, 2, 2};
  // NIfTI order matches mrdump's listing order, so the same index mapping applies.
  const auto f = zvf::to_nifti_order(d4, std::span<const float>(r));
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(f[i], r[row_major_of_dump(d4, i)]) << i;
}

TEST(MrtrixOutput, ShImageInEveryContainer) {
  ScratchDir t("mrtrix_sh_image");
  // A 3×4×2 grid of 24 voxels, 16 of them masked.
  const Fixture f = make_fixture({3, 4, 2});
  const std::vector<std::size_t> dims{3, 4, 2, 45};
  // The dense expected image; unmasked voxels hold zeros.
  save_raw(t.dir / "expected_sh.f32", f.sh_dense);
  const char* names[] = {"sh.mif", "sh.mif.gz", "sh.nii", "sh.nii.gz"};
  // Each format is inferred from its file name.
  for (const char* n : names) expect_written(f.dataset, t.dir / "out" / n, *OutputFormat::infer(n));
  // Exactly the four outputs exist, with no temporary files left behind.
  EXPECT_EQ(t.entries(t.dir / "out"), (std::set<std::string>{"sh.mif", "sh.mif.gz", "sh.nii", "sh.nii.gz"}));
  // The gzip streams: DEFLATE level 1 (XFL 4), no file name, modification time 0.
  for (const char* n : {"sh.mif.gz", "sh.nii.gz"}) {
    const std::string gz = read_file(t.dir / "out" / n);
    ASSERT_GT(gz.size(), 10u);
    // Magic 1f 8b, method 8, flags 0, then a zero four-byte modification time.
    EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)) << n;
    EXPECT_EQ(gz[8], 4) << n;
  }
  EXPECT_EQ(gunzip(t.dir / "out" / "sh.mif.gz"), read_file(t.dir / "out" / "sh.mif"));
  EXPECT_EQ(gunzip(t.dir / "out" / "sh.nii.gz"), read_file(t.dir / "out" / "sh.nii"));
  const std::string nii = read_file(t.dir / "out" / "sh.nii");
  // NIfTI-1 single file: a 352-byte header region, then the floats.
  EXPECT_EQ(nii.size(), 352 + f.sh_dense.size() * 4);
  // The NIfTI-1 magic "n+1\0" sits at byte 344.
  EXPECT_EQ(nii.substr(344, 4), std::string("n+1\0", 4));

  if (have_nibabel())
    for (const char* n : {"sh.nii", "sh.nii.gz"})
      expect_nibabel_world_positions(t.dir / "out" / n, dims, f.affine, t.dir / "expected_sh.f32", "float32", 1);
  // The checks above have already run; the rest needs MRtrix3, and skipping marks the test as
  // skipped.
  if (!have_mrtrix()) GTEST_SKIP() << "MRtrix3 not installed";
  // Every container reads back with the same geometry and, voxel for voxel, the same values.
  for (const char* n : names) {
    const fs::path p = t.dir / "out" / n;
    expect_mrinfo(p, dims, f.affine);
    const auto dump = mrdump(p);
    ASSERT_EQ(dump.size(), f.sh_dense.size()) << n;
    for (std::size_t i = 0; i < dump.size(); ++i)
      ASSERT_NEAR(dump[i], f.sh_dense[row_major_of_dump(dims, i)], kDumpTolerance) << n << " " << i;
  }
  // sh2amp at the stored first peaks gives the stored amplitudes; sh2peaks finds those peaks.
  std::ofstream dirs(t.dir / "dirs.txt");
  // Only masked voxels with at least one peak (k % 3 ≠ 0) are probed: 10 of the 16.
  std::vector<std::pair<std::size_t, std::size_t>> probe;  // (masked voxel, its first peak)
  for (std::size_t k = 0; k < f.masked.size(); ++k)
    if (f.offsets[k + 1] > f.offsets[k]) {
      const auto& d = f.peak_dirs[f.offsets[k]];
      dirs << d[0] << " " << d[1] << " " << d[2] << "\n";
      probe.emplace_back(k, f.offsets[k]);
    }
  dirs.close();
  ASSERT_GE(probe.size(), 4u);
  for (const char* n : {"sh.mif", "sh.nii.gz"}) {
    const fs::path amp = t.dir / (std::string(n) + ".amp.mif"), peaks = t.dir / (std::string(n) + ".peaks.mif");
    run("sh2amp -quiet " + q(t.dir / "out" / n) + " " + q(t.dir / "dirs.txt") + " " + q(amp));
    const auto a = mrdump(amp);
    // 3·4·2 = 24 voxels per output volume.
    const std::size_t nvox = 24;
    ASSERT_EQ(a.size(), nvox * probe.size());
    for (std::size_t j = 0; j < probe.size(); ++j) {
      const std::size_t v = f.masked[probe[j].first];
      // Inverts the row-major index v = (x·4 + y)·2 + z.
      const std::size_t x = v / 8, y = (v / 2) % 4, z = v % 2;
      // sh2amp writes one volume per direction, listed axis 0 fastest: x + 3(y + 4(z + 2j)). The
      // tolerance is relative, 1e-4.
      EXPECT_NEAR(a[x + 3 * (y + 4 * (z + 2 * j))], f.peak_amp[probe[j].second], 1e-4 * f.peak_amp[probe[j].second])
          << n << " voxel " << v;
    }
    // -num 1 gives one direction per voxel, stored as 3 volumes.
    run("sh2peaks -quiet -num 1 " + q(t.dir / "out" / n) + " " + q(peaks));
    const auto pk = mrdump(peaks);
    ASSERT_EQ(pk.size(), nvox * 3);
    for (std::size_t k = 0; k < f.masked.size(); ++k) {
      const std::size_t v = f.masked[k];
      const std::size_t x = v / 8, y = (v / 2) % 4, z = v % 2, at = x + 3 * (y + 4 * z);
      // The three components lie in separate volumes, nvox values apart.
      const double p[3] = {pk[at], pk[at + nvox], pk[at + 2 * nvox]};
      const double norm = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      // The absolute cosine ignores the peak's sign; the found peak must lie within 3° of the SH
      // maximum.
      const double c = std::fabs(p[0] * f.dirs[k][0] + p[1] * f.dirs[k][1] + p[2] * f.dirs[k][2]) / norm;
      EXPECT_GT(c, std::cos(3.0 * M_PI / 180.0)) << n << " voxel " << v;
    }
  }
}

TEST(MrtrixOutput, FixelDirectoryInBothContainers) {
  ScratchDir t("mrtrix_fixel_dir");
  const Fixture f = make_fixture({3, 4, 2});
  const std::size_t npeaks = f.peak_dirs.size();
  ASSERT_GT(npeaks, 4u);
  // Two UInt32 values per voxel, (peak count, first peak offset), with the pair on the last axis.
  // Unmasked voxels stay (0, 0).
  std::vector<std::uint32_t> index(24 * 2, 0);
  for (std::size_t k = 0; k < f.masked.size(); ++k) {
    index[f.masked[k] * 2] = f.offsets[k + 1] - f.offsets[k];
    index[f.masked[k] * 2 + 1] = f.offsets[k];
  }
  save_raw(t.dir / "index.u32", index);
  std::vector<float> dirs;
  // Directions are flattened as (npeaks, 3) to match the directions image.
  for (const auto& d : f.peak_dirs) dirs.insert(dirs.end(), d.begin(), d.end());
  save_raw(t.dir / "directions.f32", dirs);
  save_raw(t.dir / "peak_amp.f32", f.peak_amp);

  for (const char* container : {"mif", "nifti"}) {
    const fs::path dir = t.dir / (std::string("fixels_") + container);
    const auto fmt = *OutputFormat::from_name("mrtrix-fixel-dir",
                                              container[0] == 'm' ? FixelContainer::Mif : FixelContainer::Nifti);
    expect_written(f.dataset, dir, fmt);
    const std::string ext = container[0] == 'm' ? ".mif" : ".nii";
    // The per-peak array "amplitude" is written as peak_amp, and the other per-peak arrays keep
    // their names.
    EXPECT_EQ(t.entries(dir), (std::set<std::string>{"index" + ext, "directions" + ext, "peak_amp" + ext, "qa" + ext,
                                                     "dispersion" + ext}));
    if (ext == ".nii") {
      // NIfTI-2: a 544-byte header, then the index data.
      EXPECT_EQ(read_file(dir / "index.nii").size(), 544u + index.size() * 4);
      const std::string h = read_file(dir / "directions.nii");
      // The NIfTI-2 magic at byte 4 is "n+2\0" followed by \r\n\x1a\n.
      EXPECT_EQ(h.substr(4, 8), std::string("n+2\0\r\n\x1a\n", 8));
      if (have_nibabel()) {
        // Index is 4-D (3, 4, 2, 2). The per-peak images use the shape (npeaks, k, 1) with the
        // same affine.
        expect_nibabel_world_positions(dir / "index.nii", {3, 4, 2, 2}, f.affine, t.dir / "index.u32", "uint32", 2);
        expect_nibabel_world_positions(dir / "directions.nii", {npeaks, 3, 1}, f.affine, t.dir / "directions.f32",
                                       "float32", 2);
        expect_nibabel_world_positions(dir / "peak_amp.nii", {npeaks, 1, 1}, f.affine, t.dir / "peak_amp.f32",
                                       "float32", 2);
      }
    } else {
      const auto lines = mif_lines(read_file(dir / "index.mif"));
      EXPECT_EQ(lines[1], "dim: 3,4,2,2");
      EXPECT_EQ(lines[4], "datatype: UInt32LE");
      EXPECT_EQ(mif_lines(read_file(dir / "directions.mif"))[1], "dim: " + std::to_string(npeaks) + ",3,1");
    }
    if (!have_mrtrix()) continue;
    expect_mrinfo(dir / ("index" + ext), {3, 4, 2, 2}, f.affine);
    // fixel2voxel: the sum of peak_amp per voxel; fixel2peaks: the directions scaled by peak_amp.
    const fs::path sum = t.dir / (std::string(container) + "_sum.mif");
    // fixel2voxel with "sum" adds each voxel's peak_amp values.
    run("fixel2voxel -quiet " + q(dir / ("peak_amp" + ext)) + " sum " + q(sum));
    const auto s = mrdump(sum);
    ASSERT_EQ(s.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i)
      EXPECT_NEAR(s[i], f.amp_sum_dense[row_major_of_dump({3, 4, 2}, i)], 1e-5) << container << " " << i;
    const fs::path peaks = t.dir / (std::string(container) + "_peaks.mif");
    // -number 2 gives 2 peaks × 3 components = 6 volumes; only slots that hold a peak are checked.
    run("fixel2peaks -quiet -number 2 " + q(dir / ("peak_amp" + ext)) + " " + q(peaks));
    const auto pk = mrdump(peaks);
    ASSERT_EQ(pk.size(), 24u * 6);
    for (std::size_t k = 0; k < f.masked.size(); ++k) {
      const std::size_t v = f.masked[k], x = v / 8, y = (v / 2) % 4, z = v % 2, at = x + 3 * (y + 4 * z);
      for (std::uint32_t p = f.offsets[k]; p < f.offsets[k + 1]; ++p) {
        const std::size_t slot = p - f.offsets[k];
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(pk[at + 24 * (3 * slot + c)], f.peak_amp[p] * f.peak_dirs[p][c], 1e-5)
              << container << " voxel " << v << " peak " << slot;
      }
    }
  }
}

TEST(MrtrixOutput, SingleVoxelAlongXInNifti) {
  // The test runs as long as at least one reader is available.
  if (!have_nibabel() && !have_mrtrix()) GTEST_SKIP() << "neither nibabel nor MRtrix3 installed";
  ScratchDir t("mrtrix_single_x");
  // The x axis has a single voxel.
  const Fixture f = make_fixture({1, 2, 3});
  expect_written(f.dataset, t.dir / "sh.nii", OutputFormat{OutputFormat::Kind::MrtrixShImage});
  save_raw(t.dir / "expected.f32", f.sh_dense);
  // The stored qform keeps x as it is and reverses y: srow_x starts with +2, srow_y with -2.5.
  const std::string nii = read_file(t.dir / "sh.nii");
  float srow[8];
  // Reads eight floats from byte 280: srow_x in [0..3], then srow_y in [4..7]. The y row is
  // reversed, so srow[5] = −2.5 and srow[7] = 20 + 2.5·(2−1) = 22.5, while x keeps 2 and −10.5.
  std::memcpy(srow, nii.data() + 280, sizeof srow);
  EXPECT_EQ(srow[0], 2.0f);
  EXPECT_EQ(srow[3], -10.5f);
  EXPECT_EQ(srow[5], -2.5f);
  EXPECT_EQ(srow[7], 22.5f);
  if (have_nibabel())
    expect_nibabel_world_positions(t.dir / "sh.nii", {1, 2, 3, 45}, f.affine, t.dir / "expected.f32", "float32", 1);
  if (have_mrtrix()) expect_mrinfo(t.dir / "sh.nii", {1, 2, 3, 45}, f.affine);
}

TEST(MrtrixOutput, EdgeCasesThroughTheDispatcher) {
  ScratchDir t("mrtrix_edges");
  const Fixture f = make_fixture({3, 4, 2});
  // Upper-case gzip name: compressed, at exactly that name, the same bytes as the plain file.
  expect_written(f.dataset, t.dir / "out.MIF.GZ", *OutputFormat::infer("out.MIF.GZ"));
  expect_written(f.dataset, t.dir / "plain.mif", *OutputFormat::infer("plain.mif"));
  EXPECT_EQ(read_file(t.dir / "out.MIF.GZ").substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gunzip(t.dir / "out.MIF.GZ"), read_file(t.dir / "plain.mif"));
  // A format named explicitly writes exactly the target, whatever its extension.
  expect_written(f.dataset, t.dir / "sh.dat", *OutputFormat::from_name("mrtrix-sh-image", FixelContainer::Nifti));
  // The SH image written under an explicit name is byte-identical to plain.mif; the Nifti
  // container choice has no effect on it.
  EXPECT_EQ(read_file(t.dir / "sh.dat"), read_file(t.dir / "plain.mif"));
  EXPECT_EQ(t.entries(t.dir), (std::set<std::string>{"out.MIF.GZ", "plain.mif", "sh.dat"}));

  // The SH checks, in order, with the stage label; nothing is left behind.
  const OutputFormat sh{OutputFormat::Kind::MrtrixShImage};
  // Built without SH data, so the SH export fails first on the missing array.
  const Fixture no_sh = make_fixture({3, 4, 2}, false);
  auto r = write_dataset(no_sh.dataset, t.dir / "x.mif", sh, false);
  ASSERT_FALSE(r.has_value());
  // Messages are prefixed with the stage label "MRtrix SH write:".
  EXPECT_EQ(r.error().display(), "MRtrix SH write: invalid argument: no SH array named 'coefficients'");
  zvf::ZvfDataset other = make_fixture({3, 4, 2}).dataset;
  other.header.sh_basis = "descoteaux07";
  r = write_dataset(other, t.dir / "x.nii", sh, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "MRtrix SH write: invalid argument: MRtrix SH export requires SH_BASIS=tournier07, found 'descoteaux07'");
  // With no basis set, the message shows it as ''.
  other.header.sh_basis.reset();
  EXPECT_EQ(write_dataset(other, t.dir / "x.nii", sh, false).error().display(),
            "MRtrix SH write: invalid argument: MRtrix SH export requires SH_BASIS=tournier07, found ''");
  other.header.sh_basis = "tournier07";
  // The dataset now claims 17 voxels against 16 stored SH rows.
  other.header.nb_voxels += 1;
  EXPECT_EQ(write_dataset(other, t.dir / "x.mif.gz", sh, false).error().display(),
            "MRtrix SH write: format error: SH array 'coefficients' has 16 rows but dataset has 17 voxels");
  // None of the failed writes left a file behind.
  EXPECT_EQ(t.entries(t.dir), (std::set<std::string>{"out.MIF.GZ", "plain.mif", "sh.dat"}));

  // Fixel directories: an existing target is refused; a data file that would replace the
  // directions image fails and leaves neither a temporary tree nor a changed target.
  const auto fixel = *OutputFormat::from_name("mrtrix-fixel-dir", FixelContainer::Mif);
  // The first write creates the fx directory.
  expect_written(f.dataset, t.dir / "fx", fixel);
  r = write_dataset(f.dataset, t.dir / "fx", fixel, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display().rfind("refusing to overwrite existing ", 0), 0u);
  zvf::ZvfDataset clash = make_fixture({3, 4, 2}).dataset;
  // A per-peak array named "directions" would collide with the fixel file directions.mif.
  clash.dpf_arrays["directions"] = clash.dpf_arrays.at("qa");
  r = write_dataset(clash, t.dir / "fx", fixel, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "MRtrix fixel write: invalid argument: per-peak array 'directions' would replace the fixel file "
            "'directions.mif'");
  clash.dpf_arrays.erase("directions");
  // A name escaping the directory through ".." is refused.
  clash.dpf_arrays["../up"] = clash.dpf_arrays.at("qa");
  EXPECT_EQ(write_dataset(clash, t.dir / "fx", fixel, true).error().display(),
            "MRtrix fixel write: invalid argument: array or group name '../up' is not a safe relative path");
  // A 64-bit integer per-peak array has no float form.
  clash.dpf_arrays.erase("../up");
  // Eight zero bytes per peak: one Int64 value each.
  clash.dpf_arrays["count"] = zvf::DataArray(std::vector<std::uint8_t>(8 * f.peak_dirs.size(), 0), 1, zvf::DType::Int64);
  EXPECT_EQ(write_dataset(clash, t.dir / "fx", fixel, true).error().display(),
            "MRtrix fixel write: unsupported dtype: cannot convert array with dtype int64 to float32");
  EXPECT_EQ(t.entries(t.dir), (std::set<std::string>{"out.MIF.GZ", "plain.mif", "sh.dat", "fx"}));
  // fx still holds only its five files from the first write.
  EXPECT_EQ(t.entries(t.dir / "fx").size(), 5u);

  // NIfTI-1 keeps dimensions in 16 bits: a longer axis is refused before a file is made.
  const Fixture wide = make_fixture({40000, 1, 1}, true, false);
  r = write_dataset(wide.dataset, t.dir / "wide.nii", sh, false);
  ASSERT_FALSE(r.has_value());
  // The message begins with the stage label and the I/O error for the NIfTI-1 target.
  EXPECT_EQ(r.error().display().rfind("MRtrix SH write: I/O error: failed to write NIfTI-1 '", 0), 0u) << r.error().display();
  EXPECT_NE(r.error().display().find("': dimension 40000 exceeds the NIfTI-1 limit 32767"), std::string::npos);
  EXPECT_EQ(t.entries(t.dir), (std::set<std::string>{"out.MIF.GZ", "plain.mif", "sh.dat", "fx"}));
}

TEST(MrtrixOutput, FixelDirectoryWithoutPeaks) {
  ScratchDir t("mrtrix_no_peaks");
  const Fixture f = make_fixture({3, 4, 2}, true, false);
  // with_peaks = false leaves the dataset with zero peaks.
  ASSERT_EQ(f.dataset.header.nb_peaks, 0u);
  for (auto c : {FixelContainer::Mif, FixelContainer::Nifti}) {
    const fs::path dir = t.dir / (c == FixelContainer::Mif ? "m" : "n");
    expect_written(f.dataset, dir, *OutputFormat::from_name("mrtrix-fixel-dir", c));
    if (c == FixelContainer::Mif) {
      const std::string d = read_file(dir / "directions.mif");
      // An empty directions image: "dim: 0,3,1" and no data bytes after END.
      EXPECT_EQ(mif_lines(d)[1], "dim: 0,3,1");
      EXPECT_EQ(d.substr(d.size() - 4), "END\n");  // no data
      const std::string idx = read_file(dir / "index.mif");
      // 24 voxels × 2 UInt32 values = 192 zero bytes.
      EXPECT_EQ(idx.substr(idx.size() - 24 * 8), std::string(24 * 8, '\0'));
    } else {
      EXPECT_EQ(read_file(dir / "directions.nii").size(), 544u);
      const std::string idx = read_file(dir / "index.nii");
      ASSERT_EQ(idx.size(), 544u + 24 * 8);
      EXPECT_EQ(idx.substr(544), std::string(24 * 8, '\0'));
      std::int64_t dim[8];
      // The NIfTI-2 dim field is eight Int64 values at byte 16: 3 axes, then 0, 3, 1, then ones.
      std::memcpy(dim, read_file(dir / "directions.nii").data() + 16, sizeof dim);
      EXPECT_EQ(std::vector<std::int64_t>(dim, dim + 8), (std::vector<std::int64_t>{3, 0, 3, 1, 1, 1, 1, 1}));
    }
    if (have_mrtrix()) {
      const auto dump = mrdump(dir / (c == FixelContainer::Mif ? "index.mif" : "index.nii"));
      // 48 = 24 voxels × 2 index values, all zero.
      EXPECT_EQ(dump, std::vector<double>(48, 0.0));
    }
  }
}
