#include "core/qc/outlier_slices.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/qc/slice_smoothing.hpp"
#include "core/qc/voxel_list.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

// Volumes copied per pass over the series: one cache line of float32 values per voxel record.
constexpr std::size_t kGroupVolumes = 16;

// The slice geometry: volumes are copied slice-major, (S, n1, n2) with the two in-plane axes in
// increasing order, so every slice is one contiguous plane.
struct Geometry {
  std::size_t axis, a1, a2;
  std::array<std::size_t, 3> shape;
  std::size_t slices, n1, n2, plane, volume;

  Geometry(const NdView<float>& data, std::size_t ax) : axis(ax), shape(spatial_shape(data)) {
    a1 = ax == 0 ? 1 : 0;
    a2 = ax == 2 ? 1 : 2;
    slices = shape[axis];
    n1 = shape[a1];
    n2 = shape[a2];
    plane = n1 * n2;
    volume = slices * plane;
  }
};

float load(const char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Copies volumes [v0, v0 + count) into `out` (count consecutive slice-major volumes), only the
// slices marked in `needed`. Walks the series in its own order so each voxel record is read once.
void copy_volumes(const NdView<float>& data, const Geometry& g, const std::vector<char>& needed, std::size_t v0,
                  std::size_t count, float* out) {
  const auto s0 = data.strides[0], s1 = data.strides[1], s2 = data.strides[2], s3 = data.strides[3];
  const char* first = data.base + static_cast<std::ptrdiff_t>(v0) * s3;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, g.shape[0]), [&](const tbb::blocked_range<std::size_t>& r) {
    std::size_t c[3];
    for (c[0] = r.begin(); c[0] != r.end(); ++c[0])
      for (c[1] = 0; c[1] < g.shape[1]; ++c[1])
        for (c[2] = 0; c[2] < g.shape[2]; ++c[2]) {
          const std::size_t s = c[g.axis];
          if (!needed[s]) continue;
          const std::size_t dst = s * g.plane + c[g.a1] * g.n2 + c[g.a2];
          const char* src = first + static_cast<std::ptrdiff_t>(c[0]) * s0 + static_cast<std::ptrdiff_t>(c[1]) * s1 +
                            static_cast<std::ptrdiff_t>(c[2]) * s2;
          for (std::size_t v = 0; v < count; ++v)
            out[v * g.volume + dst] = load(src + static_cast<std::ptrdiff_t>(v) * s3);
        }
  });
}

}  // namespace

Result<void> check_outlier_options(const NdView<float>& data, const NdView<bool>* mask,
                                   const OutlierSliceOptions& o) {
  const std::vector<std::size_t> spatial(data.shape.begin(), data.shape.begin() + 3);
  if (mask && mask->shape != spatial)
    return fail(VistrelError::dimension("mask shape " + zvf::fmt_shape(mask->shape) +
                                        " does not match data spatial shape " + zvf::fmt_shape(spatial)));
  if (o.axis > 2) return fail(VistrelError::other("slice axis must be 0, 1 or 2, got " + std::to_string(o.axis)));
  if (!(o.smoothing_sigma >= 0.0))
    return fail(VistrelError::other("smoothing sigma must be \u2265 0, got " + zvf::fmt_float(o.smoothing_sigma)));
  if (o.smoothing_sigma > kMaxSmoothingSigma)
    return fail(VistrelError::other("smoothing sigma must be at most " + zvf::fmt_float(kMaxSmoothingSigma) +
                                    ", got " + zvf::fmt_float(o.smoothing_sigma)));
  return {};
}

Result<OutlierSlices> outlier_slices(const NdView<float>& data, const NdView<bool>* mask,
                                     const OutlierSliceOptions& options) {
  if (auto ok = check_outlier_options(data, mask, options); !ok) return fail(ok.error());
  const Geometry g(data, static_cast<std::size_t>(options.axis));
  const std::size_t n_volumes = data.shape[3];

  // Slice buckets: the in-plane positions of the analysed voxels of each slice, in list order.
  std::vector<std::vector<std::size_t>> buckets(g.slices);
  for (const Voxel& p : voxel_list(g.shape, mask)) {
    const std::size_t c[3] = {p[0], p[1], p[2]};
    buckets[c[g.axis]].push_back(c[g.a1] * g.n2 + c[g.a2]);
  }
  std::vector<std::size_t> scored;
  std::vector<char> needed(g.slices, 0);
  for (std::size_t s = 1; s + 1 < g.slices; ++s)
    if (buckets[s].size() >= options.min_voxels) {
      scored.push_back(s);
      needed[s - 1] = needed[s] = needed[s + 1] = 1;
    }

  OutlierSlices out{{}, NdArray<bool>({n_volumes, g.slices}),
                    NdArray<double>({n_volumes, g.slices}, std::numeric_limits<double>::quiet_NaN()), options};
  if (!scored.empty() && n_volumes > 0) {
    const std::vector<double> kernel = gaussian_kernel(options.smoothing_sigma);
    const std::size_t group =
        std::min(n_volumes, std::max(kGroupVolumes, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())));
    std::unique_ptr<float[]> volumes(new float[group * g.volume]);
    tbb::enumerable_thread_specific<PlaneSmoother> smoothers([&] { return PlaneSmoother(kernel, g.n1, g.n2); });

    for (std::size_t v0 = 0; v0 < n_volumes; v0 += group) {
      const std::size_t count = std::min(group, n_volumes - v0);
      copy_volumes(data, g, needed, v0, count, volumes.get());
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t v) {
        float* vol = volumes.get() + v * g.volume;
        PlaneSmoother& smoother = smoothers.local();
        for (std::size_t s = 0; s < g.slices; ++s)
          if (needed[s]) smoother.smooth(vol + s * g.plane);
        double* ratio = &out.ratio.at(v0 + v, 0);
        for (std::size_t s : scored) {
          const float* lo = vol + (s - 1) * g.plane;
          const float* mid = vol + s * g.plane;
          const float* hi = vol + (s + 1) * g.plane;
          double dev = 0.0, spread = 0.0;
          for (std::size_t q : buckets[s]) {
            const double a = lo[q], b = hi[q];
            dev += std::abs(static_cast<double>(mid[q]) - (a + b) * 0.5);
            spread += std::abs(b - a) * 0.5;
          }
          ratio[s] = spread > 0.0 ? dev / spread : std::numeric_limits<double>::quiet_NaN();
        }
      });
    }
  }

  for (std::size_t v = 0; v < n_volumes; ++v)
    for (std::size_t s = 0; s < g.slices; ++s)
      if (out.ratio.at(v, s) > options.threshold) {
        out.flags.at(v, s) = true;
        out.flagged.push_back({v, s});
      }
  return out;
}

}  // namespace vistrel
