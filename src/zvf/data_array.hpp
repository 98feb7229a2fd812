// A container array: flat little-endian bytes, a column count and an element type. The bytes are
// either owned or a read-only memory mapping of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zvf/dtype.hpp"
#include "zvf/error.hpp"

namespace vistrel::zvf {

// A read-only mapping of a whole file; unmapped when the last owner goes away.
class MmapBacking {
 public:
  static ZvfResult<std::shared_ptr<const MmapBacking>> open(const std::filesystem::path& path);
  ~MmapBacking();
  MmapBacking(const MmapBacking&) = delete;
  MmapBacking& operator=(const MmapBacking&) = delete;
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }

 private:
  MmapBacking(void* addr, std::size_t size) : addr_(addr), size_(size) {}
  void* addr_;
  std::size_t size_;
};

// Borrowed rows x ncols view of 32-bit floats.
struct TypedView2D {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t ncols = 0;
  // The ncols values of row i; i >= rows is a programming error (std::out_of_range).
  std::span<const float> row(std::size_t i) const;
};

class DataArray {
 public:
  DataArray() = default;
  DataArray(std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype);
  // Maps the file at `path` read-only (FileNotFound when it does not exist, Io otherwise).
  static ZvfResult<DataArray> map_file(const std::filesystem::path& path, std::size_t ncols, DType dtype);

  std::span<const std::uint8_t> bytes() const;
  std::size_t ncols() const { return ncols_; }
  DType dtype() const { return dtype_; }
  bool is_mapped() const { return mapped_ != nullptr; }
  // bytes / (ncols * element size); 0 when ncols is 0.
  std::size_t rows() const;
  // Every element as a 32-bit float (float16 widened exactly, float64 and integers rounded to
  // nearest); int64 and uint64 fail with UnsupportedDtype.
  ZvfResult<std::vector<float>> to_f32_vec() const;
  // The bytes as a rows x ncols float view; the array must be float32 with whole rows
  // (a programming error otherwise).
  TypedView2D view_f32() const;

 private:
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<const MmapBacking> mapped_;
  std::size_t ncols_ = 1;
  DType dtype_ = DType::Float32;
};

// The elements' bytes as stored in arrays (little-endian, in order).
template <class T>
std::vector<std::uint8_t> to_le_bytes(std::span<const T> values) {
  std::vector<std::uint8_t> out(values.size_bytes());
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Exact IEEE half -> single widening (subnormals, infinities and NaN kept).
float half_to_float(std::uint16_t h);

// A one-column DPF/DPV array as floats. `kind` is "DPF" or "DPV".
ZvfResult<std::vector<float>> read_scalar_array_as_f32(const DataArray& array, std::string_view kind,
                                                       std::string_view name);

}  // namespace vistrel::zvf
