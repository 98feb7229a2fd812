/*
 * Writes NIfTI-1 and NIfTI-2 images from row-major dense buffers. The MRtrix writers check the
 * element count against dims and reverse the first two axes of the data while moving the affine,
 * so every voxel keeps its world position. They then transpose to NIfTI's first-index-fastest
 * order. Each header is built by storing values at fixed byte offsets, and header and data go to
 * write_file_pieces, gzipped for a ".gz" name. The NIfTI-1 header also encodes the rotation as a
 * quaternion derived from the affine through an SVD.
 */
#include "zvf/formats/nifti.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <Eigen/Dense>

#include "zvf/format.hpp"
#include "zvf/formats/gzip_file.hpp"

namespace vistrel::zvf {
namespace {

// put copies native values, so the header is little-endian only on such a host.
static_assert(std::endian::native == std::endian::little);

template <class T>
void put(std::vector<std::uint8_t>& h, std::size_t at, T v) {
  // memcpy stores at any offset without alignment or aliasing concerns.
  std::memcpy(h.data() + at, &v, sizeof v);
}

template <class T>
std::span<const std::uint8_t> as_bytes(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

ZvfError misfit(std::span<const std::size_t> dims, std::size_t count) {
  return ZvfError::invalid_argument(std::to_string(count) + " values do not fit the dimensions " + fmt_shape(dims));
}

template <class T>
ZvfResult<void> write_mrtrix_nifti2(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                    Affine4 affine, std::vector<T> data, std::int16_t datatype) {
  if (!dims_hold(dims, data.size())) return zvf_fail(misfit(dims, data.size()));
  flip_spatial_axes_in_place(dims, affine, std::span<T>(data));
  const std::vector<T> ordered = to_nifti_order(dims, std::span<const T>(data));
  // The flipped buffer is emptied once its reordered copy exists, since only the copy is written.
  data = {};
  return write_nifti2_bytes(path, dims, affine, datatype, as_bytes(ordered));
}

// The NIfTI-1 quaternion (b, c, d) of a rotation matrix.
std::array<double, 3> quaternion_bcd(const Eigen::Matrix3d& r) {
  // Here a holds trace + 1, which equals 4a² for a rotation. When that is large enough, a is its
  // root and the others divide by it. Otherwise the branch divides by the largest of b, c, d. For
  // the identity, a = 4 gives a = 1 and b = c = d = 0.
  double a = r(0, 0) + r(1, 1) + r(2, 2) + 1.0, b, c, d;
  if (a > 0.5) {
    a = 0.5 * std::sqrt(a);
    b = 0.25 * (r(2, 1) - r(1, 2)) / a;
    c = 0.25 * (r(0, 2) - r(2, 0)) / a;
    d = 0.25 * (r(1, 0) - r(0, 1)) / a;
  } else {
    const double xd = 1.0 + r(0, 0) - (r(1, 1) + r(2, 2));
    const double yd = 1.0 + r(1, 1) - (r(0, 0) + r(2, 2));
    const double zd = 1.0 + r(2, 2) - (r(0, 0) + r(1, 1));
    if (xd > 1.0) {
      b = 0.5 * std::sqrt(xd);
      c = 0.25 * (r(0, 1) + r(1, 0)) / b;
      d = 0.25 * (r(0, 2) + r(2, 0)) / b;
      a = 0.25 * (r(2, 1) - r(1, 2)) / b;
    } else if (yd > 1.0) {
      c = 0.5 * std::sqrt(yd);
      b = 0.25 * (r(0, 1) + r(1, 0)) / c;
      d = 0.25 * (r(1, 2) + r(2, 1)) / c;
      a = 0.25 * (r(0, 2) - r(2, 0)) / c;
    } else {
      d = 0.5 * std::sqrt(zd);
      b = 0.25 * (r(0, 2) + r(2, 0)) / d;
      c = 0.25 * (r(1, 2) + r(2, 1)) / d;
      a = 0.25 * (r(1, 0) - r(0, 1)) / d;
    }
    // NIfTI-1 stores only b, c and d and takes a as non-negative, so the sign is chosen to make a
    // ≥ 0.
    if (a < 0.0) {
      b = -b;
      c = -c;
      d = -d;
    }
  }
  return {b, c, d};
}

// 348 bytes of NIfTI-1 header for a float image whose voxels start at 352.
ZvfResult<std::vector<std::uint8_t>> nifti1_header(std::span<const std::size_t> dims, const Affine4& affine) {
  if (dims.size() > 7) return zvf_fail(ZvfError::invalid_argument("a NIfTI-1 image has at most 7 dimensions"));
  std::vector<std::uint8_t> h(348, 0);
  put<std::int32_t>(h, 0, 348);
  put<std::int16_t>(h, 40, static_cast<std::int16_t>(dims.size()));
  for (std::size_t k = 0; k < 7; ++k) {
    const std::size_t n = k < dims.size() ? dims[k] : 1;
    // dim entries are 16-bit, so sizes above 32767 are refused; unused axes get 1.
    if (n > 32767)
      return zvf_fail(ZvfError::invalid_argument("dimension " + std::to_string(n) + " exceeds the NIfTI-1 limit 32767"));
    put<std::int16_t>(h, 42 + 2 * k, static_cast<std::int16_t>(n));
  }
  put<std::int16_t>(h, 70, kNiftiFloat32);
  put<std::int16_t>(h, 72, 32);
  Eigen::Matrix3d m;
  for (int j = 0; j < 3; ++j) {
    const double norm = affine_column_norm(affine, j);
    put<float>(h, 80 + 4 * j, static_cast<float>(norm));
    // The epsilon floor avoids dividing by a zero-length column.
    const double div = norm < 2.220446049250313e-16 ? 2.220446049250313e-16 : norm;
    for (int i = 0; i < 3; ++i) m(i, j) = affine[i][j] / div;
  }
  float qfac = 1.0f;
  // A negative determinant is handled by negating the third column and storing qfac -1 in
  // pixdim[0], so the quaternion describes a matrix with positive determinant.
  if (!(m.determinant() > 0.0)) {
    m.col(2) = -m.col(2);
    qfac = -1.0f;
  }
  put<float>(h, 76, qfac);
  put<float>(h, 108, 352.0f);  // vox_offset
  put<float>(h, 112, 1.0f);    // scl_slope
  h[123] = 2;                  // xyzt_units: millimetres
  put<std::int16_t>(h, 252, 1);  // qform_code
  // U·Vᵀ is the orthogonal factor of m, stripping leftover scale and shear; a pure rotation comes
  // back unchanged.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const auto q = quaternion_bcd(svd.matrixU() * svd.matrixV().transpose());
  for (int k = 0; k < 3; ++k) {
    put<float>(h, 256 + 4 * k, static_cast<float>(q[k]));
    // quatern_b/c/d go at 256, qoffset at 268, and the three srow rows at 280, each holding a full
    // affine row.
    put<float>(h, 268 + 4 * k, static_cast<float>(affine[k][3]));
    for (int c = 0; c < 4; ++c) put<float>(h, 280 + 16 * k + 4 * c, static_cast<float>(affine[k][c]));
  }
  // "n+1" marks a single file with the header followed by the data.
  std::memcpy(h.data() + 344, "n+1\0", 4);
  return h;
}

}  // namespace

double affine_column_norm(const Affine4& affine, int j) {
  return std::sqrt(affine[0][j] * affine[0][j] + affine[1][j] * affine[1][j] + affine[2][j] * affine[2][j]);
}

bool dims_hold(std::span<const std::size_t> dims, std::size_t count) {
  std::size_t n = 1;
  for (std::size_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return false;
  return n == count;
}

template <class T>
void flip_spatial_axes_in_place(std::span<const std::size_t> dims, Affine4& affine, std::span<T> data) {
  const std::size_t n0 = dims.size() > 0 ? dims[0] : 1, n1 = dims.size() > 1 ? dims[1] : 1;
  // inner is the number of values per (i0, i1) pair. Example: dims (4, 3, 2, 5) with 120 values
  // give inner 10.
  const std::size_t inner = n0 == 0 || n1 == 0 ? 0 : data.size() / (n0 * n1);
  const auto move_affine = [&](int j, std::size_t n) {
    for (int r = 0; r < 3; ++r) {
      // The translation moves to the far end and the column is negated. New index i' = n-1-i then
      // maps to t + (n-1-i')c = t + ic, the old position.
      affine[r][3] += static_cast<double>(n - 1) * affine[r][j];
      affine[r][j] = -affine[r][j];
    }
  };
  if (n0 >= 2) {
    const std::size_t block = n1 * inner;
    for (std::size_t i = 0; i < n0 / 2; ++i)
      std::swap_ranges(data.begin() + i * block, data.begin() + (i + 1) * block, data.begin() + (n0 - 1 - i) * block);
    move_affine(0, n0);
  }
  if (n1 >= 2) {
    // Within each axis-0 slab, rows of `inner` values are swapped end for end to reverse axis 1.
    for (std::size_t i = 0; i < n0; ++i) {
      auto slab = data.begin() + i * n1 * inner;
      for (std::size_t j = 0; j < n1 / 2; ++j)
        std::swap_ranges(slab + j * inner, slab + (j + 1) * inner, slab + (n1 - 1 - j) * inner);
    }
    move_affine(1, n1);
  }
}

template <class T>
std::vector<T> to_nifti_order(std::span<const std::size_t> dims, std::span<const T> data) {
  // With no data or no dims there is nothing to reorder, so a plain copy is returned.
  if (data.empty() || dims.empty()) return std::vector<T>(data.begin(), data.end());
  std::vector<T> out(data.size());
  // The last axis is a run of contiguous values in the input; the other axes are walked first
  // index fastest, so every input run is read once and each of its values goes to one of `run`
  // output streams that are written sequentially.
  const std::size_t nd = dims.size(), last = nd - 1, run = dims[last], outer = data.size() / run;
  std::vector<std::size_t> in_stride(nd), index(nd, 0);
  in_stride[last] = 1;
  for (std::size_t k = last; k-- > 0;) in_stride[k] = in_stride[k + 1] * dims[k + 1];
  std::size_t at = 0;  // input offset of the current index
  for (std::size_t j = 0; j < outer; ++j) {
    for (std::size_t c = 0; c < run; ++c) out[j + outer * c] = data[at + c];
    for (std::size_t k = 0; k < last; ++k) {
      // The index advances like an odometer, first axis fastest. A carry rewinds `at` by the full
      // extent of the axis that wrapped.
      if (++index[k] < dims[k]) {
        at += in_stride[k];
        break;
      }
      at -= in_stride[k] * (dims[k] - 1);
      index[k] = 0;
    }
  }
  return out;
}

// Explicit instantiations make the float and uint32 versions of these templates available to other
// translation units.
template void flip_spatial_axes_in_place<float>(std::span<const std::size_t>, Affine4&, std::span<float>);
template void flip_spatial_axes_in_place<std::uint32_t>(std::span<const std::size_t>, Affine4&,
                                                        std::span<std::uint32_t>);
template std::vector<float> to_nifti_order<float>(std::span<const std::size_t>, std::span<const float>);
template std::vector<std::uint32_t> to_nifti_order<std::uint32_t>(std::span<const std::size_t>,
                                                                  std::span<const std::uint32_t>);

ZvfResult<void> write_nifti2_bytes(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                   const Affine4& affine, std::int16_t datatype, std::span<const std::uint8_t> data) {
  if (dims.size() > 7) return zvf_fail(ZvfError::invalid_argument("a NIfTI image has at most 7 dimensions"));
  // bitpix is fixed at 32, so data must be whole 4-byte elements matching the product of dims.
  if (!dims_hold(dims, data.size() / 4) || data.size() % 4 != 0) return zvf_fail(misfit(dims, data.size() / 4));
  std::vector<std::uint8_t> h(544, 0);  // the header and 4 zero bytes: no extensions
  // The 540 is the NIfTI-2 header size, followed by the magic at 4, datatype at 12, bitpix at 14
  // and dim from 16.
  put<std::int32_t>(h, 0, 540);
  std::memcpy(h.data() + 4, "n+2\0\r\n\x1a\n", 8);
  put<std::int16_t>(h, 12, datatype);
  put<std::int16_t>(h, 14, 32);
  put<std::int64_t>(h, 16, static_cast<std::int64_t>(dims.size()));
  // Unused dimensions are set to 1.
  for (std::size_t k = 0; k < 7; ++k)
    put<std::int64_t>(h, 24 + 8 * k, static_cast<std::int64_t>(k < dims.size() ? dims[k] : 1));
  for (int j = 0; j < 3; ++j) put<double>(h, 112 + 8 * j, affine_column_norm(affine, j));
  // pixdim[4..7] get 1.0, and pixdim[1..3] above hold the voxel sizes.
  for (int k = 4; k < 8; ++k) put<double>(h, 104 + 8 * k, 1.0);
  // vox_offset 544 is the 540-byte header plus the 4-byte extension flag, which stays zero.
  put<std::int64_t>(h, 168, 544);
  put<double>(h, 176, 1.0);
  // Only the sform is set; srow_x/y/z hold the affine rows as doubles from offset 400.
  put<std::int32_t>(h, 348, 1);  // sform_code
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) put<double>(h, 400 + 32 * r + 8 * c, affine[r][c]);
  put<std::int32_t>(h, 500, 2);  // millimetres
  return write_file_pieces(path, {h, data}, file_name_ends_with(path, ".gz"));
}

ZvfResult<void> write_mrtrix_nifti2_f32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                        Affine4 affine, std::vector<float> data) {
  return write_mrtrix_nifti2(path, dims, affine, std::move(data), kNiftiFloat32);
}

ZvfResult<void> write_mrtrix_nifti2_u32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                        Affine4 affine, std::vector<std::uint32_t> data) {
  return write_mrtrix_nifti2(path, dims, affine, std::move(data), kNiftiUint32);
}

ZvfResult<void> write_mrtrix_nifti1_f32(const std::filesystem::path& path, std::span<const std::size_t> dims,
                                        Affine4 affine, std::vector<float> data) {
  if (!dims_hold(dims, data.size()))
    return zvf_fail(ZvfError::format(misfit(dims, data.size()).message()).context("failed to shape NIfTI-1 data"));
  flip_spatial_axes_in_place(dims, affine, std::span<float>(data));
  const std::vector<float> ordered = to_nifti_order(dims, std::span<const float>(data));
  data = {};
  auto header = nifti1_header(dims, affine);
  ZvfResult<void> written;
  if (header) {
    // Growing from 348 to 352 adds the zero extension flag and makes the data start at the
    // vox_offset stored in the header.
    header->resize(352, 0);  // 4 zero bytes: no extensions
    written = write_file_pieces(path, {*header, as_bytes(ordered)}, file_name_ends_with(path, ".gz"));
  } else {
    written = zvf_fail(header.error());
  }
  // Header and write failures alike are reported as I/O text errors naming the path.
  if (!written)
    return zvf_fail(ZvfError::io_text(written.error().message()).context("failed to write NIfTI-1 '" + path.string() + "'"));
  return {};
}

}  // namespace vistrel::zvf
