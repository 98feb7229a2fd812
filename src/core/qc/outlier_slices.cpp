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
#include "core/simd.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

// Volumes copied per pass over the series: one cache line of float32 values per voxel record, as
// long as the copies stay within kGroupBytes; never fewer than one volume per worker. The copies are
// the only memory the detection holds beyond a worker's smoothing buffers.
constexpr std::size_t kLineVolumes = 16;
constexpr std::size_t kGroupBytes = std::size_t{64} << 20;
// Gap between consecutive volume copies (floats), so their equal offsets do not share cache sets.
constexpr std::size_t kVolumeGap = 16;

// Per-slice deviation and spread sums of one volume.
struct ScoreSums {
  std::vector<double> dev, spread;
};

// A run of analysed voxels at consecutive flat indices, starting in slice `slice`.
struct Run {
  std::size_t flat, slice, len;
};

// Adds a run's deviations |I(p) - (I(p-e) + I(p+e)) / 2| and spreads |I(p+e) - I(p-e)| / 2 to the
// sums of their slices, voxel by voxel in order.
void score_run(const float* vol, const Run& run, std::size_t step, bool slice_per_voxel, ScoreSums& sums) {
  const float* mid = vol + run.flat;
  const float* lo = mid - step;
  const float* hi = mid + step;
  if (slice_per_voxel) {
    // Every voxel has its own slice: independent sums, one per element.
    double* dev = sums.dev.data() + run.slice;
    double* spread = sums.spread.data() + run.slice;
    for (std::size_t t = 0; t < run.len; ++t) {
      const double a = lo[t], b = hi[t];
      dev[t] += std::abs(static_cast<double>(mid[t]) - (a + b) * 0.5);
      spread[t] += std::abs(b - a) * 0.5;
    }
    return;
  }
  double dev = sums.dev[run.slice], spread = sums.spread[run.slice];
  for (std::size_t t = 0; t < run.len; ++t) {
    const double a = lo[t], b = hi[t];
    dev += std::abs(static_cast<double>(mid[t]) - (a + b) * 0.5);
    spread += std::abs(b - a) * 0.5;
  }
  sums.dev[run.slice] = dev;
  sums.spread[run.slice] = spread;
}

float load(const char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One line of voxels (nz records `s2` bytes apart, each holding the group's values side by side,
// `s3` bytes apart) into dst[v * stride + k]: a transposition done through a small tile.
void copy_line(const char* line, std::ptrdiff_t s2, std::ptrdiff_t s3, std::size_t nz, std::size_t count,
               std::size_t stride, float* tile, float* dst) {
  constexpr std::size_t kRun = 16;
  for (std::size_t k0 = 0; k0 < nz; k0 += kRun) {
    const std::size_t run = std::min(kRun, nz - k0);
    for (std::size_t k = 0; k < run; ++k) {
      const char* rec = line + static_cast<std::ptrdiff_t>(k0 + k) * s2;
      for (std::size_t v = 0; v < count; ++v) tile[k * count + v] = load(rec + static_cast<std::ptrdiff_t>(v) * s3);
    }
    for (std::size_t v = 0; v < count; ++v)
      for (std::size_t k = 0; k < run; ++k) dst[v * stride + k0 + k] = tile[k * count + v];
  }
}

#if VISTREL_SIMD_X86
// The same for side-by-side float32 values, eight voxels by eight volumes at a time in registers.
__attribute__((target("avx2"))) void copy_line_avx2(const char* line, std::ptrdiff_t s2, std::size_t nz,
                                                    std::size_t count, std::size_t stride, float* tile, float* dst) {
  std::size_t k0 = 0;
  for (; k0 + 8 <= nz; k0 += 8) {
    const char* rec = line + static_cast<std::ptrdiff_t>(k0) * s2;
    std::size_t v = 0;
    for (; v + 8 <= count; v += 8) {
      __m256 r[8];
      for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(reinterpret_cast<const float*>(rec + k * s2) + v);
      const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
      const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
      const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
      const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      float* d = dst + v * stride + k0;
      _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u4, 0x20));
      _mm256_storeu_ps(d + stride, _mm256_permute2f128_ps(u1, u5, 0x20));
      _mm256_storeu_ps(d + 2 * stride, _mm256_permute2f128_ps(u2, u6, 0x20));
      _mm256_storeu_ps(d + 3 * stride, _mm256_permute2f128_ps(u3, u7, 0x20));
      _mm256_storeu_ps(d + 4 * stride, _mm256_permute2f128_ps(u0, u4, 0x31));
      _mm256_storeu_ps(d + 5 * stride, _mm256_permute2f128_ps(u1, u5, 0x31));
      _mm256_storeu_ps(d + 6 * stride, _mm256_permute2f128_ps(u2, u6, 0x31));
      _mm256_storeu_ps(d + 7 * stride, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
    for (; v < count; ++v)
      for (std::size_t k = 0; k < 8; ++k)
        dst[v * stride + k0 + k] = load(rec + static_cast<std::ptrdiff_t>(k) * s2 + static_cast<std::ptrdiff_t>(v * sizeof(float)));
  }
  if (k0 < nz)
    copy_line(line + static_cast<std::ptrdiff_t>(k0) * s2, s2, sizeof(float), nz - k0, count, stride, tile, dst + k0);
}
#endif

// Copies volumes [v0, v0 + count) into contiguous (X, Y, Z) volumes out + v * stride. Walks the
// series in its own order, reading each voxel record once for the whole group.
void copy_volumes(const NdView<float>& data, std::size_t v0, std::size_t count, std::size_t stride, float* out) {
  const std::size_t ny = data.shape[1], nz = data.shape[2];
  const auto s0 = data.strides[0], s1 = data.strides[1], s2 = data.strides[2], s3 = data.strides[3];
#if VISTREL_SIMD_X86
  const bool fast = simd::supports<simd::Avx2>() && s3 == static_cast<std::ptrdiff_t>(sizeof(float));
#endif
  const char* first = data.base + static_cast<std::ptrdiff_t>(v0) * s3;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, data.shape[0]), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<float> tile(16 * count);
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      for (std::size_t j = 0; j < ny; ++j) {
        const char* line = first + static_cast<std::ptrdiff_t>(i) * s0 + static_cast<std::ptrdiff_t>(j) * s1;
        float* dst = out + (i * ny + j) * nz;
#if VISTREL_SIMD_X86
        if (fast) {
          copy_line_avx2(line, s2, nz, count, stride, tile.data(), dst);
          continue;
        }
#endif
        copy_line(line, s2, s3, nz, count, stride, tile.data(), dst);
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
  const auto shape = spatial_shape(data);
  const std::size_t axis = static_cast<std::size_t>(options.axis);
  const std::size_t n_slices = shape[axis], n_volumes = data.shape[3];
  const std::size_t volume = shape[0] * shape[1] * shape[2];
  const std::size_t step = axis == 0 ? shape[1] * shape[2] : axis == 1 ? shape[2] : 1;  // one slice along `axis`

  // The analysed voxels of the scored slices, in list order, as runs of consecutive flat (X, Y, Z)
  // indices: along the slice axis 2 a run steps through consecutive slices, otherwise it stays in
  // one slice. Walking the runs visits each slice's voxels in its own list order (so every
  // per-slice sum runs in that order) while reading the volume front to back.
  std::vector<std::size_t> slice_count(n_slices, 0);
  const auto voxels = voxel_list(shape, mask);
  for (const Voxel& p : voxels) ++slice_count[p[axis]];
  std::vector<char> is_scored(n_slices, 0);
  std::vector<std::size_t> scored;
  for (std::size_t s = 1; s + 1 < n_slices; ++s)
    if (slice_count[s] >= options.min_voxels) {
      is_scored[s] = 1;
      scored.push_back(s);
    }
  std::vector<Run> runs;
  // What scoring reads: the in-plane box of the analysed voxels of the scored slices, in those
  // slices and their two neighbours.
  VoxelBox keep{{shape[0], shape[1], shape[2]}, {0, 0, 0}};
  for (const Voxel& p : voxels) {
    const std::size_t s = p[axis];
    if (!is_scored[s]) continue;
    for (std::size_t d = 0; d < 3; ++d) {
      keep.lo[d] = std::min<std::size_t>(keep.lo[d], p[d]);
      keep.hi[d] = std::max<std::size_t>(keep.hi[d], p[d]);
    }
    const std::size_t q = (std::size_t{p[0]} * shape[1] + p[1]) * shape[2] + p[2];
    if (!runs.empty()) {
      Run& last = runs.back();
      const bool next_slice = axis == 2 ? s == last.slice + last.len : s == last.slice;
      if (q == last.flat + last.len && next_slice) {
        ++last.len;
        continue;
      }
    }
    runs.push_back({q, s, 1});
  }

  OutlierSlices out{{}, NdArray<bool>({n_volumes, n_slices}),
                    NdArray<double>({n_volumes, n_slices}, std::numeric_limits<double>::quiet_NaN()), options};
  if (!scored.empty() && n_volumes > 0) {
    const std::vector<double> kernel = gaussian_kernel(options.smoothing_sigma);
    const std::size_t stride = volume + kVolumeGap;
    const std::size_t fit = std::clamp<std::size_t>(kGroupBytes / (stride * sizeof(float)), 1, kLineVolumes);
    const std::size_t group =
        std::min(n_volumes, std::max(fit, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())));
    std::unique_ptr<float[]> volumes(new float[group * stride]);
    tbb::enumerable_thread_specific<ScoreSums> scores(
        [&] { return ScoreSums{std::vector<double>(n_slices), std::vector<double>(n_slices)}; });
    if (!runs.empty()) {
      keep.lo[axis] = scored.front() - 1;
      keep.hi[axis] = scored.back() + 1;
    }
    tbb::enumerable_thread_specific<VolumeSmoother> smoothers(
        [&] { return VolumeSmoother(kernel, shape, axis, keep); });

    for (std::size_t v0 = 0; v0 < n_volumes; v0 += group) {
      const std::size_t count = std::min(group, n_volumes - v0);
      copy_volumes(data, v0, count, stride, volumes.get());
      tbb::parallel_for(std::size_t{0}, count, [&](std::size_t v) {
        float* vol = volumes.get() + v * stride;
        smoothers.local().smooth(vol);
        ScoreSums& sums = scores.local();
        std::fill(sums.dev.begin(), sums.dev.end(), 0.0);
        std::fill(sums.spread.begin(), sums.spread.end(), 0.0);
        for (const Run& run : runs) score_run(vol, run, step, axis == 2, sums);
        double* ratio = &out.ratio.at(v0 + v, 0);
        for (std::size_t s : scored)
          ratio[s] = sums.spread[s] > 0.0 ? sums.dev[s] / sums.spread[s] : std::numeric_limits<double>::quiet_NaN();
      });
    }
  }

  for (std::size_t v = 0; v < n_volumes; ++v)
    for (std::size_t s = 0; s < n_slices; ++s)
      if (out.ratio.at(v, s) > options.threshold) {
        out.flags.at(v, s) = true;
        out.flagged.push_back({v, s});
      }
  return out;
}

}  // namespace vistrel
