/*
 * Maps files read-only or holds owned bytes behind DataArray, and converts stored elements to
 * 32-bit floats. MmapBacking is shared through a shared_ptr, so every copy of a mapped DataArray
 * keeps the mapping alive. bytes() prefers the mapping over the owned vector, and rows(),
 * to_f32_vec and view_f32 all read through it. read_scalar_array_as_f32 adds a one-column check
 * and names the array in dtype errors.
 */
#include "zvf/data_array.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vistrel::zvf {

ZvfResult<std::shared_ptr<const MmapBacking>> MmapBacking::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing into child processes started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the only open failure reported as FileNotFound; every other errno becomes
    // Io.
    if (errno == ENOENT) return zvf_fail(ZvfError::file_not_found(path.string()));
    return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return zvf_fail(ZvfError::io(std::error_code(e, std::generic_category())));
  }
  // An empty file is not mapped: addr stays null and bytes() gives an empty span.
  const auto size = static_cast<std::size_t>(st.st_size);
  void* addr = nullptr;
  if (size > 0) {
    addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return zvf_fail(ZvfError::io(std::error_code(e, std::generic_category())));
    }
  }
  ::close(fd);
  return std::shared_ptr<const MmapBacking>(new MmapBacking(addr, size));
}

MmapBacking::~MmapBacking() {
  if (addr_ && size_) ::munmap(addr_, size_);
}

std::span<const float> TypedView2D::row(std::size_t i) const {
  if (i >= rows) throw std::out_of_range("row index past the end of the array");
  return {data + i * ncols, ncols};
}

DataArray::DataArray(std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype)
    : owned_(std::move(bytes)), ncols_(ncols), dtype_(dtype) {}

ZvfResult<DataArray> DataArray::map_file(const std::filesystem::path& path, std::size_t ncols, DType dtype) {
  auto m = MmapBacking::open(path);
  if (!m) return zvf_fail(m.error());
  DataArray a;
  a.mapped_ = std::move(*m);
  a.ncols_ = ncols;
  a.dtype_ = dtype;
  return a;
}

std::span<const std::uint8_t> DataArray::bytes() const {
  if (mapped_) return mapped_->bytes();
  return owned_;
}

std::size_t DataArray::rows() const {
  const std::size_t row_bytes = ncols_ * dtype_size(dtype_);
  // Integer division drops a trailing partial row: 10 bytes of float32 with ncols 2 give 1 row.
  return row_bytes == 0 ? 0 : bytes().size() / row_bytes;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity or NaN (payload kept)
  } else if (exp != 0) {
    // Rebiases the exponent from 15 to 127 (a difference of 112) and widens the 10-bit mantissa to
    // 23 bits; 0x3C00 has exp 15 and becomes 1.0.
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal half: normalise into a single-precision normal number.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    // Example: mant 1 is shifted 10 times until bit 10 is set, so e = 9, and the exponent field
    // 103 gives 2^-24, the smallest half subnormal.
    bits = sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {
template <class T>
void convert(std::span<const std::uint8_t> b, std::vector<float>& out) {
  const std::size_t n = b.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    // memcpy reads each element without needing the byte buffer to be aligned; trailing bytes too
    // few to form one element are ignored.
    std::memcpy(&v, b.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<float>(v);
  }
}
}  // namespace

ZvfResult<std::vector<float>> DataArray::to_f32_vec() const {
  std::vector<float> out;
  const auto b = bytes();
  switch (dtype_) {
    case DType::Float16: {
      const std::size_t n = b.size() / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, b.data() + 2 * i, 2);
        out[i] = half_to_float(h);
      }
      break;
    }
    case DType::Float32: convert<float>(b, out); break;
    case DType::Float64: convert<double>(b, out); break;
    case DType::Int8: convert<std::int8_t>(b, out); break;
    case DType::Int16: convert<std::int16_t>(b, out); break;
    case DType::Int32: convert<std::int32_t>(b, out); break;
    case DType::Uint8: convert<std::uint8_t>(b, out); break;
    case DType::Uint16: convert<std::uint16_t>(b, out); break;
    case DType::Uint32: convert<std::uint32_t>(b, out); break;
    case DType::Int64:
    case DType::Uint64:
      return zvf_fail(ZvfError::unsupported_dtype("cannot convert array with dtype " +
                                                  std::string(dtype_name(dtype_)) + " to float32"));
  }
  return out;
}

TypedView2D DataArray::view_f32() const {
  const auto b = bytes();
  if (dtype_ != DType::Float32) throw std::logic_error("float view of a non-float32 array");
  const std::size_t row_bytes = ncols_ * 4;
  // With ncols 0 only an empty buffer passes; otherwise the byte length must hold whole rows of
  // ncols floats.
  if (row_bytes == 0 ? !b.empty() : b.size() % row_bytes != 0)
    throw std::logic_error("data length " + std::to_string(b.size() / 4) + " is not divisible by ncols " +
                           std::to_string(ncols_));
  return TypedView2D{reinterpret_cast<const float*>(b.data()), rows(), ncols_};
}

ZvfResult<std::vector<float>> read_scalar_array_as_f32(const DataArray& array, std::string_view kind,
                                                       std::string_view name) {
  if (array.ncols() != 1)
    return zvf_fail(ZvfError::invalid_argument(std::string(kind) + " '" + std::string(name) + "' has " +
                                               std::to_string(array.ncols()) + " columns; expected a scalar field"));
  auto v = array.to_f32_vec();
  // Only the dtype failure is reworded to name the array; any other result is returned unchanged.
  if (!v && v.error().kind() == ZvfError::Kind::UnsupportedDtype)
    return zvf_fail(ZvfError::unsupported_dtype(std::string(kind) + " '" + std::string(name) +
                                                "' uses unsupported scalar dtype " +
                                                std::string(dtype_name(array.dtype()))));
  return v;
}

}  // namespace vistrel::zvf
