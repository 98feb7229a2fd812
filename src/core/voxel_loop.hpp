// The parallel per-voxel loop every volume operation is built on.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/array.hpp"
#include "core/cancel.hpp"

namespace vistrel {

using Voxel = std::array<std::uint32_t, 3>;

// The (i, j, k) of every true mask voxel in C order (i slowest, k fastest).
std::vector<Voxel> collect_masked_voxels(const NdArray<bool>& mask);

// The C-order position of voxel v in a grid whose first three axes are those of `shape`.
inline std::size_t flat_index(const Voxel& v, const std::vector<std::size_t>& shape) {
  return (std::size_t{v[0]} * shape[1] + v[1]) * shape[2] + v[2];
}

// The loop of every volume operation: runs the voxels [0, n) of a list in fixed chunks of `chunk`
// voxels on the current pool. `init()` makes one scratch value per worker; `fit(scratch, first,
// count)` gathers the inputs of voxels [first, first + count), fits them and scatters their results
// to their own slots, touching nothing else but its scratch and read-only shared inputs. The chunks
// are the same for any thread count and schedule, so results are too (a chunk may fit its voxels
// together). When the job is cancelled the workers stop before their next chunk and the loop throws
// Cancelled.
template <class Init, class Fit>
void run_chunks(std::size_t n, std::size_t chunk, Init&& init, Fit&& fit) {
  using Scratch = std::invoke_result_t<Init&>;
  if (n == 0) return;
  tbb::enumerable_thread_specific<Scratch> scratch([&] { return init(); });
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch& s = scratch.local();
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      if (cancel_requested()) return;
      const std::size_t first = c * chunk;
      fit(s, first, std::min(chunk, n - first));
    }
  });
  throw_if_cancelled();
}

// Fits every voxel on the current pool, one at a time: `fit(scratch, n, i, j, k)` computes voxel n
// of the list; the results come back in list order with their voxels.
template <class Init, class Fit>
auto run_init_indexed(const std::vector<Voxel>& voxels, Init&& init, Fit&& fit) {
  using Scratch = std::invoke_result_t<Init&>;
  using R = std::invoke_result_t<Fit&, Scratch&, std::size_t, std::size_t, std::size_t, std::size_t>;
  std::vector<std::pair<Voxel, R>> out(voxels.size());
  run_chunks(voxels.size(), 1, init, [&](Scratch& s, std::size_t n, std::size_t) {
    const Voxel& v = voxels[n];
    out[n] = {v, fit(s, n, std::size_t{v[0]}, std::size_t{v[1]}, std::size_t{v[2]})};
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
