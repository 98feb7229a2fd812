/*
 * Exports a dataset for MRtrix3. Per-voxel rows, stored only for masked voxels, are scattered into
 * dense row-major grids that are zero elsewhere. Each grid is then written either as a MIF file,
 * whose text header is composed here and followed by the data through write_file_pieces, or as
 * NIfTI through the writers in nifti.hpp. save_mrtrix_sh produces one 4-D SH image.
 * save_mrtrix_fixels writes the index image, then directions, then one image per per-peak array,
 * stopping at the first failure. ensure_ext fixes each output name so its extension matches the
 * container and compression.
 */
#include "zvf/formats/mrtrix.hpp"

#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "zvf/filename.hpp"
#include "zvf/format.hpp"
#include "zvf/formats/gzip_file.hpp"
#include "zvf/formats/nifti.hpp"

namespace vistrel::zvf {
namespace {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little);

template <class T>
std::span<const std::uint8_t> as_bytes(std::span<const T> v) {
  // The result is a byte view without a copy, valid only while v's storage lives.
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

std::string join(std::span<const std::string> parts, const char* sep) {
  std::string out;
  // Example: {"2", "3"} with "," gives "2,3"; an empty span gives "".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The header up to "file: . " (lines 1 to 8 and the start of line 9).
std::string mif_head(std::span<const std::size_t> dims, const Affine4& affine, std::string_view datatype) {
  std::vector<std::string> dim, vox, layout;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    dim.push_back(std::to_string(dims[k]));
    // The voxel size is the length of the affine's spatial column; axes past the third get 1.
    vox.push_back(k < 3 ? fmt_float(affine_column_norm(affine, static_cast<int>(k))) : "1");
    // The layout numbers count down: four axes give "+3,+2,+1,+0", marking the last axis fastest,
    // so row-major data is described as stored.
    layout.push_back("+" + std::to_string(dims.size() - 1 - k));
  }
  std::string h = "mrtrix image\ndim: " + join(dim, ",") + "\nvox: " + join(vox, ",") + "\nlayout: " + join(layout, ",") +
                  "\ndatatype: " + std::string(datatype) + "\n";
  for (int r = 0; r < 3; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 3; ++c) {
      double norm = affine_column_norm(affine, c);
      // The floor at double epsilon keeps a zero column from dividing by zero. Each transform line
      // holds the normalised direction entries and then the translation.
      if (norm < 2.220446049250313e-16) norm = 2.220446049250313e-16;
      row.push_back(fmt_float(affine[r][c] / norm));
    }
    row.push_back(fmt_float(affine[r][3]));
    h += "transform: " + join(row, ", ") + "\n";
  }
  // The offset digits are appended by write_mif_bytes once the full header length is known.
  return h + "file: . ";
}

// The k-th masked voxel (mask order) gets value(k, out) written into its `n` entries of a dense
// row-major (X, Y, Z, n) buffer; all other voxels stay 0.
template <class T, class Fill>
std::vector<T> scatter_masked(const ZvfDataset& d, std::size_t n, Fill&& value) {
  std::vector<T> dense(d.mask_bytes.size() * n, T{});
  std::size_t k = 0;
  for (std::size_t v = 0; v < d.mask_bytes.size(); ++v)
    if (d.mask_bytes[v] != 0 && k < d.header.nb_voxels) value(k++, std::span<T>(dense).subspan(v * n, n));
  return dense;
}

std::vector<std::size_t> grid_dims(const ZvfDataset& d, std::size_t channels) {
  const auto& g = d.header.dimensions;
  // The three spatial sizes come from the header, and `channels` becomes the fourth axis.
  return {static_cast<std::size_t>(g[0]), static_cast<std::size_t>(g[1]), static_cast<std::size_t>(g[2]), channels};
}

}  // namespace

fs::path ensure_ext(const fs::path& path, std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // The comparison ignores case, but the appended text keeps ext's own case. Example: "out.nii"
  // with "mif.gz" loses ".nii" and becomes "out.mif.gz"; "out.MIF.GZ" is returned as is.
  if (file_name_ends_with(path, "." + lower)) return path;
  fs::path out = path;
  out.replace_extension();
  out += "." + std::string(ext);
  return out;
}

fs::path mrtrix_sh_file(const fs::path& path, const MrtrixShOptions& options) {
  const bool gz = options.gzip || file_name_ends_with(path, ".gz");
  const bool nifti = options.container == MrtrixShOptions::Container::Nifti1;
  // Example: "sh.gz" with the Mif container sets gz, and ensure_ext replaces ".gz", giving
  // "sh.mif.gz".
  return ensure_ext(path, nifti ? (gz ? "nii.gz" : "nii") : (gz ? "mif.gz" : "mif"));
}

ZvfResult<void> write_mif_bytes(const fs::path& path, std::span<const std::size_t> dims, const Affine4& affine,
                                std::string_view datatype, std::span<const std::uint8_t> data) {
  // The check counts 4-byte elements, as both callers here pass 32-bit data. A byte count that is
  // not a multiple of 4, or an element count unlike the product of dims, is refused.
  if (!dims_hold(dims, data.size() / 4) || data.size() % 4 != 0)
    return zvf_fail(ZvfError::invalid_argument(std::to_string(data.size() / 4) + " values do not fit the dimensions " +
                                               fmt_shape(dims)));
  const std::string head = mif_head(dims, affine, datatype);
  // The offset is the header's own length, which depends on the offset's digits: iterate to the fixed point.
  std::string header;
  // Example: a 200-byte head gives "200\nEND\n", 208 bytes in all; retrying with 208 gives 208
  // again and stops. A 995-byte head goes 1003, then 1004, then stops as the digit count settles.
  for (std::size_t offset = head.size();;) {
    header = head + std::to_string(offset) + "\nEND\n";
    if (header.size() == offset) break;
    offset = header.size();
  }
  // The header and data go out as two pieces of one stream, gzipped only when the file name ends
  // with ".gz".
  return write_file_pieces(path, {as_bytes(std::span<const char>(header)), data}, file_name_ends_with(path, ".gz"));
}

ZvfResult<void> write_mif_f32(const fs::path& path, std::span<const std::size_t> dims, const Affine4& affine,
                              std::span<const float> data) {
  return write_mif_bytes(path, dims, affine, "Float32LE", as_bytes(data));
}

ZvfResult<void> save_mrtrix_sh(const ZvfDataset& dataset, const fs::path& path, const MrtrixShOptions& options) {
  const auto it = dataset.sh_arrays.find(options.sh_array);
  if (it == dataset.sh_arrays.end())
    return zvf_fail(ZvfError::invalid_argument("no SH array named '" + options.sh_array + "'"));
  // A missing basis compares as "" and is refused like any basis other than tournier07.
  const std::string basis = dataset.header.sh_basis.value_or("");
  if (basis != "tournier07")
    return zvf_fail(ZvfError::invalid_argument("MRtrix SH export requires SH_BASIS=tournier07, found '" + basis + "'"));
  const DataArray& array = it->second;
  // Equal counts keep the k * n reads in the fill below inside the flattened values.
  if (array.rows() != dataset.header.nb_voxels)
    return zvf_fail(ZvfError::format("SH array '" + options.sh_array + "' has " + std::to_string(array.rows()) +
                                     " rows but dataset has " + std::to_string(dataset.header.nb_voxels) + " voxels"));
  const auto values = array.to_f32_vec();
  if (!values) return zvf_fail(values.error());
  const std::size_t n = array.ncols();
  // Row k of the array, n values, lands in the n channels of the k-th masked voxel.
  std::vector<float> dense = scatter_masked<float>(dataset, n, [&](std::size_t k, std::span<float> out) {
    std::copy_n(values->begin() + static_cast<std::ptrdiff_t>(k * n), n, out.begin());
  });
  const std::vector<std::size_t> dims = grid_dims(dataset, n);
  const fs::path file = mrtrix_sh_file(path, options);
  if (options.container == MrtrixShOptions::Container::Nifti1)
    return write_mrtrix_nifti1_f32(file, dims, dataset.header.voxel_to_rasmm, std::move(dense));
  return write_mif_f32(file, dims, dataset.header.voxel_to_rasmm, dense);
}

ZvfResult<void> save_mrtrix_fixels(const ZvfDataset& dataset, const fs::path& directory,
                                   const MrtrixFixelOptions& options) {
  std::error_code ec;
  // An existing directory is not an error here.
  fs::create_directories(directory, ec);
  if (ec) return zvf_fail(ZvfError::io(ec));
  const bool mif = options.container == MrtrixFixelOptions::Container::Mif;
  const std::string ext = mif ? ".mif" : ".nii";
  const Affine4& affine = dataset.header.voxel_to_rasmm;
  // The lambda picks MIF or NIfTI-2 by container and appends the shared extension to the stem.
  const auto write_f32 = [&](const std::string& stem, std::span<const std::size_t> dims, std::vector<float> v) {
    return mif ? write_mif_f32(directory / (stem + ext), dims, affine, v)
               : write_mrtrix_nifti2_f32(directory / (stem + ext), dims, affine, std::move(v));
  };

  // Each masked voxel gets two channels: peaks_per_voxel(k) in channel 0 and offset(k) in channel
  // 1.
  std::vector<std::uint32_t> index = scatter_masked<std::uint32_t>(
      dataset, 2, [&](std::size_t k, std::span<std::uint32_t> out) {
        out[0] = dataset.peaks_per_voxel(k);
        out[1] = dataset.offset(k);
      });
  const std::vector<std::size_t> index_dims = grid_dims(dataset, 2);
  const auto written = mif ? write_mif_bytes(directory / "index.mif", index_dims, affine, "UInt32LE",
                                             as_bytes(std::span<const std::uint32_t>(index)))
                           : write_mrtrix_nifti2_u32(directory / "index.nii", index_dims, affine, std::move(index));
  // A failed index write stops the export before any other file is attempted.
  if (!written) return written;

  const auto npeaks = static_cast<std::size_t>(dataset.header.nb_peaks);
  std::vector<float> directions(dataset.directions_bytes.size() / 4);
  // The raw bytes are copied as floats, shaped npeaks × 3; the writer refuses them when the count
  // does not match.
  if (!directions.empty()) std::memcpy(directions.data(), dataset.directions_bytes.data(), directions.size() * 4);
  const std::size_t direction_dims[] = {npeaks, 3, 1};
  if (auto r = write_f32("directions", direction_dims, std::move(directions)); !r) return r;
  if (!options.write_data_files) return {};

  // Each per-peak array becomes one file; a name that would replace another file is refused.
  std::set<std::string> taken{"index", "directions"};
  for (const auto& [name, array] : dataset.dpf_arrays) {
    if (auto r = check_array_name(name); !r) return r;
    const std::string stem = name == "amplitude" ? "peak_amp" : name;
    if (!taken.insert(stem).second)
      return zvf_fail(ZvfError::invalid_argument("per-peak array '" + name + "' would replace the fixel file '" +
                                                 stem + ext + "'"));
    auto values = array.to_f32_vec();
    if (!values) return zvf_fail(values.error());
    // Every per-peak array is shaped (npeaks, its column count, 1).
    const std::size_t dims[] = {npeaks, array.ncols(), 1};
    if (auto r = write_f32(stem, dims, *std::move(values)); !r) return r;
  }
  return {};
}

}  // namespace vistrel::zvf
