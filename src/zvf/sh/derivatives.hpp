// Value, gradient and Hessian of an SH function on the sphere (for peak refinement).
#pragma once

#include <array>
#include <span>

#include "zvf/sh/basis.hpp"

namespace vistrel::zvf {

// {f, df/dtheta, df/dphi, d2f/dtheta2, d2f/dtheta dphi, d2f/dphi2} at polar angle theta and azimuth
// phi. Tournier: analytic, phi-derivatives per unit arc length (divided by sin theta, sin^2 theta
// for the second), with the pole limit below sin theta = 1e-4. Descoteaux: central differences with
// step 1e-4 rad, nothing divided by sin theta. Missing trailing coefficients count as 0.
std::array<double, 6> derivatives(const ShBasisKind& kind, std::span<const float> coeffs, double theta, double phi);

}  // namespace vistrel::zvf
