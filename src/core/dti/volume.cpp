#include "core/dti/volume.hpp"

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/voxel_loop.hpp"

namespace vistrel {

Result<DtiVolumeResult> fit_volume_restore_graddev(const DwiData& dwi, const DtiOptions& options, bool diagnostics) {
  const std::size_t n = dwi.table.size();
  if (n == 0) return fail(VistrelError::fit("the series has no volumes to fit"));
  const WlsDesign design(build_design_matrix(dwi.table.bvals, dwi.table.bvecs));

  const auto& shape = dwi.data.shape();
  const std::size_t ny = shape[1], nz = shape[2];
  const float* data = dwi.data.data();
  const auto voxels = collect_masked_voxels(dwi.mask);
  const std::vector<std::size_t> spatial(shape.begin(), shape.begin() + 3);
  auto with = [&](std::size_t k) {
    auto s = spatial;
    s.push_back(k);
    return s;
  };
  DtiVolumeResult out{NdArray<float>(spatial), NdArray<float>(spatial), NdArray<float>(spatial),
                      NdArray<float>(spatial), NdArray<float>(with(6)), NdArray<float>(with(3)), std::nullopt,
                      std::nullopt};
  if (diagnostics) {
    out.iterations.emplace(spatial);
    out.converged.emplace(spatial);
  }
  // Each voxel's maps entries; every voxel has its own, so the tasks may write them in any order.
  auto store = [&](const Voxel& v, const DtiVoxelResult& r) {
    const std::size_t flat = (v[0] * ny + v[1]) * nz + v[2];
    out.s0[flat] = static_cast<float>(r.s0);
    out.fa[flat] = static_cast<float>(r.fa);
    out.md[flat] = static_cast<float>(r.md);
    out.outlier_fraction[flat] =
        r.volumes == 0 ? 0.0f : static_cast<float>(static_cast<double>(r.outliers) / static_cast<double>(r.volumes));
    const auto& t = r.tensor;
    const double six[6] = {t[0][0], t[0][1], t[0][2], t[1][1], t[1][2], t[2][2]};
    for (std::size_t c = 0; c < 6; ++c) out.tensor[flat * 6 + c] = static_cast<float>(six[c]);
    for (std::size_t c = 0; c < 3; ++c) out.principal_dir[flat * 3 + c] = static_cast<float>(r.principal_direction[c]);
    if (diagnostics) {
      (*out.iterations)[flat] = r.iterations;
      (*out.converged)[flat] = r.converged ? 1 : 0;
    }
  };

  // Chunks of voxels, each fitted several at a time in the lanes of the vector registers.
  constexpr std::size_t kChunk = 512;
  struct Scratch {
    RestoreWorkspace ws;
    std::vector<DtiVoxelResult> results;
  };
  tbb::enumerable_thread_specific<Scratch> scratch([n] { return Scratch{RestoreWorkspace(n), {}}; });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size(), kChunk),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      Scratch& s = scratch.local();
                      s.results.resize(r.size());
                      auto fetch = [&](std::size_t v, double* dst) {
                        const Voxel& at = voxels[r.begin() + v];
                        const float* src = data + ((at[0] * ny + at[1]) * nz + at[2]) * n;
                        std::copy(src, src + n, dst);
                      };
                      fit_voxels_restore(r.size(), fetch, design, options, s.ws, s.results.data());
                      for (std::size_t q = 0; q < r.size(); ++q) store(voxels[r.begin() + q], s.results[q]);
                    });
  throw_if_cancelled();
  return out;
}

}  // namespace vistrel
