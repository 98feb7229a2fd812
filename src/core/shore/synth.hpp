// Signal synthesis from a SHORE coefficient volume.
#pragma once

#include "core/array.hpp"
#include "core/qspace.hpp"
#include "core/shore/basis.hpp"

namespace vistrel {

// The predicted signal (X, Y, Z, N) for every measurement of `table`; voxels whose coefficients are all
// exactly zero stay zero. The last axis of `coefficients` must be the basis size.
NdArray<float> synthesize_volume(const ShoreBasis& basis, const NdView<float>& coefficients, const GradientTable& table);

}  // namespace vistrel
