// Re-expression of SH coefficients under a linear map of directions (change of voxel axes or of
// basis convention).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "zvf/error.hpp"

namespace vistrel::zvf {

// K x K matrix X (row-major, K^2 doubles) such that target coefficients X c evaluated at u
// reproduce the source function with coefficients c evaluated at M u (least squares over a
// Fibonacci sphere of max(4K, 600) points). `m` is row-major 3 x 3.
ZvfResult<std::vector<double>> sh_reorient_matrix(unsigned lmax, std::string_view source, std::string_view target,
                                                  bool full_basis, const std::array<double, 9>& m);

// Replaces every row c (k coefficients, rows concatenated) by X c, in place.
void apply_sh_matrix_rows(std::span<const double> x, std::span<float> rows, std::size_t k);

}  // namespace vistrel::zvf
