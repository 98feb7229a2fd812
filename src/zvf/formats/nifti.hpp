// NIfTI output for MRtrix3: NIfTI-2 images of a fixel directory and the NIfTI-1 SH image. Voxel
// axes 0 and 1 are stored reversed (the affine compensates), and the voxels in NIfTI order (first
// index fastest); buffers handed in are row-major (last index fastest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zvf/error.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

inline constexpr std::int16_t kNiftiFloat32 = 16;
inline constexpr std::int16_t kNiftiUint32 = 768;

// The Euclidean norm of column j (0..2) of the affine's linear part: the voxel size along axis j.
double affine_column_norm(const Affine4& affine, int j);

// The element count of the dimensions, or nothing when it differs from `count` (or overflows).
bool dims_hold(std::span<const std::size_t> dims, std::size_t count);

// Reverses voxel axis 0 and then axis 1 of the row-major buffer, each only when its size is at
// least 2, and moves the affine so that every voxel keeps its world position (for a reversed axis
// j of size n: translation += (n - 1) * column j, then column j negated).
template <class T>
void flip_spatial_axes_in_place(std::span<const std::size_t> dims, Affine4& affine, std::span<T> data);

// The row-major buffer rearranged with the first index fastest.
template <class T>
std::vector<T> to_nifti_order(std::span<const std::size_t> dims, std::span<const T> data);

// Header (540 bytes), 4 zero bytes and the data (already in NIfTI order); one gzip stream (level 1)
// when the name ends with ".gz".
ZvfResult<void> write_nifti2_bytes(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                   const Affine4& affine, std::int16_t datatype, std::span<const std::uint8_t> data);
// Reversal, NIfTI order, then write_nifti2_bytes.
ZvfResult<void> write_mrtrix_nifti2_f32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                        Affine4 affine, std::vector<float> data);
ZvfResult<void> write_mrtrix_nifti2_u32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                        Affine4 affine, std::vector<std::uint32_t> data);
// The NIfTI-1 float image (qform from the nearest rotation, sform_code 0) with the same reversal
// and order.
ZvfResult<void> write_mrtrix_nifti1_f32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                        Affine4 affine, std::vector<float> data);

}  // namespace vistrel::zvf
