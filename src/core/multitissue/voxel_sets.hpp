// Mask and map operations of the Dhollander voxel selection. Masks are 3-D bool arrays, maps 3-D
// float64 arrays of the same shape; voxels are visited in C order.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"

namespace vistrel::voxel_sets {

using Mask = NdArray<bool>;
using Map = NdArray<double>;

std::size_t count(const Mask& m);
Mask difference(const Mask& a, const Mask& b);  // a and not b
Mask union_of(const Mask& a, const Mask& b);    // a or b
// The finite values of the map at true voxels (and, for the second, only the non-zero ones).
std::vector<double> masked_values(const Map& map, const Mask& mask);
std::vector<double> nonzero_masked_values(const Map& map, const Mask& mask);
// Middle element (odd count) or mean of the two middle elements (even count); NaN when empty.
double median(std::vector<double> v);
double masked_median(const Map& map, const Mask& mask);
// Unscaled median absolute deviation from `centre` over the masked voxels with a finite deviation.
double masked_median_of(const Map& map, const Mask& mask, double centre);
// Smallest masked finite value; +infinity when there is none.
double masked_min(const Map& map, const Mask& mask);
// mask and value > t.
Mask select_where(const Mask& mask, const Map& map, double t);
// c - value inside the mask, 0 outside.
Map distance_below(const Mask& mask, const Map& map, double c);
// |value - c| + 1 inside the mask, 0 outside.
Map distance_plus_one(const Mask& mask, const Map& map, double c);

// `passes` erosions with the six face neighbours; the outer faces of the grid erode, and a grid
// with a dimension below 3 erodes completely.
Mask erode(Mask mask, std::size_t passes);

// round-half-to-even(pct * n / 100) (negative or NaN -> 0); zero fails.
Result<std::size_t> pct_count(std::size_t n, std::string_view label, double pct);
// Every mask voxel whose value is >= the k-th largest (select_top) or <= the k-th smallest
// (select_bottom) of the non-zero finite candidates; ties are all kept.
Result<Mask> select_top(const Map& map, const Mask& mask, std::size_t k);
Result<Mask> select_bottom(const Map& map, const Mask& mask, std::size_t k);
// The threshold maximising the correlation between the values (minus offset) and their
// binarisation, by golden-section search; the voxels at or above it (below = false) or under it
// (below = true).
Result<Mask> threshold_optimal(const Map& map, const Mask& mask, bool below, double offset);

}  // namespace vistrel::voxel_sets
