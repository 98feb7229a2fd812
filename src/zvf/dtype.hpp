// Element types of container arrays (all multi-byte values little-endian).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vistrel::zvf {

enum class DType { Float16, Float32, Float64, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64 };

inline constexpr DType kAllDTypes[] = {DType::Float16, DType::Float32, DType::Float64, DType::Int8,
                                       DType::Int16,   DType::Int32,   DType::Int64,   DType::Uint8,
                                       DType::Uint16,  DType::Uint32,  DType::Uint64};

// "float16", "float32", ... as used in file names and `stored_dtype`.
std::string_view dtype_name(DType t);
// Bytes per element.
std::size_t dtype_size(DType t);
std::optional<DType> dtype_from_name(std::string_view name);

}  // namespace vistrel::zvf
