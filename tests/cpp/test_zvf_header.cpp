/*
 * Tests for the zvf library: error display text, dtype names, sizes and file names, and the
 * shortest round-trip JSON number format. They also cover the header's pretty-printed JSON (key
 * order, optional keys, null for non-finite values, rejected input), writing it to disk and
 * mapping SH basis names to DIPY names. The rest convert typed byte arrays to float32, views and
 * memory-mapped files. Three helpers supply a fixed header, raw native-endian bytes and a fresh
 * per-process temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "zvf/data_array.hpp"
#include "zvf/dtype.hpp"
#include "zvf/error.hpp"
#include "zvf/filename.hpp"
#include "zvf/header.hpp"
#include "zvf/json_text.hpp"

using namespace vistrel::zvf;
namespace fs = std::filesystem;

namespace {

// Only the required fields are set; the affine holds -90.5, 0.1 and 1e-7 so the exact header text
// also tests the number format.
Header base_header() {
  Header h;
  h.voxel_to_rasmm = {{{2.0, 0.0, 0.0, -90.5}, {0.0, 2.0, 0.0, 0.1}, {0.0, 0.0, 2.5, 1e-7}, {0.0, 0.0, 0.0, 1.0}}};
  h.dimensions = {4, 5, 6};
  h.nb_voxels = 3;
  h.nb_peaks = 7;
  return h;
}

// Copies the elements' raw native-endian bytes, matching what DataArray reads back for the given
// dtype.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  // memcpy is skipped for an empty vector, whose data() may be null.
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

fs::path scratch_dir(const char* name) {
  // The process id keeps parallel runs apart, and remove_all clears anything left by an earlier
  // run with the same pid.
  auto d = fs::temp_directory_path() / (std::string("vistrel_zvf_test_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(ZvfError, EveryVariantDisplaysItsPrefix) {
  // The I/O variant appends the OS error number, 2 for no-such-file here.
  EXPECT_EQ(ZvfError::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(ZvfError::hdf5("x").display(), "HDF5 error: x");
  EXPECT_EQ(ZvfError::zip("x").display(), "ZIP error: x");
  EXPECT_EQ(ZvfError::json("x").display(), "JSON error: x");
  EXPECT_EQ(ZvfError::format("x").display(), "format error: x");
  EXPECT_EQ(ZvfError::unsupported_dtype("x").display(), "unsupported dtype: x");
  EXPECT_EQ(ZvfError::invalid_argument("x").display(), "invalid argument: x");
  EXPECT_EQ(ZvfError::file_not_found("/a/b").display(), "file not found: /a/b");
}

TEST(ZvfNaming, DTypesAndFileNames) {
  const char* names[] = {"float16", "float32", "float64", "int8",   "int16", "int32",
                         "int64",   "uint8",   "uint16",  "uint32", "uint64"};
  const std::size_t sizes[] = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
  // names and sizes run in step with kAllDTypes, and each name must also map back to its dtype.
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(dtype_name(kAllDTypes[i]), names[i]);
    EXPECT_EQ(dtype_size(kAllDTypes[i]), sizes[i]);
    EXPECT_EQ(dtype_from_name(names[i]), kAllDTypes[i]);
  }
  EXPECT_FALSE(dtype_from_name("float128").has_value());

  struct Case { const char* name; std::size_t ncols; DType t; const char* want; };
  // The cases show the naming rule: one column drops the count ("mask.uint8"), any other count,
  // zero included, is written between name and dtype, and slashes or dots in the name are kept.
  const Case cases[] = {{"mask", 1, DType::Uint8, "mask.uint8"},
                        {"directions", 3, DType::Float32, "directions.3.float32"},
                        {"sh/coefficients", 45, DType::Float32, "sh/coefficients.45.float32"},
                        {"dpf/qa", 1, DType::Float32, "dpf/qa.float32"},
                        {"dpv/gfa", 1, DType::Float32, "dpv/gfa.float32"},
                        {"dpf/n", 3, DType::Float32, "dpf/n.3.float32"},
                        {"odd name.x", 0, DType::Int64, "odd name.x.0.int64"}};
  for (const auto& c : cases) EXPECT_EQ((ZvfFilename{c.name, c.ncols, c.t}.to_filename()), c.want);
}

TEST(ZvfJson, NumbersAreShortestRoundTrip) {
  struct Case { double v; const char* want; };
  // Integral values keep ".0"; 1e-7, 1e-6 and 1e16 use an exponent with no sign or padding, while
  // 1e-5 and 1e15 stay plain.
  const Case f64[] = {{1.0, "1.0"},     {0.0, "0.0"},    {-0.0, "-0.0"},  {0.1, "0.1"},   {-90.5, "-90.5"},
                      {1e-7, "1e-7"},   {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
                      {1.5e300, "1.5e300"}, {123456.789, "123456.789"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : f64) {
    EXPECT_EQ(json_number_f64(c.v), c.want) << c.v;
    // Each text must parse back with strtod to the identical double.
    EXPECT_EQ(std::strtod(json_number_f64(c.v).c_str(), nullptr), c.v);
  }
  // Non-finite values have no JSON form and become null.
  EXPECT_EQ(json_number_f64(std::nan("")), "null");
  EXPECT_EQ(json_number_f64(-INFINITY), "null");
  EXPECT_EQ(json_number_f32(0.1f), "0.1");
  // The float32 formatter picks the shortest digits for the float itself, giving 8 digits here
  // rather than the longer double expansion.
  EXPECT_EQ(json_number_f32(1.0f / 3.0f), "0.33333334");
  // Unlike the double case, 1e-6f prints plainly; only 1e-7f switches to exponent form.
  EXPECT_EQ(json_number_f32(1e-6f), "0.000001");
  EXPECT_EQ(json_number_f32(1e-7f), "1e-7");
  EXPECT_EQ(json_number_f32(INFINITY), "null");
  // Every float32 text reads back to the same float.
  for (float v : {0.1f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 255.99f, -7.25e-3f})
    EXPECT_EQ(std::strtof(json_number_f32(v).c_str(), nullptr), v);
}

TEST(ZvfHeader, MinimalHeaderText) {
  Header h = base_header();
  // Two-space indentation, one array element per line and no newline after the closing brace.
  const std::string want =
      "{\n"
      "  \"VOXEL_TO_RASMM\": [\n"
      "    [\n      2.0,\n      0.0,\n      0.0,\n      -90.5\n    ],\n"
      "    [\n      0.0,\n      2.0,\n      0.0,\n      0.1\n    ],\n"
      "    [\n      0.0,\n      0.0,\n      2.5,\n      1e-7\n    ],\n"
      "    [\n      0.0,\n      0.0,\n      0.0,\n      1.0\n    ]\n"
      "  ],\n"
      "  \"DIMENSIONS\": [\n    4,\n    5,\n    6\n  ],\n"
      "  \"NB_VOXELS\": 3,\n"
      "  \"NB_PEAKS\": 7\n"
      "}";
  auto text = h.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, want);
}

TEST(ZvfHeader, EveryOptionalKeyInOrder) {
  Header h = base_header();
  h.nb_sphere_vertices = 642;
  h.nb_sphere_faces = 1280;
  h.sh_order = 8;
  h.sh_basis = "descoteaux07";
  h.sh_full_basis = false;
  h.sh_legacy = true;
  h.canonical_dense_representation = "sh";
  h.sphere_id = "odf8";
  h.odf_sample_domain = "hemisphere";
  // Quantization entries serialize as slope, intercept, stored_dtype; slope 0.1f prints as "0.1"
  // via the float32 formatter.
  h.array_quantization["sh/coefficients"] = {0.1f, -1.5f, "uint8"};
  h.pam_metadata = PamMetadata{1.25, 60.0, std::string("descoteaux07")};
  // Extra keys were inserted b-before-a, but the text lists them in name order after all fixed
  // keys, nested keys sorted too, with quotes escaped.
  h.extra["b_extra"] = nlohmann::json{{"z", 1}, {"a", {1.5, "t\"x"}}};
  h.extra["a_extra"] = nlohmann::json::array();
  auto text = h.to_json();
  ASSERT_TRUE(text.has_value());
  const std::string tail =
      "  \"NB_VOXELS\": 3,\n"
      "  \"NB_PEAKS\": 7,\n"
      "  \"NB_SPHERE_VERTICES\": 642,\n"
      "  \"NB_SPHERE_FACES\": 1280,\n"
      "  \"SH_ORDER\": 8,\n"
      "  \"SH_BASIS\": \"descoteaux07\",\n"
      "  \"SH_FULL_BASIS\": false,\n"
      "  \"SH_LEGACY\": true,\n"
      "  \"CANONICAL_DENSE_REPRESENTATION\": \"sh\",\n"
      "  \"SPHERE_ID\": \"odf8\",\n"
      "  \"ODF_SAMPLE_DOMAIN\": \"hemisphere\",\n"
      "  \"ARRAY_QUANTIZATION\": {\n"
      "    \"sh/coefficients\": {\n"
      "      \"slope\": 0.1,\n"
      "      \"intercept\": -1.5,\n"
      "      \"stored_dtype\": \"uint8\"\n"
      "    }\n"
      "  },\n"
      "  \"PAM_METADATA\": {\n"
      "    \"total_weight\": 1.25,\n"
      "    \"ang_thr\": 60.0,\n"
      "    \"basis_assumed\": \"descoteaux07\"\n"
      "  },\n"
      "  \"a_extra\": [],\n"
      "  \"b_extra\": {\n"
      "    \"a\": [\n      1.5,\n      \"t\\\"x\"\n    ],\n"
      "    \"z\": 1\n"
      "  }\n"
      "}";
  // Only the tail is compared because the affine and dimensions prefix is already pinned by
  // MinimalHeaderText.
  ASSERT_GE(text->size(), tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
  // An independent reader sees the same values and the fixed keys in order.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want_keys = {"VOXEL_TO_RASMM", "DIMENSIONS", "NB_VOXELS", "NB_PEAKS",
                                              "NB_SPHERE_VERTICES", "NB_SPHERE_FACES", "SH_ORDER", "SH_BASIS",
                                              "SH_FULL_BASIS", "SH_LEGACY", "CANONICAL_DENSE_REPRESENTATION",
                                              "SPHERE_ID", "ODF_SAMPLE_DOMAIN", "ARRAY_QUANTIZATION",
                                              "PAM_METADATA", "a_extra", "b_extra"};
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(j["VOXEL_TO_RASMM"][1][3].get<double>(), 0.1);
  // The slope goes through double; narrowing back must give exactly 0.1f.
  EXPECT_EQ(static_cast<float>(j["ARRAY_QUANTIZATION"]["sh/coefficients"]["slope"].get<double>()), 0.1f);
}

TEST(ZvfHeader, EmptyPamMetadataNaNAffineAndFailures) {
  Header h = base_header();
  // NaN and infinity in the affine must serialize as null rather than fail.
  h.voxel_to_rasmm[0][0] = std::nan("");
  h.voxel_to_rasmm[2][3] = INFINITY;
  // A PAM_METADATA with no fields set still appears, as an empty object.
  h.pam_metadata = PamMetadata{};
  auto text = h.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("    [\n      null,\n      0.0,"), std::string::npos) << *text;
  EXPECT_NE(text->find("      2.5,\n      null\n    ],"), std::string::npos) << *text;
  EXPECT_NE(text->find("  \"NB_PEAKS\": 7,\n  \"PAM_METADATA\": {}\n}"), std::string::npos) << *text;
  EXPECT_EQ(text->back(), '}');
  auto j = nlohmann::json::parse(*text);
  EXPECT_TRUE(j["VOXEL_TO_RASMM"][0][0].is_null());
  // Unset optional fields are left out entirely.
  EXPECT_FALSE(j.contains("SH_LEGACY"));

  Header bad = base_header();
  // A string that is not valid UTF-8 makes to_json return a Json-kind error.
  bad.sh_basis = std::string("\xff\xfe");  // not UTF-8
  auto r = bad.to_json();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ZvfError::Kind::Json);
  Header dup = base_header();
  // An extra key matching a fixed key is rejected rather than written as a duplicate key.
  dup.extra["NB_PEAKS"] = 3;
  ASSERT_FALSE(dup.to_json().has_value());
  EXPECT_EQ(dup.to_json().error().kind(), ZvfError::Kind::Json);
}

TEST(ZvfHeader, WriteToCreatesOrTruncates) {
  auto dir = scratch_dir("header");
  const auto path = dir / "header.json";
  {
    // The 5000 bytes are longer than the header, so leftover bytes would show if write_to did not
    // truncate.
    std::ofstream(path) << std::string(5000, 'x');
  }
  Header h = base_header();
  ASSERT_TRUE(h.write_to(path).has_value());
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  EXPECT_EQ(ss.str(), *h.to_json());
  // The parent directory is not created; the failure surfaces as an I/O error.
  auto r = h.write_to(dir / "missing" / "header.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "I/O error: No such file or directory (os error 2)");
  fs::remove_all(dir);
}

TEST(ZvfHeader, DipyBasisName) {
  struct Case { const char* basis; std::optional<bool> legacy; std::optional<std::string> want; };
  // Matching ignores case: dipy or descoteaux07 gives descoteaux07, plus "_legacy" when sh_legacy
  // is true; mrtrix, mrtrix3 or tournier07 gives tournier07 whatever sh_legacy holds; an
  // already-suffixed or unknown name gives nothing.
  const Case cases[] = {{"DIPY", true, "descoteaux07_legacy"},
                        {"dipy", std::nullopt, "descoteaux07"},
                        {"Descoteaux07", false, "descoteaux07"},
                        {"descoteaux07", true, "descoteaux07_legacy"},
                        {"MrTrix3", true, "tournier07"},
                        {"mrtrix", std::nullopt, "tournier07"},
                        {"TOURNIER07", std::nullopt, "tournier07"},
                        {"descoteaux07_legacy", std::nullopt, std::nullopt},
                        {"fsl", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    Header h;
    h.sh_basis = c.basis;
    h.sh_legacy = c.legacy;
    EXPECT_EQ(h.dipy_basis_name(), c.want) << c.basis;
  }
  EXPECT_EQ(Header{}.dipy_basis_name(), std::nullopt);
}

TEST(ZvfDataArray, Float16WideningIsExactForEveryHalf) {
  // Every 16-bit pattern is converted once and checked against a reference decode.
  std::vector<std::uint16_t> all(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
  DataArray a(bytes_of(all), 1, DType::Float16);
  auto v = a.to_f32_vec();
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 65536u);
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // Sign bit, 5-bit exponent and 10-bit mantissa of the half.
    const int s = i >> 15, e = (i >> 10) & 31, m = i & 1023;
    const float got = (*v)[i];
    // NaN patterns are only checked to stay NaN.
    if (e == 31 && m != 0) {
      EXPECT_TRUE(std::isnan(got)) << i;
      continue;
    }
    // Subnormals are m*2^-24 and normals (1024+m)*2^(e-25); for 0x3c00, e=15 and m=0 give
    // 1024*2^-10 = 1.
    double want = e == 31 ? INFINITY : (e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25));
    if (s) want = -want;
    ASSERT_EQ(got, static_cast<float>(want)) << i;
    // EXPECT_EQ treats -0 and +0 as equal, so the sign is checked separately.
    ASSERT_EQ(std::signbit(got), s == 1) << i;
  }
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  // Largest finite half: e=30, m=1023 gives 2047*2^5 = 65504.
  EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
}

TEST(ZvfDataArray, ToF32ForEveryDType) {
  // Dereferences without checking, so it is used only with dtypes that convert.
  auto conv = [](DataArray a) { return *a.to_f32_vec(); };
  EXPECT_EQ(conv({bytes_of(std::vector<float>{1.5f, -0.1f}), 2, DType::Float32}), (std::vector<float>{1.5f, -0.1f}));
  // Doubles narrow with float rounding: 1e300 overflows to infinity and 1+1e-12 rounds to 1.
  EXPECT_EQ(conv({bytes_of(std::vector<double>{0.1, 1e300, 1.0 + 1e-12}), 1, DType::Float64}),
            (std::vector<float>{0.1f, INFINITY, 1.0f}));
  EXPECT_EQ(conv({bytes_of(std::vector<std::int8_t>{-128, 127}), 1, DType::Int8}), (std::vector<float>{-128, 127}));
  EXPECT_EQ(conv({bytes_of(std::vector<std::int16_t>{-32768, 5}), 1, DType::Int16}), (std::vector<float>{-32768, 5}));
  // Above 2^24 floats are spaced by 2; 16777217 and -16777219 are ties and round to even, giving
  // 16777216 and -16777220.
  EXPECT_EQ(conv({bytes_of(std::vector<std::int32_t>{16777217, -16777219}), 1, DType::Int32}),
            (std::vector<float>{16777216.0f, -16777220.0f}));
  EXPECT_EQ(conv({bytes_of(std::vector<std::uint8_t>{0, 255}), 1, DType::Uint8}), (std::vector<float>{0, 255}));
  EXPECT_EQ(conv({bytes_of(std::vector<std::uint16_t>{65535}), 1, DType::Uint16}), (std::vector<float>{65535}));
  // 4294967295 has no float form and rounds to 2^32.
  EXPECT_EQ(conv({bytes_of(std::vector<std::uint32_t>{4294967295u}), 1, DType::Uint32}),
            (std::vector<float>{4294967296.0f}));
  EXPECT_EQ(conv({bytes_of(std::vector<std::uint16_t>{0x3c00, 0xc000}), 1, DType::Float16}),
            (std::vector<float>{1.0f, -2.0f}));
  // 64-bit integers are rejected instead of converted.
  for (DType t : {DType::Int64, DType::Uint64}) {
    DataArray a(std::vector<std::uint8_t>(16, 0), 1, t);
    auto r = a.to_f32_vec();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "unsupported dtype: cannot convert array with dtype " + std::string(dtype_name(t)) + " to float32");
  }
}

TEST(ZvfDataArray, RowsViewsAndScalarReads) {
  // Six floats in three columns make two rows.
  DataArray a(bytes_of(std::vector<float>{1, 2, 3, 4, 5, 6}), 3, DType::Float32);
  EXPECT_EQ(a.rows(), 2u);
  auto v = a.view_f32();
  EXPECT_EQ(v.rows, 2u);
  EXPECT_EQ(v.row(1)[0], 4.0f);
  // Reading past the last row throws instead of returning a short slice.
  EXPECT_THROW(v.row(2), std::out_of_range);
  // Zero columns give zero rows rather than a division by zero.
  EXPECT_EQ(DataArray(std::vector<std::uint8_t>(8), 0, DType::Uint8).rows(), 0u);
  // Seven bytes hold one full 4-byte row of two uint16s; the partial row is dropped.
  EXPECT_EQ(DataArray(std::vector<std::uint8_t>(7), 2, DType::Uint16).rows(), 1u);

  // A scalar read needs exactly one column; the two labels only shape the error message.
  auto r = read_scalar_array_as_f32(a, "DPV", "peaks");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid argument: DPV 'peaks' has 3 columns; expected a scalar field");
  DataArray wide(std::vector<std::uint8_t>(8), 1, DType::Int64);
  r = read_scalar_array_as_f32(wide, "DPF", "count");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "unsupported dtype: DPF 'count' uses unsupported scalar dtype int64");
  DataArray ok(bytes_of(std::vector<std::int16_t>{-3, 9}), 1, DType::Int16);
  EXPECT_EQ(*read_scalar_array_as_f32(ok, "DPF", "x"), (std::vector<float>{-3, 9}));
}

TEST(ZvfDataArray, MemoryMappedArrays) {
  auto dir = scratch_dir("mmap");
  const std::vector<float> values = {0.5f, -1.0f, 2.0f, 8.0f};
  {
    std::ofstream f(dir / "x.2.float32", std::ios::binary);
    // 16 bytes are four floats, two rows of two columns.
    f.write(reinterpret_cast<const char*>(values.data()), 16);
  }
  auto a = DataArray::map_file(dir / "x.2.float32", 2, DType::Float32);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->is_mapped());
  EXPECT_EQ(a->rows(), 2u);
  EXPECT_EQ(*a->to_f32_vec(), values);
  // Resetting a afterwards checks that the mapping stays alive while the copy still uses it.
  DataArray copy = *a;  // shares the mapping
  a = DataArray();
  EXPECT_EQ(copy.view_f32().row(1)[1], 8.0f);
  {
    // A zero-length file maps to an empty array instead of failing.
    std::ofstream f(dir / "empty.uint8", std::ios::binary);
  }
  auto e = DataArray::map_file(dir / "empty.uint8", 1, DType::Uint8);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->rows(), 0u);
  // A missing file gives the file_not_found kind with the full path, not a generic I/O error.
  auto missing = DataArray::map_file(dir / "nope.float32", 1, DType::Float32);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "file not found: " + (dir / "nope.float32").string());
  fs::remove_all(dir);
}
