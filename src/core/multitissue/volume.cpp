#include "core/multitissue/volume.hpp"

#include <algorithm>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/voxel_loop.hpp"

namespace vistrel {
namespace {

// Voxels per parallel task: enough work to amortise a task, small enough to balance.
constexpr std::size_t kChunk = 16;

// Everything of a voxel's result but its WM coefficients (those go to one flat buffer).
struct VoxelSummary {
  double gm = 0.0, csf = 0.0, residual_l2 = 0.0, bic = 0.0;
  std::uint64_t iterations = 0, chosen_lmax = 0;
  bool converged = false;
};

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
  const auto& shape = dwi.data.shape();
  const std::size_t n = shape[3];
  if (n != dwi.table.size())
    return fail(VistrelError::dimension("ss3t: DWI has " + std::to_string(n) + " volumes but plan expects " +
                                        std::to_string(dwi.table.size())));

  const std::vector<Voxel> voxels = collect_masked_voxels(dwi.mask);
  const std::size_t nv = voxels.size(), nx = shape[0], ny = shape[1], nz = shape[2], w = plans.max_wm;
  const float* data = dwi.data.data();

  std::vector<float> wm(nv * w, 0.0f);
  std::vector<VoxelSummary> summary(nv);

  struct Scratch {
    std::vector<Ss3tVoxelWorkspace> ws;
    std::vector<double> signal;
    Ss3tVoxelResult fit, best;
  };
  tbb::enumerable_thread_specific<Scratch> scratch([&] {
    Scratch s;
    for (const Ss3tPlan& p : plans.plans) s.ws.push_back(workspace(p));
    s.signal.assign(n, 0.0);
    s.fit.wm.reserve(w);
    s.best.wm.reserve(w);
    return s;
  });
  const std::size_t n_chunks = (nv + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch& s = scratch.local();
    for (std::size_t i = r.begin() * kChunk; i < std::min(nv, r.end() * kChunk); ++i) {
      if (cancel_requested()) return;
      const Voxel& v = voxels[i];
      const float* src = data + ((v[0] * ny + v[1]) * nz + v[2]) * n;
      for (std::size_t m = 0; m < n; ++m) s.signal[m] = src[m];
      fit_voxel_path_bic_into(s.signal, plans, s.ws, s.fit, s.best);
      float* dst = wm.data() + i * w;
      for (std::size_t j = 0; j < w; ++j) dst[j] = static_cast<float>(s.best.wm[j]);
      summary[i] = {s.best.gm, s.best.csf, s.best.residual_l2, s.best.bic, s.best.iterations, s.best.chosen_lmax,
                    s.best.converged};
    }
  });
  throw_if_cancelled();

  Ss3tVolumeResult out{NdArray<float>({nx, ny, nz, w}), NdArray<float>({nx, ny, nz}), NdArray<float>({nx, ny, nz}),
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       lmax_clamp_warnings(plans, responses.wm.lmax), plans.max_lmax()};
  const bool several = plans.plans.size() >= 2;
  if (diagnostics) {
    out.iterations.emplace(std::vector<std::size_t>{nx, ny, nz});
    out.residual_l2.emplace(std::vector<std::size_t>{nx, ny, nz});
    out.converged.emplace(std::vector<std::size_t>{nx, ny, nz});
    if (several) {
      out.chosen_lmax.emplace(std::vector<std::size_t>{nx, ny, nz});
      out.bic.emplace(std::vector<std::size_t>{nx, ny, nz});
    }
  }
  for (std::size_t i = 0; i < nv; ++i) {
    const Voxel& v = voxels[i];
    const std::size_t flat = (v[0] * ny + v[1]) * nz + v[2];
    std::copy_n(wm.data() + i * w, w, out.wm.data() + flat * w);
    const VoxelSummary& s = summary[i];
    out.gm[flat] = static_cast<float>(s.gm);
    out.csf[flat] = static_cast<float>(s.csf);
    if (!diagnostics) continue;
    (*out.iterations)[flat] = saturate<std::uint32_t>(s.iterations);
    (*out.residual_l2)[flat] = static_cast<float>(s.residual_l2);
    (*out.converged)[flat] = s.converged ? 1 : 0;
    if (several) {
      (*out.chosen_lmax)[flat] = saturate<std::uint8_t>(s.chosen_lmax);
      (*out.bic)[flat] = static_cast<float>(s.bic);
    }
  }
  return out;
}

}  // namespace vistrel
