// MRtrix3 output of a dataset: the SH image (.mif, .mif.gz, .nii, .nii.gz) and the fixel directory
// (index, directions and one image per per-peak array, in MIF or NIfTI-2), plus the MIF writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

struct MrtrixShOptions {
  enum class Container { Mif, Nifti1 };
  std::string sh_array = "coefficients";
  bool gzip = false;
  Container container = Container::Mif;
};

struct MrtrixFixelOptions {
  enum class Container { Nifti, Mif };
  Container container = Container::Nifti;
  bool write_data_files = true;  // one image per per-peak array
};

// `path` when its file name already ends with "." + `ext` (ASCII case ignored); otherwise the path
// with its last extension replaced by "." + `ext`.
std::filesystem::path ensure_ext(const std::filesystem::path& path, std::string_view ext);

// The file save_mrtrix_sh writes for `path`: ".mif" / ".nii" with ".gz" when gzip is asked for or
// the path already ends with ".gz".
std::filesystem::path mrtrix_sh_file(const std::filesystem::path& path, const MrtrixShOptions& options);

// The MIF file: ten header lines ("file: . {offset}" with the header's own length), then the data
// right after "END\n"; one gzip stream (level 1, modification time 0, no name) when the name ends
// with ".gz". `data` is row-major (last index fastest), declared by the layout line.
ZvfResult<void> write_mif_bytes(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                const Affine4& affine, std::string_view datatype, std::span<const std::uint8_t> data);
ZvfResult<void> write_mif_f32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                              const Affine4& affine, std::span<const float> data);

// The SH array as a dense (X, Y, Z, K) image, zero outside the mask.
ZvfResult<void> save_mrtrix_sh(const ZvfDataset& dataset, const std::filesystem::path& path,
                               const MrtrixShOptions& options);
// index, directions, then every per-peak array ("amplitude" as "peak_amp") in `directory`, which is
// created with its parents. Files written before a failure remain.
ZvfResult<void> save_mrtrix_fixels(const ZvfDataset& dataset, const std::filesystem::path& directory,
                                   const MrtrixFixelOptions& options);

}  // namespace vistrel::zvf
