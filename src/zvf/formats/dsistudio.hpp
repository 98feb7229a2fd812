// DSI Studio fibre files: ".fib.gz" (dense tables over the whole grid, float ODF and maps) and
// ".fz" (tables over the mask voxels only, ODF and maps quantised to bytes). The writer prepares
// a private copy of the dataset (odf8 sphere, hemisphere ODF from the SH coefficients, fixels by
// amplitude, Z0), lays it on DSI Studio's grid (left, posterior, superior; first index fastest)
// and writes MATLAB level-4 records in one gzip stream.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"
#include "zvf/formats/mat4.hpp"
#include "zvf/sphere/peak_finder.hpp"

namespace vistrel::zvf {

// Header extra that switches the record builder to DSI Studio's axes.
inline constexpr const char* kDsiVoxelPolicyKey = "_ZVF_DSISTUDIO_VOXEL_POLICY";
inline constexpr std::size_t kDsiOdfChunk = 20000;

// Writes `dataset` to `path`; `sparse` selects ".fz", otherwise ".fib.gz".
ZvfResult<void> save_dsistudio_from_zvf(const ZvfDataset& dataset, const std::filesystem::path& path, bool sparse);

// The working copy, ready for the record builder.
ZvfResult<ZvfDataset> prepare_dsistudio_dataset(const ZvfDataset& dataset, bool sparse);

// One row of 321 non-negative amplitudes (the odf8 hemisphere) per voxel from the SH array
// "coefficients" (Tournier basis); nothing without that array.
ZvfResult<std::optional<std::vector<float>>> sample_dense_odf_from_sh(const ZvfDataset& dataset);
// Peaks of hemisphere ODF rows on the process-wide odf8 finder.
PeakRows peaks_from_sampled_odf(std::span<const float> rows, std::size_t nrows);
// The new fixel order: within each voxel by decreasing amplitude (IEEE total order), stable.
std::vector<std::uint32_t> sort_fixels_by_amplitude(std::span<const std::uint32_t> offsets,
                                                    std::span<const float> amplitudes);
// 1 / (largest first-fixel amplitude) when that is above 0.
std::optional<float> compute_dsi_z0(const ZvfDataset& dataset);

// The voxel grid as DSI Studio stores it.
struct DsiGrid {
  std::array<int, 3> perm{0, 1, 2};  // output axis w comes from input axis perm[w]
  std::array<bool, 3> flip{false, false, false};
  std::array<std::uint64_t, 3> dims{};  // output dimensions
  Affine4 affine{};                     // output voxel -> RAS mm
  std::array<float, 3> voxel_size{};
  // Output index (first index fastest) of input voxel (i0, i1, i2).
  std::size_t output_index(std::uint64_t i0, std::uint64_t i1, std::uint64_t i2) const;
};
DsiGrid dsistudio_grid(const Header& header, bool reorient);
// The output index of every masked voxel, in mask (row-major) order.
std::vector<std::size_t> build_reoriented_dsistudio_c_to_f(const DsiGrid& grid, const ZvfDataset& dataset);

ZvfResult<std::vector<OwnedMatRecord>> build_dsistudio_records(const ZvfDataset& copy, bool sparse);

}  // namespace vistrel::zvf
