#include "core/dti/volume.hpp"

#include "core/voxel_loop.hpp"

namespace vistrel {
namespace {

constexpr std::size_t kChunk = 16;  // voxels per task: enough work to amortise a task

}  // namespace

Result<DtiVolumeResult> fit_volume_restore_graddev(const DwiData& dwi, const DtiOptions& options, bool diagnostics) {
  const std::size_t n = dwi.table.size();
  if (n == 0) return fail(VistrelError::fit("the series has no volumes to fit"));
  const WlsDesign design(build_design_matrix(dwi.table.bvals, dwi.table.bvecs));

  const std::vector<std::size_t>& spatial = dwi.mask.shape();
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
  run_chunks(
      dwi.voxels.size(), kChunk, [n] { return RestoreWorkspace(n); },
      [&](RestoreWorkspace& ws, std::size_t first, std::size_t count) {
        for (std::size_t i = first; i < first + count; ++i) {
          const float* src = dwi.signal(i);
          for (std::size_t v = 0; v < n; ++v) ws.signal(static_cast<Eigen::Index>(v)) = src[v];
          const auto r = fit_voxel_restore(std::span<const double>(ws.signal.data(), n), design, options, ws);
          const std::size_t flat = dwi.flat(i);
          out.s0[flat] = static_cast<float>(r.s0);
          out.fa[flat] = static_cast<float>(r.fa);
          out.md[flat] = static_cast<float>(r.md);
          out.outlier_fraction[flat] = r.volumes == 0 ? 0.0f
                                                      : static_cast<float>(static_cast<double>(r.outliers) /
                                                                           static_cast<double>(r.volumes));
          const auto& t = r.tensor;
          const double six[6] = {t[0][0], t[0][1], t[0][2], t[1][1], t[1][2], t[2][2]};
          for (std::size_t c = 0; c < 6; ++c) out.tensor[flat * 6 + c] = static_cast<float>(six[c]);
          for (std::size_t c = 0; c < 3; ++c) out.principal_dir[flat * 3 + c] = static_cast<float>(r.principal_direction[c]);
          if (diagnostics) {
            (*out.iterations)[flat] = r.iterations;
            (*out.converged)[flat] = r.converged ? 1 : 0;
          }
        }
      });
  return out;
}

}  // namespace vistrel
