// The parallel per-voxel loop every volume operation is built on.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/array.hpp"

namespace vistrel {

using Voxel = std::array<std::uint32_t, 3>;

// The (i, j, k) of every true mask voxel in C order (i slowest, k fastest).
std::vector<Voxel> collect_masked_voxels(const NdArray<bool>& mask);

// Fits every voxel on the current pool. `init()` makes one scratch value per worker; `fit(scratch,
// n, i, j, k)` computes voxel n of the list and may touch only its scratch and read-only shared
// inputs. Results land at their voxel's position, so they do not depend on the thread count or the
// schedule.
template <class Init, class Fit>
auto run_init_indexed(const std::vector<Voxel>& voxels, Init&& init, Fit&& fit) {
  using Scratch = std::invoke_result_t<Init&>;
  using R = std::invoke_result_t<Fit&, Scratch&, std::size_t, std::size_t, std::size_t, std::size_t>;
  std::vector<std::pair<Voxel, R>> out(voxels.size());
  if (voxels.empty()) return out;
  tbb::enumerable_thread_specific<Scratch> scratch([&] { return init(); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch& s = scratch.local();
    for (std::size_t n = r.begin(); n != r.end(); ++n) {
      const Voxel& v = voxels[n];
      out[n] = {v, fit(s, n, std::size_t{v[0]}, std::size_t{v[1]}, std::size_t{v[2]})};
    }
  });
  return out;
}

// As run_init_indexed for a `fit(scratch, i, j, k)` that needs only the voxel's coordinates.
template <class Init, class Fit>
auto run_init(const std::vector<Voxel>& voxels, Init&& init, Fit&& fit) {
  using Scratch = std::invoke_result_t<Init&>;
  return run_init_indexed(voxels, init, [&fit](Scratch& s, std::size_t, std::size_t i, std::size_t j, std::size_t k) {
    return fit(s, i, j, k);
  });
}

}  // namespace vistrel
