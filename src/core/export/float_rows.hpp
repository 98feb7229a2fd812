// A table of rows of 32-bit floats kept as little-endian bytes, the form the container builder
// takes, so that a large table is never held twice. Rows move in and out by copying.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace vistrel {

static_assert(std::endian::native == std::endian::little);

class FloatRows {
 public:
  FloatRows() = default;
  FloatRows(std::size_t rows, std::size_t ncols) : ncols_(ncols), bytes_(rows * ncols * sizeof(float)) {}

  std::size_t rows() const { return ncols_ == 0 ? 0 : bytes_.size() / (ncols_ * sizeof(float)); }
  std::size_t ncols() const { return ncols_; }
  void get(std::size_t i, std::span<float> row) const {
    check(row.size());
    std::memcpy(row.data(), bytes_.data() + i * ncols_ * sizeof(float), ncols_ * sizeof(float));
  }
  void set(std::size_t i, std::span<const float> row) {
    check(row.size());
    std::memcpy(bytes_.data() + i * ncols_ * sizeof(float), row.data(), ncols_ * sizeof(float));
  }
  // Hands the bytes over (the table is empty afterwards).
  std::vector<std::uint8_t> take_bytes() && { return std::move(bytes_); }

 private:
  void check(std::size_t n) const {
    if (n != ncols_) throw std::logic_error("FloatRows: row length does not match the table");
  }
  std::size_t ncols_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vistrel
