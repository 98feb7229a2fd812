/*
 * Builds the dense per-voxel signal table that the fits read, and the fallback brain mask from the
 * b=0 volumes. gather lists the mask's voxels, then copies each voxel's N-volume series out of a
 * 4-D view with any byte strides into one row of a (voxels, N) array, with the rows split across
 * the TBB pool; from_table does the same for an owned array. release_after_reading attaches a
 * RowRelease over those rows so that later rows_read calls can hand their memory back. b0_mask
 * averages the volumes with b at or below the threshold and keeps the voxels above 1% of the
 * largest mean.
 */
#include "core/dwi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "zvf/format.hpp"

namespace vistrel {

DwiData DwiData::gather(const NdView<float>& data, NdArray<bool> mask, GradientTable table) {
  std::vector<Voxel> voxels = collect_masked_voxels(mask);
  const std::size_t n = data.shape[3];
  NdArray<float> series({voxels.size(), n});
  const auto& st = data.strides;
  // Rows of a few pages each: enough to amortise a task.
  const std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(n, 1));
  // The grain works out as, for example, N = 64 volumes giving 16384 / 64 = 256 rows per task,
  // while N = 0 keeps the divisor at 1 and the grain at 16384. The ranges are disjoint, so each
  // row is written by one task only.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size(), grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t row = r.begin(); row != r.end(); ++row) {
      const Voxel& v = voxels[row];
      const char* src = data.base + static_cast<std::ptrdiff_t>(v[0]) * st[0] + static_cast<std::ptrdiff_t>(v[1]) * st[1] +
                        static_cast<std::ptrdiff_t>(v[2]) * st[2];
      float* dst = series.data() + row * n;
      // A volume axis with a stride of one float copies the whole series at once. Otherwise each
      // sample is copied on its own; memcpy reads from the byte pointer without assuming that it
      // is float-aligned.
      if (st[3] == static_cast<std::ptrdiff_t>(sizeof(float)))
        std::memcpy(dst, src, n * sizeof(float));
      else
        for (std::size_t t = 0; t < n; ++t) std::memcpy(dst + t, src + static_cast<std::ptrdiff_t>(t) * st[3], sizeof(float));
    }
  });
  // release starts null, so rows_read does nothing until release_after_reading is called.
  return DwiData{std::move(table), std::move(mask), std::move(voxels), std::move(series), nullptr};
}

void DwiData::release_after_reading() {
  // Huge-page-backed series go back a whole huge page at a time, so that no huge page is split.
  const std::size_t bytes = series.size() * sizeof(float);
  const std::size_t unit = bytes >= NdArray<float>::kHugeArrayBytes ? zvf::kHugePageBytes : system_page_size();
  // RowRelease receives the series base, the row count, the row length in bytes and the release
  // unit.
  release = std::make_unique<RowRelease>(series.data(), voxels.size(), n_volumes() * sizeof(float), unit);
}

DwiData DwiData::from_table(NdArray<float> data, NdArray<bool> mask, GradientTable table) {
  return gather(view_of(data), std::move(mask), std::move(table));
}

Result<NdArray<bool>> b0_mask(const NdView<float>& data, std::span<const double> bvals, double b0_threshold) {
  const std::size_t n = data.shape[3];
  // Every volume needs a b-value, so a count mismatch fails before any voxel is read.
  if (n != bvals.size())
    return fail(VistrelError::other("data has " + std::to_string(n) + " volumes but " + std::to_string(bvals.size()) +
                                    " bvals"));
  std::vector<std::size_t> sel;
  for (std::size_t i = 0; i < bvals.size(); ++i)
    if (bvals[i] <= b0_threshold) sel.push_back(i);
  // Without a b=0 volume no mean can be formed, so this fails instead of returning a mask.
  if (sel.empty()) return fail(VistrelError::other("no b=0 volumes (b <= " + zvf::fmt_float(b0_threshold) + ")"));

  const std::size_t nx = data.shape[0], ny = data.shape[1], nz = data.shape[2];
  if (nx == 0 || ny == 0 || nz == 0) return NdArray<bool>({nx, ny, nz});  // no voxel: nothing to walk
  NdArray<double> mean({nx, ny, nz});  // a failed allocation names its shape
  double maxv = 0.0;
  std::size_t v = 0;
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k, ++v) {
        double s = 0.0;
        // The sum is taken in double; for example, b=0 values of 100, 110 and 120 give a mean of
        // 110.
        for (std::size_t t : sel) s += static_cast<double>(data.at(i, j, k, t));
        mean[v] = s / static_cast<double>(sel.size());
        // NaN means are skipped so that maxv stays a number. Because maxv starts at 0, means that
        // are all negative leave thr at 0, and then no voxel passes.
        if (!std::isnan(mean[v]) && mean[v] > maxv) maxv = mean[v];
      }
  NdArray<bool> out({nx, ny, nz});
  // For example, a largest mean of 2000 gives thr 20, so a voxel with mean 20 is left out and one
  // with 20.5 is kept.
  const double thr = 0.01 * maxv;
  for (std::size_t i = 0; i < mean.size(); ++i) out[i] = mean[i] > thr;  // NaN compares false
  return out;
}

}  // namespace vistrel
