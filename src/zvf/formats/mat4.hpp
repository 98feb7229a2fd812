// MATLAB level-4 matrix records (little-endian, numeric, full) and the gzip stream that carries
// them in DSI Studio's fibre files.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zvf/error.hpp"

namespace vistrel::zvf {

// The level-4 type code: 10 x the precision code of a little-endian full matrix.
enum class MatType : std::uint32_t { Float32 = 10, Int32 = 20, Int16 = 30, UInt8 = 50 };

template <class T>
constexpr MatType mat_type_of();
template <> constexpr MatType mat_type_of<float>() { return MatType::Float32; }
template <> constexpr MatType mat_type_of<std::int32_t>() { return MatType::Int32; }
template <> constexpr MatType mat_type_of<std::int16_t>() { return MatType::Int16; }
template <> constexpr MatType mat_type_of<std::uint8_t>() { return MatType::UInt8; }

struct OwnedMatRecord {
  std::string name;
  std::vector<std::uint8_t> data;  // rows * cols elements, little-endian, column-major as stored
  std::vector<OwnedMatRecord> children;  // written right after this record
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  MatType type = MatType::Float32;
};

// A record of element type T; values.size() != rows * cols is a programming error.
template <class T>
OwnedMatRecord typed_record(std::string name, std::span<const T> values, std::uint32_t rows, std::uint32_t cols) {
  if (values.size() != static_cast<std::size_t>(rows) * cols)
    throw std::logic_error("matrix record '" + name + "': element count does not match its shape");
  OwnedMatRecord r{std::move(name), std::vector<std::uint8_t>(values.size_bytes()), {}, rows, cols, mat_type_of<T>()};
  if (!values.empty()) std::memcpy(r.data.data(), values.data(), values.size_bytes());
  return r;
}

inline OwnedMatRecord float_record(std::string name, std::span<const float> values, std::uint32_t rows,
                                   std::uint32_t cols) {
  return typed_record<float>(std::move(name), values, rows, cols);
}

// One byte per value, linear between the smallest value (".inter" child) and the largest, with
// the step in the ".slope" child (at least 1e-12); NaN becomes 0.
OwnedMatRecord sloped_record(const std::string& name, std::span<const float> values, std::uint32_t rows,
                             std::uint32_t cols);

// Receives consecutive pieces of the byte stream; false stops the writing.
using ByteSink = std::function<bool(std::span<const std::uint8_t>)>;

// The record's header, name, data, then its children the same way. False when the sink refused.
bool write_owned_record(const OwnedMatRecord& record, const ByteSink& sink);

// Creates or truncates `path` (mode 0666 before the umask) and writes every record into one gzip
// stream (no file name, modification time 0, DEFLATE level 6). Io on any failure.
ZvfResult<void> write_mat4_gz(const std::filesystem::path& path, std::span<const OwnedMatRecord> records);

}  // namespace vistrel::zvf
