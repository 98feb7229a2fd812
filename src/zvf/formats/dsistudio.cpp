/*
 * Writes a dataset as a DSI Studio fibre file in three stages. prepare_dsistudio_dataset makes a
 * private copy with the odf8 sphere, a hemisphere ODF sampled from the SH coefficients, fixels
 * sorted by amplitude (or derived from the ODF peaks when there are none) and, for dense output,
 * Z0. build_dsistudio_records maps every masked voxel onto the reoriented grid and emits the
 * header, sphere, mask, per-slot fixel tables, ODF chunks and scalar maps as MATLAB level-4
 * records. save_dsistudio_from_zvf chains the two and writes the records. The builder only
 * reorients when the prepare stage has set the voxel-policy header extra.
 */
#include "zvf/formats/dsistudio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "zvf/canon.hpp"
#include "zvf/sh/sampling.hpp"
#include "zvf/sphere/odf8.hpp"
#include "zvf/sphere/vertex_search.hpp"

namespace vistrel::zvf {
namespace {

// The scalar maps DSI Studio knows, in the order they are written.
constexpr const char* kScalarMaps[] = {"dti_fa", "gfa", "md", "ad", "rd", "iso", "rdi", "ha", "rd1", "rd2"};

// Copies only whole 4-byte words; any trailing bytes are dropped. memcpy avoids reading misaligned
// words in place.
std::vector<std::uint32_t> read_offsets(const ZvfDataset& d) {
  std::vector<std::uint32_t> o(d.offsets_bytes.size() / 4);
  if (!o.empty()) std::memcpy(o.data(), d.offsets_bytes.data(), o.size() * 4);
  return o;
}

template <class T>
std::vector<T> read_le(const std::optional<std::vector<std::uint8_t>>& bytes) {
  std::vector<T> out;
  // An absent byte array yields an empty vector rather than an error.
  if (!bytes) return out;
  out.resize(bytes->size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(T));
  return out;
}

DataArray float_array(std::span<const float> values, std::size_t ncols) {
  return DataArray(to_le_bytes(values), ncols, DType::Float32);
}

// Fixel amplitudes: "amplitude", else "afd", else the first one-column DPF by name, else 1.
std::vector<float> fixel_amplitudes(const ZvfDataset& d) {
  for (const char* name : {"amplitude", "afd"})
    if (auto a = d.scalar_dpf_f32(name)) return *std::move(a);
  // Only the first one-column DPF in the map's iteration order is tried. If it cannot be read as
  // float32 scalars, the loop stops and the amplitudes fall back to 1.
  for (const auto& [name, array] : d.dpf_arrays) {
    if (array.ncols() != 1) continue;
    if (auto a = d.scalar_dpf_f32(name)) return *std::move(a);
    break;
  }
  return std::vector<float>(d.header.nb_peaks, 1.0f);
}

// Moves row order[i] of `bytes` (rows of `row_bytes`) to row i.
std::vector<std::uint8_t> permute_rows(std::span<const std::uint8_t> bytes, std::size_t row_bytes,
                                       std::span<const std::uint32_t> order) {
  // Row i of the output receives row order[i] of the input.
  std::vector<std::uint8_t> out(bytes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    std::memcpy(out.data() + i * row_bytes, bytes.data() + order[i] * row_bytes, row_bytes);
  return out;
}

}  // namespace

ZvfResult<std::optional<std::vector<float>>> sample_dense_odf_from_sh(const ZvfDataset& dataset) {
  // A missing "coefficients" array is not an error: the result is an empty optional, and the
  // caller must then rely on existing fixels.
  if (!dataset.sh_arrays.contains("coefficients")) return std::optional<std::vector<float>>{};
  const auto view = dataset.sh();
  if (!view) return zvf_fail(view.error());
  const std::span<const Vec3f> hemisphere = std::span<const Vec3f>(odf8_vertices_ras()).first(kOdf8Hemisphere);
  // The SH view is passed as one row-major block of rows * ncols coefficients.
  auto rows = sample_rows_nonnegative({view->data, view->rows * view->ncols}, view->ncols, hemisphere);
  if (!rows) return zvf_fail(rows.error());
  return std::optional<std::vector<float>>(*std::move(rows));
}

PeakRows peaks_from_sampled_odf(std::span<const float> rows, std::size_t nrows) {
  return standard_peak_finder().find_peaks_rows(rows, nrows);
}

std::vector<std::uint32_t> sort_fixels_by_amplitude(std::span<const std::uint32_t> offsets,
                                                    std::span<const float> amplitudes) {
  // IEEE total order as signed integers: negative floats have their magnitude bits reversed.
  std::vector<std::int32_t> key(amplitudes.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto b = std::bit_cast<std::int32_t>(amplitudes[i]);
    // Non-negative values keep their bits. For negative values the magnitude bits are flipped, so
    // that -2.0f maps to 0xBFFFFFFF and sorts below -1.0f at 0xC07FFFFF, and -0.0f maps to -1,
    // just below +0.0f at 0.
    key[i] = b ^ ((b >> 31) & 0x7fffffff);
  }
  // The last offset is the total fixel count, so order starts as the identity over all fixels.
  std::vector<std::uint32_t> order(offsets.empty() ? 0 : offsets.back());
  std::iota(order.begin(), order.end(), 0u);
  // A voxel holds a handful of fixels: insertion sort, stable and without allocation.
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
    for (std::size_t i = offsets[k] + 1; i < offsets[k + 1]; ++i)
      for (std::size_t j = i; j > offsets[k] && key[order[j - 1]] < key[order[j]]; --j) std::swap(order[j - 1], order[j]);
  return order;
}

std::optional<float> compute_dsi_z0(const ZvfDataset& dataset) {
  const auto amplitude = dataset.scalar_dpf_f32("amplitude");
  if (!amplitude) return std::nullopt;
  float m = 0.0f;
  for (std::size_t k = 0; k < dataset.header.nb_voxels; ++k) {
    if (dataset.peaks_per_voxel(k) == 0) continue;
    // Only each voxel's first fixel is read; after the sort in prepare_dsistudio_dataset, that
    // fixel is the voxel's largest.
    const float a = (*amplitude)[dataset.offset(k)];
    if (a > m) m = a;  // NaN never compares greater
  }
  if (!(m > 0.0f)) return std::nullopt;
  return 1.0f / m;
}

ZvfResult<ZvfDataset> prepare_dsistudio_dataset(const ZvfDataset& dataset, bool sparse) {
  ZvfDataset copy = dataset;
  Header& h = copy.header;
  // This marker makes build_dsistudio_records reorient the grid.
  h.extra[kDsiVoxelPolicyKey] = "reorient_to_lps_fortran";

  // The input sphere is always replaced by odf8, so the ODF columns and index tables refer to odf8
  // vertices.
  copy.sphere_vertex_bytes = to_le_bytes(std::span<const Vec3f>(odf8_vertices_ras()));
  copy.sphere_face_bytes = to_le_bytes(std::span<const Face>(odf8_faces()));
  h.nb_sphere_vertices = kOdf8Vertices;
  h.nb_sphere_faces = kOdf8Faces;
  h.sphere_id = "dsistudio_odf8";

  // Read before any reordering, so these values are indexed by the original fixel numbers that
  // order refers to.
  std::vector<float> amplitudes = fixel_amplitudes(copy);

  auto odf = sample_dense_odf_from_sh(copy);
  if (!odf) return zvf_fail(odf.error());
  if (*odf) {
    copy.odf_arrays["amplitudes"] = float_array(**odf, kOdf8Hemisphere);
    h.odf_sample_domain = "hemisphere";
  }

  if (h.nb_peaks > 0) {
    const auto order = sort_fixels_by_amplitude(read_offsets(copy), amplitudes);
    // Each direction row is 12 bytes, three float32 values.
    copy.directions_bytes = permute_rows(copy.directions_bytes, 12, order);
    // Only DPF arrays with one row per fixel are permuted. The row width in bytes comes from the
    // total size divided by the fixel count.
    for (auto& [name, array] : copy.dpf_arrays)
      if (array.rows() == order.size() && array.ncols() > 0)
        array = DataArray(permute_rows(array.bytes(), array.bytes().size() / order.size(), order), array.ncols(),
                          array.dtype());
    std::vector<float> sorted(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = amplitudes[order[i]];
    // "amplitude" is always rewritten, sorted, even when the values came from "afd", another DPF
    // or the fallback of 1s.
    copy.dpf_arrays["amplitude"] = float_array(sorted, 1);
  } else {
    if (!*odf)
      return zvf_fail(ZvfError::invalid_argument(
          "cannot export DSI Studio peaks: the input has no fixels and no SH coefficients to derive them from"));
    // With no fixels, peaks come from the sampled ODF rows, one row per voxel.
    const PeakRows peaks = peaks_from_sampled_odf(**odf, h.nb_voxels);
    copy.offsets_bytes = to_le_bytes(std::span<const std::uint32_t>(peaks.offsets));
    copy.directions_bytes = to_le_bytes(std::span<const Vec3f>(peaks.directions));
    h.nb_peaks = peaks.directions.size();
    copy.dpf_arrays["amplitude"] = float_array(peaks.amplitudes, 1);
  }

  // Any inherited Z0 is removed, so sparse output never carries one.
  h.extra.erase("Z0");
  if (!sparse)
    if (const auto z0 = compute_dsi_z0(copy)) h.extra["Z0"] = std::isfinite(*z0) ? *z0 : 0.0f;
  return copy;
}

std::size_t DsiGrid::output_index(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2) const {
  const std::uint64_t in[3] = {i0, i1, i2};
  std::uint64_t c[3];
  // Example: with dims {4,5,6}, identity perm and flip {true,false,false}, input (0,2,3) maps to c
  // = (3,2,3), giving 3 + 4*(2 + 5*3) = 71.
  for (int w = 0; w < 3; ++w) c[w] = flip[w] ? dims[w] - 1 - in[perm[w]] : in[perm[w]];
  return static_cast<std::size_t>(c[0] + dims[0] * (c[1] + dims[1] * c[2]));
}

// Without reorientation, the permutation is the identity, nothing is flipped and the affine is the
// input one.
DsiGrid dsistudio_grid(const Header& header, bool reorient) {
  DsiGrid g;
  const Affine4& a = header.voxel_to_rasmm;
  if (reorient) {
    const CanonTransform t = CanonTransform::from_affine(a);
    std::array<int, 3> sign{};
    for (int k = 0; k < 3; ++k) {
      // Output axis target takes its values from input axis k.
      g.perm[t.axes[k].target] = k;
      sign[t.axes[k].target] = t.axes[k].sign;
    }
    // Output axes run towards left, posterior and superior.
    g.flip = {sign[0] > 0, sign[1] > 0, sign[2] < 0};
  }
  for (int w = 0; w < 3; ++w) g.dims[w] = header.dimensions[g.perm[w]];
  Affine4 r{};
  for (int w = 0; w < 3; ++w) {
    // r maps an output voxel to an input voxel: input[perm[w]] = ±out[w], plus dims[w]-1 when the
    // axis is flipped. Composing the input affine with r therefore gives output voxel to RAS.
    r[g.perm[w]][w] = g.flip[w] ? -1.0 : 1.0;
    if (g.flip[w]) r[g.perm[w]][3] = static_cast<double>(g.dims[w]) - 1.0;
  }
  r[3][3] = 1.0;
  g.affine = reorient ? compose_affines(a, r) : a;
  for (int w = 0; w < 3; ++w) {
    const int c = g.perm[w];
    // The voxel size of output axis w is the length of the input affine's column for its source
    // axis.
    g.voxel_size[w] = static_cast<float>(std::sqrt(a[0][c] * a[0][c] + a[1][c] * a[1][c] + a[2][c] * a[2][c]));
  }
  return g;
}

std::vector<std::size_t> build_reoriented_dsistudio_c_to_f(const DsiGrid& grid, const ZvfDataset& dataset) {
  const auto& dims = dataset.header.dimensions;
  std::vector<std::size_t> out;
  std::size_t v = 0;
  // k runs fastest, which matches the row-major layout of mask_bytes, so v indexes the mask
  // directly.
  for (std::uint64_t i = 0; i < dims[0]; ++i)
    for (std::uint64_t j = 0; j < dims[1]; ++j)
      for (std::uint64_t k = 0; k < dims[2]; ++k, ++v)
        if (dataset.mask_bytes[v]) out.push_back(grid.output_index(i, j, k));
  return out;
}

ZvfResult<std::vector<OwnedMatRecord>> build_dsistudio_records(const ZvfDataset& d, bool sparse) {
  const Header& h = d.header;
  const auto policy = h.extra.find(kDsiVoxelPolicyKey);
  // Either policy string turns on reorientation; any other value leaves the grid as in the input.
  const bool reorient = policy != h.extra.end() && policy->second.is_string() &&
                        (policy->second == "reorient_to_lps_fortran" || policy->second == "flip_xy_to_lps_fortran");
  const DsiGrid g = dsistudio_grid(h, reorient);
  const auto x = static_cast<std::uint32_t>(g.dims[0]), y = static_cast<std::uint32_t>(g.dims[1]),
             z = static_cast<std::uint32_t>(g.dims[2]);
  const std::size_t ngrid = static_cast<std::size_t>(g.dims[0] * g.dims[1] * g.dims[2]);

  // p(v), the voxels in ascending output index, and each voxel's entry in the per-voxel tables.
  const std::vector<std::size_t> p = build_reoriented_dsistudio_c_to_f(g, d);
  const std::size_t nvox = p.size();
  std::vector<std::uint32_t> by_index(nvox);
  std::iota(by_index.begin(), by_index.end(), 0u);
  std::sort(by_index.begin(), by_index.end(), [&](std::uint32_t a, std::uint32_t b) { return p[a] < p[b]; });
  std::vector<std::size_t> entry(p);
  if (sparse)
    for (std::size_t r = 0; r < nvox; ++r) entry[by_index[r]] = r;
  const std::size_t n = sparse ? nvox : ngrid;
  const auto n32 = static_cast<std::uint32_t>(n);

  std::vector<OwnedMatRecord> records;
  const std::int32_t dimension[3] = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                     static_cast<std::int32_t>(z)};
  records.push_back(typed_record<std::int32_t>("dimension", dimension, 1, 3));
  records.push_back(float_record("voxel_size", g.voxel_size, 1, 3));
  float trans[16];
  for (int i = 0; i < 16; ++i) trans[i] = static_cast<float>(g.affine[i / 4][i % 4]);
  records.push_back(float_record("trans", trans, 4, 4));

  const std::vector<Vec3f> vertices = read_le<Vec3f>(d.sphere_vertex_bytes);
  std::vector<float> lps;
  lps.reserve(vertices.size() * 3);
  // RAS to LPS: x and y are negated.
  for (const auto& v : vertices) lps.insert(lps.end(), {-v[0], -v[1], v[2]});
  records.push_back(float_record("odf_vertices", lps, 3, static_cast<std::uint32_t>(vertices.size())));
  const std::vector<Face> faces = read_le<Face>(d.sphere_face_bytes);
  std::vector<std::int16_t> face_idx;
  face_idx.reserve(faces.size() * 3);
  for (const auto& f : faces)
    for (auto i : f) face_idx.push_back(static_cast<std::int16_t>(i));
  records.push_back(typed_record<std::int16_t>("odf_faces", face_idx, 3, static_cast<std::uint32_t>(faces.size())));

  std::vector<std::uint8_t> mask(ngrid, 0);
  for (std::size_t o : p) mask[o] = 1;
  records.push_back(typed_record<std::uint8_t>("mask", mask, x * y, z));

  // Fixel slots.
  std::size_t slots = 0;
  // The slot count is the largest number of fixels in any voxel; table s holds each voxel's s-th
  // fixel, or 0 where it has none.
  for (std::size_t v = 0; v < nvox; ++v) slots = std::max<std::size_t>(slots, d.peaks_per_voxel(v));
  const auto amplitude = d.scalar_dpf_f32("amplitude");
  if (!amplitude) return zvf_fail(amplitude.error());
  struct SlotDpf {
    std::string name;
    std::vector<float> values;
    std::vector<std::vector<float>> tables;
  };
  std::vector<SlotDpf> others;
  for (const auto& [name, array] : d.dpf_arrays) {
    // "amplitude" goes into the fa tables, and "pam_peak_index" is left out of the output.
    if (name == "amplitude" || name == "pam_peak_index") continue;
    // Only DPFs readable as float32 scalars become per-slot tables, named with the DPF name plus
    // the slot number.
    if (auto values = d.scalar_dpf_f32(name))
      others.push_back({name, *std::move(values), std::vector<std::vector<float>>(slots, std::vector<float>(n, 0.0f))});
  }
  std::vector<std::vector<float>> fa(slots, std::vector<float>(n, 0.0f));
  std::vector<std::vector<std::int16_t>> index(slots, std::vector<std::int16_t>(n, 0));
  const std::vector<Vec3f> directions = d.directions();
  VertexSearch search(vertices);
  for (std::size_t v = 0; v < nvox; ++v) {
    const std::uint32_t first = d.offset(v), count = d.peaks_per_voxel(v);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::size_t f = first + k;
      fa[k][entry[v]] = (*amplitude)[f];
      // Each index entry is the vertex returned by search.max_dot for the fixel's direction,
      // narrowed to 16 bits.
      index[k][entry[v]] = static_cast<std::int16_t>(search.max_dot(directions[f]));
      for (auto& o : others)
        if (f < o.values.size()) o.tables[k][entry[v]] = o.values[f];
    }
  }
  for (std::size_t s = 0; s < slots; ++s) {
    records.push_back(float_record("fa" + std::to_string(s), fa[s], 1, n32));
    records.push_back(typed_record<std::int16_t>("index" + std::to_string(s), index[s], 1, n32));
  }
  for (const auto& o : others)
    for (std::size_t s = 0; s < slots; ++s) records.push_back(float_record(o.name + std::to_string(s), o.tables[s], 1, n32));

  // Present only when prepare stored a Z0, which happens only for dense output.
  if (const auto z0 = h.extra_number("Z0")) {
    const auto value = static_cast<float>(*z0);
    records.push_back(float_record("z0", std::span<const float>(&value, 1), 1, 1));
  }

  // ODF chunks, mask voxels in ascending output index.
  if (const auto it = d.odf_arrays.find("amplitudes"); it != d.odf_arrays.end() && it->second.dtype() == DType::Float32) {
    const TypedView2D odf = it->second.view_f32();
    const std::size_t k = odf.ncols;
    std::vector<float> chunk;
    // Chunks hold up to kDsiOdfChunk voxels each as columns: 45000 voxels give odf0 and odf1 with
    // 20000 columns each and odf2 with 5000.
    for (std::size_t start = 0, c = 0; start < nvox; start += kDsiOdfChunk, ++c) {
      const std::size_t count = std::min(kDsiOdfChunk, nvox - start);
      chunk.resize(count * k);
      for (std::size_t j = 0; j < count; ++j) {
        // by_index puts the columns in ascending output index, the same order in which the mask
        // lists its voxels.
        const auto row = odf.row(by_index[start + j]);
        std::copy(row.begin(), row.end(), chunk.begin() + j * k);
      }
      const std::string name = "odf" + std::to_string(c);
      const auto rows = static_cast<std::uint32_t>(k), cols = static_cast<std::uint32_t>(count);
      records.push_back(sparse ? sloped_record(name, chunk, rows, cols) : float_record(name, chunk, rows, cols));
    }
  }

  for (const char* name : kScalarMaps) {
    const auto values = d.scalar_dpv_f32(name);
    if (!values) continue;
    std::vector<float> table(n, 0.0f);
    // Maps are read in mask-voxel order and placed through entry. Sparse maps are written as 1 x n
    // and quantised; dense maps are written as x*y by z over the full grid.
    for (std::size_t v = 0; v < nvox && v < values->size(); ++v) table[entry[v]] = (*values)[v];
    records.push_back(sparse ? sloped_record(name, table, 1, n32) : float_record(name, table, x * y, z));
  }
  return records;
}

ZvfResult<void> save_dsistudio_from_zvf(const ZvfDataset& dataset, const std::filesystem::path& path, bool sparse) {
  // Each stage returns its error at once, so a failed preparation or build writes no file.
  auto copy = prepare_dsistudio_dataset(dataset, sparse);
  if (!copy) return zvf_fail(copy.error());
  auto records = build_dsistudio_records(*copy, sparse);
  if (!records) return zvf_fail(records.error());
  return write_mat4_gz(path, *records);
}

}  // namespace vistrel::zvf
