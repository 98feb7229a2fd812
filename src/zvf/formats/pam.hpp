// dipy's peaks-and-metrics file (".pam5", HDF5): every array dense over the voxel grid, peaks in
// fixed slots per voxel, directions and SH coefficients in the frame of the voxel axes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"

namespace vistrel::zvf {

struct PamWriteOptions {
  // false: "shm_coeff" in dipy's "descoteaux07_legacy" basis; true: "descoteaux07".
  bool non_legacy_sh_basis = false;
};

// Creates or truncates `path`. On failure the file may be left partly written.
ZvfResult<void> save_pam5(const ZvfDataset& dataset, const std::filesystem::path& path, const PamWriteOptions& options);

// The vertices the file carries: the dataset's own, else the odf8 hemisphere for SPHERE_ID
// "dsistudio_odf8", else the built-in 362-vertex hemisphere.
std::vector<Vec3f> export_sphere_vertices(const ZvfDataset& dataset);
std::array<double, 16> flatten_affine(const Affine4& affine);
// 3 x 3 row-major: the affine's voxel axes as unit columns (a zero column stays zero).
using Matrix3f = std::array<float, 9>;
Matrix3f orientation_matrix(const Affine4& affine);
// R^T d normalised; the zero vector when its length is at most 2^-23.
Vec3f rotate_dir_ras_to_pam(const Vec3f& direction, const Matrix3f& r);
// The stored "pam_peak_index" values (one per peak) when they index the exported vertices.
std::optional<std::vector<std::int32_t>> reusable_peak_indices(const ZvfDataset& dataset,
                                                               const std::vector<Vec3f>& exported);

struct PamShRows {
  std::vector<float> rows;  // one row of k coefficients per masked voxel
  std::size_t k = 0;
};
// The SH array "coefficients" in dipy's basis and the voxel-axis frame, or nothing when the
// dataset has none or its basis or degree cannot be told.
ZvfResult<std::optional<PamShRows>> pam_sh_coefficients(const ZvfDataset& dataset, bool non_legacy_sh_basis);

}  // namespace vistrel::zvf
