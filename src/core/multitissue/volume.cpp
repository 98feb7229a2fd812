/*
 * Fits the single-shell three-tissue model at every mask voxel and writes WM coefficients and GM
 * and CSF amounts into grid maps, plus per-voxel diagnostic maps when asked. Plans are built once
 * and shared read-only. run_chunks hands blocks of 16 rows to tasks, each with its own Scratch of
 * per-plan workspaces.
 */
#include "core/multitissue/volume.hpp"

#include <algorithm>
#include <limits>

#include "core/voxel_loop.hpp"

namespace vistrel {
namespace {

// Voxels per parallel task: enough work to amortise a task, small enough to balance.
constexpr std::size_t kChunk = 16;

// Clamps to the target type's maximum instead of wrapping; e.g. a requested order of 300 stored as
// uint8 becomes 255.
template <class T>
T saturate(std::uint64_t v) {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

}  // namespace

Result<Ss3tVolumeResult> fit_volume_ss3t(const DwiData& dwi, const Ss3tResponses& responses,
                                         const Ss3tOptions& options, bool diagnostics) {
  auto built = Ss3tVolumePlan::build(dwi.table, responses, options);
  if (!built) return fail(built.error());
  const Ss3tVolumePlan& plans = *built;
  const std::size_t n = dwi.n_volumes();
  // Each voxel's signal must have exactly one value per gradient-table entry.
  if (n != dwi.table.size())
    return fail(VistrelError::dimension("ss3t: DWI has " + std::to_string(n) + " volumes but plan expects " +
                                        std::to_string(dwi.table.size())));

  const std::vector<std::size_t>& grid = dwi.mask.shape();
  const std::size_t w = plans.max_wm;
  // The WM map holds max_wm coefficients per voxel, stored contiguously at flat · w.
  Ss3tVolumeResult out{NdArray<float>({grid[0], grid[1], grid[2], w}), NdArray<float>(grid), NdArray<float>(grid),
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       lmax_clamp_warnings(plans, responses.wm.lmax), plans.max_lmax()};
  // The order-choice and BIC maps are made only when there is more than one plan to choose
  // between.
  const bool several = plans.plans.size() >= 2;
  if (diagnostics) {
    out.iterations.emplace(grid);
    out.residual_l2.emplace(grid);
    out.converged.emplace(grid);
    if (several) {
      out.chosen_lmax.emplace(grid);
      out.bic.emplace(grid);
    }
  }

  struct Scratch {
    std::vector<Ss3tVoxelWorkspace> ws;
    std::vector<double> signal;
    Ss3tVoxelResult fit, best;
  };
  run_chunks(
      dwi.voxels.size(), kChunk,
      [&] {
        // Built once per task, so no workspace or buffer is shared between threads.
        Scratch s;
        for (const Ss3tPlan& p : plans.plans) s.ws.push_back(workspace(p));
        s.signal.assign(n, 0.0);
        s.fit.wm.reserve(w);
        s.best.wm.reserve(w);
        return s;
      },
      [&](Scratch& s, std::size_t first, std::size_t count) {
        for (std::size_t i = first; i < first + count; ++i) {
          // Cancellation leaves the chunk at once, before rows_read is reached.
          if (cancel_requested()) return;
          const float* src = dwi.signal(i);
          // Widens the float signal into the double buffer that the fit reads.
          for (std::size_t m = 0; m < n; ++m) s.signal[m] = src[m];
          fit_voxel_path_bic_into(s.signal, plans, s.ws, s.fit, s.best);
          const Ss3tVoxelResult& r = s.best;
          const std::size_t flat = dwi.flat(i);
          float* dst = out.wm.data() + flat * w;
          for (std::size_t j = 0; j < w; ++j) dst[j] = static_cast<float>(r.wm[j]);
          out.gm[flat] = static_cast<float>(r.gm);
          out.csf[flat] = static_cast<float>(r.csf);
          if (!diagnostics) continue;
          (*out.iterations)[flat] = saturate<std::uint32_t>(r.iterations);
          (*out.residual_l2)[flat] = static_cast<float>(r.residual_l2);
          (*out.converged)[flat] = r.converged ? 1 : 0;
          if (several) {
            (*out.chosen_lmax)[flat] = saturate<std::uint8_t>(r.chosen_lmax);
            (*out.bic)[flat] = static_cast<float>(r.bic);
          }
        }
        dwi.rows_read(first, first + count);
      });
  return out;
}

}  // namespace vistrel
