#include "core/qc/slice_smoothing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/simd.hpp"

namespace vistrel {
namespace {

typedef float F4 __attribute__((vector_size(16)));
typedef double D4 __attribute__((vector_size(32)));

// out[t] = float(sum over m of double(src[m][t]) * w[m]) for t < n, each sum starting at 0 and
// adding the taps in order. B groups of four outputs advance together so that their additions
// overlap; every output keeps its own sum, so the grouping (and the vector width) changes nothing
// in the result. No fused multiply-add is used.
template <int B>
__attribute__((always_inline)) inline void weighted_block(const float* const* src, const double* w, std::size_t taps,
                                                          std::size_t t, float* out) {
  D4 acc[B];
  for (int b = 0; b < B; ++b) acc[b] = D4{0.0, 0.0, 0.0, 0.0};
  for (std::size_t m = 0; m < taps; ++m) {
    const float* s = src[m] + t;
    const D4 wm = D4{w[m], w[m], w[m], w[m]};
    for (int b = 0; b < B; ++b) {
      F4 x;
      std::memcpy(&x, s + 4 * b, sizeof x);
      acc[b] += __builtin_convertvector(x, D4) * wm;
    }
  }
  for (int b = 0; b < B; ++b) {
    const F4 y = __builtin_convertvector(acc[b], F4);
    std::memcpy(out + t + 4 * b, &y, sizeof y);
  }
}

void weighted_tail(const float* const* src, const double* w, std::size_t taps, std::size_t t, std::size_t n,
                   float* out) {
  for (; t < n; ++t) {
    double acc = 0.0;
    for (std::size_t m = 0; m < taps; ++m) acc += static_cast<double>(src[m][t]) * w[m];
    out[t] = static_cast<float>(acc);
  }
}

void weighted_rows_portable(const float* const* src, const double* w, std::size_t taps, std::size_t n, float* out) {
  std::size_t t = 0;
  for (; t + 16 <= n; t += 16) weighted_block<4>(src, w, taps, t, out);
  for (; t + 4 <= n; t += 4) weighted_block<1>(src, w, taps, t, out);
  weighted_tail(src, w, taps, t, n, out);
}

#if VISTREL_SIMD_X86
// The same sums with 256-bit vectors: eight groups of four outputs in flight. Built for AVX2
// without fused multiply-add, so that every sum is rounded as in the portable loop.
__attribute__((target("avx2"))) void weighted_rows_avx2(const float* const* src, const double* w, std::size_t taps,
                                                        std::size_t n, float* out) {
  constexpr int kGroups = 8;
  std::size_t t = 0;
  for (; t + 4 * kGroups <= n; t += 4 * kGroups) {
    __m256d acc[kGroups];
    for (int b = 0; b < kGroups; ++b) acc[b] = _mm256_setzero_pd();
    for (std::size_t m = 0; m < taps; ++m) {
      const float* s = src[m] + t;
      const __m256d wm = _mm256_set1_pd(w[m]);
      for (int b = 0; b < kGroups; ++b)
        acc[b] = _mm256_add_pd(acc[b], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(s + 4 * b)), wm));
    }
    for (int b = 0; b < kGroups; ++b) _mm_storeu_ps(out + t + 4 * b, _mm256_cvtpd_ps(acc[b]));
  }
  for (; t + 4 <= n; t += 4) {
    __m256d acc = _mm256_setzero_pd();
    for (std::size_t m = 0; m < taps; ++m)
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(src[m] + t)), _mm256_set1_pd(w[m])));
    _mm_storeu_ps(out + t, _mm256_cvtpd_ps(acc));
  }
  weighted_tail(src, w, taps, t, n, out);
}
#endif

void weighted_rows(const float* const* src, const double* w, std::size_t taps, std::size_t n, float* out) {
#if VISTREL_SIMD_X86
  if (simd::supports<simd::Avx2>()) return weighted_rows_avx2(src, w, taps, n, out);
#endif
  weighted_rows_portable(src, w, taps, n, out);
}

}  // namespace

std::vector<double> gaussian_kernel(double sigma) {
  if (!(sigma > 0.0)) return {1.0};
  const auto r = static_cast<std::ptrdiff_t>(std::floor(4.0 * sigma + 0.5));
  std::vector<double> w;
  w.reserve(static_cast<std::size_t>(2 * r + 1));
  for (std::ptrdiff_t k = -r; k <= r; ++k) {
    const double kd = static_cast<double>(k);
    w.push_back(std::exp(-0.5 * kd * kd / (sigma * sigma)));
  }
  double sum = 0.0;
  for (double x : w) sum += x;
  for (double& x : w) x /= sum;
  return w;
}

std::size_t reflect_index(std::ptrdiff_t t, std::size_t n) {
  const auto period = static_cast<std::ptrdiff_t>(2 * n);
  std::ptrdiff_t u = t % period;
  if (u < 0) u += period;
  const auto uu = static_cast<std::size_t>(u);
  return uu < n ? uu : 2 * n - 1 - uu;
}

VolumeSmoother::VolumeSmoother(const std::vector<double>& kernel, const std::array<std::size_t, 3>& shape,
                               std::size_t slice_axis, const VoxelBox& keep)
    : w_(&kernel), shape_(shape), slice_axis_(slice_axis), keep_(keep) {}

void VolumeSmoother::smooth(float* volume) {
  if (w_->size() == 1 || shape_[0] * shape_[1] * shape_[2] == 0) return;
  for (std::size_t d = 0; d < 3; ++d)
    if (keep_.lo[d] > keep_.hi[d] || keep_.hi[d] >= shape_[d]) return;  // nothing to keep
  tmp_.resize(shape_[0] * shape_[1] * shape_[2]);
  std::size_t plane[2], k = 0;
  for (std::size_t d = 0; d < 3; ++d)
    if (d != slice_axis_) plane[k++] = d;
  // The second pass reads the first one up to r voxels beyond the kept range along its axis (on
  // the mirrored side as well, which stays within r of the edge).
  const std::size_t r = w_->size() / 2, a2 = plane[1];
  VoxelBox first = keep_;
  first.lo[a2] = keep_.lo[a2] > r ? keep_.lo[a2] - r : 0;
  first.hi[a2] = std::min(shape_[a2] - 1, keep_.hi[a2] + r);
  pass(volume, tmp_.data(), plane[0], first);
  pass(tmp_.data(), volume, plane[1], keep_);
}

void VolumeSmoother::pass(const float* in, float* out, std::size_t axis, const VoxelBox& box) {
  const std::vector<double>& w = *w_;
  const std::size_t taps = w.size();
  const auto r = static_cast<std::ptrdiff_t>(taps / 2);
  const std::size_t len = shape_[axis];
  const std::size_t c0 = box.lo[axis], c1 = box.hi[axis] + 1;  // output positions along the axis
  std::size_t inner = 1;
  for (std::size_t d = axis + 1; d < 3; ++d) inner *= shape_[d];
  // Within one row of the faster axes, the kept part is one stretch [t0, t1).
  std::size_t t0 = 0, t1 = 1;
  if (axis + 1 < 3) {
    t0 = axis + 1 == 2 ? box.lo[2] : box.lo[1] * shape_[2] + box.lo[2];
    t1 = (axis + 1 == 2 ? box.hi[2] : box.hi[1] * shape_[2] + box.hi[2]) + 1;
  }
  // The rows of the slower axes: index o over the axes before `axis`, within the box.
  std::vector<std::size_t> outer;
  if (axis == 0) outer.push_back(0);
  else if (axis == 1)
    for (std::size_t i = box.lo[0]; i <= box.hi[0]; ++i) outer.push_back(i);
  else
    for (std::size_t i = box.lo[0]; i <= box.hi[0]; ++i)
      for (std::size_t j = box.lo[1]; j <= box.hi[1]; ++j) outer.push_back(i * shape_[1] + j);
  rows_.resize(taps);

  if (inner > 1) {
    // Whole rows of the faster axes at a time: output row c weighs the mirrored input rows. When
    // whole rows are kept, the rows c in [r, len - r) need no mirroring, so their inputs for each
    // tap are one contiguous stretch and they are done as one long row.
    const std::size_t ur = static_cast<std::size_t>(r);
    const bool whole = t0 == 0 && t1 == inner;
    const std::size_t first = whole ? std::max(c0, std::min(ur, len)) : c1;
    const std::size_t last = whole && len > ur ? std::min(c1, len - ur) : first;
    for (std::size_t o : outer) {
      const float* base = in + o * len * inner;
      for (std::size_t c = c0; c < c1; ++c) {
        if (c == first && first < last) {
          for (std::size_t m = 0; m < taps; ++m) rows_[m] = base + (first - ur + m) * inner;
          weighted_rows(rows_.data(), w.data(), taps, (last - first) * inner, out + (o * len + first) * inner);
          c = last - 1;
          continue;
        }
        for (std::size_t m = 0; m < taps; ++m)
          rows_[m] = base + reflect_index(static_cast<std::ptrdiff_t>(c) - r + static_cast<std::ptrdiff_t>(m), len) * inner + t0;
        weighted_rows(rows_.data(), w.data(), taps, t1 - t0, out + (o * len + c) * inner + t0);
      }
    }
    return;
  }
  // Along the fastest axis: each line mirrored into a padded copy whose shifted views are the rows.
  pad_.resize(len + 2 * static_cast<std::size_t>(r));
  for (std::size_t m = 0; m < taps; ++m) rows_[m] = pad_.data() + c0 + m;
  for (std::size_t o : outer) {
    const float* line = in + o * len;
    for (std::size_t q = c0; q < c1 + 2 * static_cast<std::size_t>(r); ++q)
      pad_[q] = line[reflect_index(static_cast<std::ptrdiff_t>(q) - r, len)];
    weighted_rows(rows_.data(), w.data(), taps, c1 - c0, out + o * len + c0);
  }
}

}  // namespace vistrel
