/*
 * Name and size tables are indexed by the DType enumerator value, so both must list their entries
 * in the enum's declaration order. dtype_from_name scans them linearly and returns nullopt for an
 * unknown name.
 */
#include "zvf/dtype.hpp"

namespace vistrel::zvf {
namespace {
constexpr std::string_view kNames[] = {"float16", "float32", "float64", "int8",   "int16", "int32",
                                       "int64",   "uint8",   "uint16",  "uint32", "uint64"};
constexpr std::size_t kSizes[] = {2, 4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
}  // namespace

std::string_view dtype_name(DType t) { return kNames[static_cast<int>(t)]; }
std::size_t dtype_size(DType t) { return kSizes[static_cast<int>(t)]; }

std::optional<DType> dtype_from_name(std::string_view name) {
  for (DType t : kAllDTypes)
    if (dtype_name(t) == name) return t;
  return std::nullopt;
}

}  // namespace vistrel::zvf
