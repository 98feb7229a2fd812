// The percentile rule of the whole library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vistrel {

// Index of the q-percentile in an ascending list of n > 0 values: min(r, n - 1) where r is q (n - 1)
// rounded to the nearest integer, halves away from zero.
inline std::size_t percentile_index(std::size_t n, double q) {
  const double r = std::round(q * static_cast<double>(n - 1));
  return std::min(static_cast<std::size_t>(r), n - 1);
}

}  // namespace vistrel
