// Pairings of diffusion-weighted volumes in q-space: each volume's nearest neighbour and its most
// nearly orthogonal "contrast" volume.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/qspace.hpp"

namespace vistrel {

using VolumePair = std::pair<std::size_t, std::size_t>;

// Indices with b > b0_threshold (strictly), ascending.
std::vector<std::size_t> dwi_indices(const std::vector<double>& bvals, double b0_threshold);

// q_i = sqrt(max(b_i, 0)) g_i for the first min(#bvals, #bvecs) volumes, b-vectors as stored.
std::vector<std::array<double, 3>> q_vectors(const GradientTable& table);

// (volume, neighbour): the closest other diffusion-weighted volume under the sign-symmetric
// distance min(|q_i - q_j|, |q_i + q_j|); ties go to the earliest.
std::vector<VolumePair> find_qspace_neighbors(const GradientTable& table, double b0_threshold);

// (volume, contrast volume): the other diffusion-weighted volume closest to being orthogonal to
// it with the same length; (anti)parallel volumes are skipped; ties go to the earliest.
std::vector<VolumePair> find_qspace_contrast(const GradientTable& table, double b0_threshold);

}  // namespace vistrel
