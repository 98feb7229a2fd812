/*
 * Fits the robust tensor model to every masked voxel of a DWI series and writes the fits into
 * float maps shaped like the mask. Voxels go to run_chunks in chunks of kChunk, each with a
 * ChunkScratch from the factory given there. A chunk fits its voxels with fit_voxels_restore, then
 * copies each result to the voxel's flat index in the maps.
 */
#include "core/dti/volume.hpp"

#include <algorithm>

#include "core/voxel_loop.hpp"

namespace vistrel {
namespace {

// Voxels per task, fitted several at a time in the lanes of the vector registers: enough that the
// lanes stay busy while the last voxels of a chunk finish.
constexpr std::size_t kChunk = 256;

// The per-task buffers: the lane fit's and the chunk's results.
struct ChunkScratch {
  RestoreWorkspace ws;
  // Sized kChunk once, so a chunk's count must not exceed kChunk for the writes of
  // fit_voxels_restore.
  std::vector<DtiVoxelResult> results;
};

}  // namespace

Result<DtiVolumeResult> fit_volume_restore_graddev(const DwiData& dwi, const DtiOptions& options, bool diagnostics) {
  const std::size_t n = dwi.table.size();
  if (n == 0) return fail(VistrelError::fit("the series has no volumes to fit"));
  const WlsDesign design(build_design_matrix(dwi.table.bvals, dwi.table.bvecs));

  const std::vector<std::size_t>& spatial = dwi.mask.shape();
  // The spatial shape with one trailing axis of length k: (X, Y, Z) and 6 give (X, Y, Z, 6).
  auto with = [&](std::size_t k) {
    auto s = spatial;
    s.push_back(k);
    return s;
  };
  DtiVolumeResult out{NdArray<float>(spatial), NdArray<float>(spatial), NdArray<float>(spatial),
                      NdArray<float>(spatial), NdArray<float>(with(6)), NdArray<float>(with(3)), std::nullopt,
                      std::nullopt};
  // The diagnostic maps are allocated only here; without diagnostics they stay empty optionals.
  if (diagnostics) {
    out.iterations.emplace(spatial);
    out.converged.emplace(spatial);
  }
  run_chunks(
      dwi.voxels.size(), kChunk, [n] { return ChunkScratch{RestoreWorkspace(n), std::vector<DtiVoxelResult>(kChunk)}; },
      [&](ChunkScratch& s, std::size_t first, std::size_t count) {
        // v counts from the chunk's start, so first is added to find the voxel; its n float
        // samples are widened to double.
        auto fetch = [&](std::size_t v, double* dst) {
          const float* src = dwi.signal(first + v);
          std::copy(src, src + n, dst);
        };
        fit_voxels_restore(count, fetch, design, options, s.ws, s.results.data());
        for (std::size_t q = 0; q < count; ++q) {
          const DtiVoxelResult& r = s.results[q];
          const std::size_t flat = dwi.flat(first + q);
          out.s0[flat] = static_cast<float>(r.s0);
          out.fa[flat] = static_cast<float>(r.fa);
          out.md[flat] = static_cast<float>(r.md);
          // Guards against zero volumes; 3 outliers among 60 volumes give 0.05.
          out.outlier_fraction[flat] = r.volumes == 0 ? 0.0f
                                                      : static_cast<float>(static_cast<double>(r.outliers) /
                                                                           static_cast<double>(r.volumes));
          const auto& t = r.tensor;
          // The six distinct entries of the symmetric tensor, in the map's order Dxx, Dxy, Dxz,
          // Dyy, Dyz, Dzz.
          const double six[6] = {t[0][0], t[0][1], t[0][2], t[1][1], t[1][2], t[2][2]};
          for (std::size_t c = 0; c < 6; ++c) out.tensor[flat * 6 + c] = static_cast<float>(six[c]);
          for (std::size_t c = 0; c < 3; ++c) out.principal_dir[flat * 3 + c] = static_cast<float>(r.principal_direction[c]);
          if (diagnostics) {
            (*out.iterations)[flat] = r.iterations;
            (*out.converged)[flat] = r.converged ? 1 : 0;
          }
        }
        dwi.rows_read(first, first + count);
      });
  return out;
}

}  // namespace vistrel
