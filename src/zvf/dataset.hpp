// A finished, validated container dataset: what every writer consumes. Built by ZvfBuilder::finalize.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zvf/data_array.hpp"
#include "zvf/dtype.hpp"
#include "zvf/error.hpp"
#include "zvf/header.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

using ArrayTable = std::map<std::string, DataArray>;

// One per-peak array as listed by iter_dpf.
struct DpfEntry {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
  std::size_t ncols;
  std::size_t rows;  // bytes / (ncols * element size), 0 when that product is 0
  DType dtype;
};

struct ZvfDataset {
  Header header;
  std::vector<std::uint8_t> mask_bytes;                          // X*Y*Z bytes, row-major
  std::vector<std::uint8_t> offsets_bytes;                       // uint32 LE, NB_VOXELS + 1 entries
  std::vector<std::uint8_t> directions_bytes;                    // float32 LE, 3 per peak
  std::optional<std::vector<std::uint8_t>> sphere_vertex_bytes;  // float32 LE, 3 per vertex
  std::optional<std::vector<std::uint8_t>> sphere_face_bytes;    // uint32 LE, 3 per face
  ArrayTable odf_arrays, sh_arrays, dpv_arrays, dpf_arrays, group_arrays;
  std::map<std::string, ArrayTable> dpg_arrays;  // group -> name -> array

  // The SH array "coefficients" / the ODF array "amplitudes" as rows x columns floats.
  ZvfResult<TypedView2D> sh() const;
  ZvfResult<TypedView2D> odf() const;
  std::vector<Vec3f> directions() const;
  // offsets[i + 1] - offsets[i] for masked voxel i < NB_VOXELS.
  std::uint32_t peaks_per_voxel(std::size_t i) const;
  std::uint32_t offset(std::size_t i) const;
  ZvfResult<std::vector<float>> scalar_dpf_f32(std::string_view name) const;
  ZvfResult<std::vector<float>> scalar_dpv_f32(std::string_view name) const;
  std::vector<std::string> dpf_names() const;
  std::vector<DpfEntry> iter_dpf() const;
};

}  // namespace vistrel::zvf
