// Projection of SHORE coefficients onto the ODF in Tournier (MRtrix) spherical harmonics.
#pragma once

#include <cstdint>
#include <span>

#include <Eigen/Core>

#include "core/array.hpp"
#include "core/shore/basis.hpp"

namespace vistrel {

// The ODF factor o_{n,l} that maps coefficient (n, l, m) to the SH coefficient of degree l.
double shore_odf_factor(std::uint32_t n, std::uint32_t l, double zeta);

// T (n_sh x K), n_sh = (lmax + 1)(lmax + 2) / 2: SHORE coefficients -> Tournier SH of the ODF.
// Columns of coefficients with l > lmax are zero.
Eigen::MatrixXd shore_to_tournier_sh_matrix(const ShoreBasis& basis, std::uint32_t lmax);

using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// out[r] = sum over c of t(r, c) * coeffs[c], accumulated in 64-bit in column order, stored as float.
void project_row(const RowMajorMatrixXd& t, std::span<const double> coeffs, std::span<float> out);

// out[x, y, z, :] = T * coefficients[x, y, z, :] (accumulated in 64-bit, column order) where the mask is
// true, zero elsewhere. `mask` (optional) must cover the coefficient grid; it may be larger.
NdArray<float> project_volume(const Eigen::MatrixXd& t, const NdView<float>& coefficients, const NdView<bool>* mask);

}  // namespace vistrel
