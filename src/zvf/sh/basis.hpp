// Real spherical-harmonic bases: "tournier07" (MRtrix3) and "descoteaux07" (dipy, with legacy and
// full variants). Coefficients: degrees l = 0, 2, ..., L (every l for a full basis), orders
// m = -l..l; index l(l+1)/2 + m (even layout) or l^2 + l + m (full layout).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "zvf/error.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

// One row per direction, one column per coefficient; computed in doubles and rounded once.
using BasisMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct ShBasisKind {
  enum class Family { Tournier07, Descoteaux07 };
  Family family = Family::Tournier07;
  unsigned lmax = 0;
  bool full_basis = false;  // Descoteaux07 only
  bool legacy = false;      // Descoteaux07 only

  static ShBasisKind tournier07(unsigned lmax) { return {Family::Tournier07, lmax, false, false}; }
  static ShBasisKind descoteaux07(unsigned lmax, bool full_basis, bool legacy) {
    return {Family::Descoteaux07, lmax, full_basis, legacy};
  }
  std::size_t ncoeffs() const;
  // The basis matrix at the given directions.
  BasisMatrix matrix(std::span<const Vec3f> directions) const;
  // One row in doubles at a direction given in doubles (`out` has ncoeffs() entries).
  void row(const std::array<double, 3>& dir, std::span<double> out) const;
};

// Coefficient count of order L: (L+1)(L+2)/2, or (L+1)^2 for a full basis.
std::size_t sh_ncoeffs(unsigned lmax, bool full_basis);

// Lower-cases the name and maps it to ("tournier07" | "descoteaux07", legacy).
ZvfResult<std::pair<std::string, bool>> parse_dipy_basis(std::string_view name);
ZvfResult<ShBasisKind> basis_kind_from_dipy_name(std::string_view name, unsigned lmax, bool full_basis);

// L from a coefficient count (0 for 0).
ZvfResult<unsigned> lmax_for_ncoeffs(std::size_t k, bool full_basis);
// "coefficient count {k} is not a feasible {family} SH cardinality".
ZvfError sh_cardinality_error(std::size_t k, std::string_view family);
// The symmetric rule with the MRtrix wording.
ZvfResult<unsigned> tournier_lmax_for_ncoeffs(std::size_t k);

// Orthonormal associated Legendre values of order m including (-1)^m, entries l = m..lmax of a
// vector of lmax + 1 (others 0), in MRtrix's recurrence.
std::vector<double> plm_sph_array(unsigned lmax, unsigned m, double x);
// The same into `p` (at least lmax + 1 entries), allocating nothing.
void plm_sph_array_into(unsigned lmax, unsigned m, double x, std::span<double> p);
// Orthonormal associated Legendre table without (-1)^m: entry [l * (lmax + 1) + m], m <= l.
std::vector<double> normalized_alf(unsigned lmax, double x);
// The same into `a` (at least (lmax + 1)^2 entries), allocating nothing.
void normalized_alf_into(unsigned lmax, double x, std::span<double> a);

BasisMatrix sh2amp_cart(std::span<const Vec3f> directions, unsigned lmax);
BasisMatrix sh2amp_cart(std::span<const Vec3f> directions, unsigned lmax, bool full_basis, bool legacy);
// The basis matrix of the named kind (name as accepted by parse_dipy_basis).
ZvfResult<BasisMatrix> compute_b_matrix(std::span<const Vec3f> directions, unsigned lmax, std::string_view basis,
                                        bool full_basis);

}  // namespace vistrel::zvf
