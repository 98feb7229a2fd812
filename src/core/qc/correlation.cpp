#include "core/qc/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace vistrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Fewest volumes summed per task of the first pass: one cache line of float32 values per record.
constexpr std::size_t kVolumeChunk = 16;
// Voxels per block of the second pass, and sums of products per task.
constexpr std::size_t kBlockVoxels = 1024;
constexpr std::size_t kProductChunk = 16;
// Voxels of a block whose deviations a task walks before moving to its next sums.
constexpr std::size_t kStretch = 32;

// The volumes the pairs need and the distinct sums of products, by volume index: (v, v) for every
// needed volume first, then each unordered pair of different volumes once (the correlation is
// symmetric term by term, so (a, b) and (b, a) give the same value).
struct Plan {
  std::vector<char> used;  // per volume
  std::vector<std::array<std::uint32_t, 2>> products;
  std::vector<std::size_t> self;  // per volume: its (v, v) product
  std::vector<std::size_t> product_of_pair;

  Plan(std::span<const VolumePair> pairs, std::size_t n_volumes) : used(n_volumes, 0), self(n_volumes, 0) {
    for (const auto& [a, b] : pairs) used[a] = used[b] = 1;
    for (std::size_t v = 0; v < n_volumes; ++v)
      if (used[v]) {
        self[v] = products.size();
        products.push_back({static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v)});
      }
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> seen;
    for (const auto& [a, b] : pairs) {
      if (a == b) {
        product_of_pair.push_back(self[a]);
        continue;
      }
      const auto [lo, hi] = std::minmax(a, b);
      auto [it, fresh] = seen.try_emplace({lo, hi}, products.size());
      if (fresh) products.push_back({static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)});
      product_of_pair.push_back(it->second);
    }
  }
};

// The voxel records of a series along a voxel list.
struct Records {
  const NdView<float>& data;
  std::span<const Voxel> voxels;

  const char* operator()(std::size_t n) const {
    const Voxel& v = voxels[n];
    return data.base + static_cast<std::ptrdiff_t>(v[0]) * data.strides[0] +
           static_cast<std::ptrdiff_t>(v[1]) * data.strides[1] + static_cast<std::ptrdiff_t>(v[2]) * data.strides[2];
  }
  // The values of volumes [v0, v0 + count) of record n: the record itself when they lie side by
  // side in memory, otherwise copied into `scratch`.
  const float* values(std::size_t n, std::size_t v0, std::size_t count, float* scratch) const {
    const auto s3 = data.strides[3];
    const char* r = (*this)(n) + static_cast<std::ptrdiff_t>(v0) * s3;
    if (s3 == static_cast<std::ptrdiff_t>(sizeof(float)) && reinterpret_cast<std::uintptr_t>(r) % alignof(float) == 0)
      return reinterpret_cast<const float*>(r);
    for (std::size_t k = 0; k < count; ++k)
      std::memcpy(scratch + k, r + static_cast<std::ptrdiff_t>(k) * s3, sizeof(float));
    return scratch;
  }
};

// Pass 1: the sum of every needed volume over the voxels, in list order (the others stay 0). The
// volumes are split into one run of consecutive volumes per worker; each task reads only its part of
// every voxel record and adds it element by element, so each sum still runs in list order.
std::vector<double> volume_sums(const Records& rec, const Plan& plan) {
  const std::size_t nv = plan.used.size();
  std::vector<double> sums(nv, 0.0);
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t width = std::max<std::size_t>(kVolumeChunk, (nv + workers - 1) / workers);
  std::vector<std::size_t> chunks;
  for (std::size_t v0 = 0; v0 < nv; v0 += width)
    if (std::any_of(plan.used.begin() + v0, plan.used.begin() + std::min(nv, v0 + width), [](char u) { return u; }))
      chunks.push_back(v0);
  tbb::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
    const std::size_t v0 = chunks[c], count = std::min(width, nv - v0);
    std::vector<float> x(count);
    std::vector<double> acc(count, 0.0);
    for (std::size_t n = 0; n < rec.voxels.size(); ++n) {
      const float* xs = rec.values(n, v0, count, x.data());
      for (std::size_t k = 0; k < count; ++k) acc[k] += static_cast<double>(xs[k]);
    }
    std::copy(acc.begin(), acc.end(), sums.begin() + static_cast<std::ptrdiff_t>(v0));
  }, tbb::simple_partitioner());
  return sums;
}

// Pass 2: every planned sum of products of deviations, in list order. Block by block of voxels:
// the deviations of the block are computed once (in parallel over voxels), then the sums advance
// over the block (in parallel over runs of sums).
std::vector<double> product_sums(const Records& rec, const Plan& plan, const std::vector<double>& mean) {
  const std::size_t nv = plan.used.size(), np = plan.products.size();
  std::vector<double> sums(np, 0.0);
  std::unique_ptr<double[]> dev(new double[kBlockVoxels * nv]);  // dev[p * nv + volume]
  for (std::size_t begin = 0; begin < rec.voxels.size(); begin += kBlockVoxels) {
    const std::size_t len = std::min(kBlockVoxels, rec.voxels.size() - begin);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len, 128), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<float> x(nv);
      for (std::size_t p = r.begin(); p != r.end(); ++p) {
        const float* xs = rec.values(begin + p, 0, nv, x.data());
        double* d = dev.get() + p * nv;
        for (std::size_t v = 0; v < nv; ++v) d[v] = static_cast<double>(xs[v]) - mean[v];
      }
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, np, kProductChunk), [&](const tbb::blocked_range<std::size_t>& r) {
      // Four sums at a time over a stretch of voxels whose deviations stay in the L1 cache.
      for (std::size_t p0 = 0; p0 < len; p0 += kStretch) {
        const std::size_t p1 = std::min(len, p0 + kStretch);
        const double* d0 = dev.get() + p0 * nv;
        std::size_t k = r.begin();
        for (; k + 4 <= r.end(); k += 4) {
          const auto [a0, b0] = plan.products[k];
          const auto [a1, b1] = plan.products[k + 1];
          const auto [a2, b2] = plan.products[k + 2];
          const auto [a3, b3] = plan.products[k + 3];
          double s0 = sums[k], s1 = sums[k + 1], s2 = sums[k + 2], s3 = sums[k + 3];
          const double* d = d0;
          for (std::size_t p = p0; p < p1; ++p, d += nv) {
            s0 += d[a0] * d[b0];
            s1 += d[a1] * d[b1];
            s2 += d[a2] * d[b2];
            s3 += d[a3] * d[b3];
          }
          sums[k] = s0;
          sums[k + 1] = s1;
          sums[k + 2] = s2;
          sums[k + 3] = s3;
        }
        for (; k < r.end(); ++k) {
          const auto [a, b] = plan.products[k];
          double acc = sums[k];
          const double* d = d0;
          for (std::size_t p = p0; p < p1; ++p, d += nv) acc += d[a] * d[b];
          sums[k] = acc;
        }
      }
    });
  }
  return sums;
}

}  // namespace

std::vector<CorrMeans> correlate_pairs(const NdView<float>& data, std::span<const Voxel> voxels,
                                       std::span<const VolumePair> pairs) {
  if (voxels.empty() || pairs.empty()) return std::vector<CorrMeans>(pairs.size(), CorrMeans{kNaN, kNaN, kNaN});
  const Plan plan(pairs, data.shape[3]);
  const Records rec{data, voxels};
  std::vector<double> mean = volume_sums(rec, plan);
  const double n = static_cast<double>(voxels.size());
  for (double& m : mean) m /= n;
  const std::vector<double> prod = product_sums(rec, plan, mean);

  std::vector<CorrMeans> out;
  out.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [a, b] = pairs[i];
    const double r = prod[plan.product_of_pair[i]] / std::sqrt(prod[plan.self[a]] * prod[plan.self[b]]);
    out.push_back({r, mean[a], mean[b]});
  }
  return out;
}

CorrMeans corr_and_means(const NdView<float>& data, std::span<const Voxel> voxels, std::size_t a, std::size_t b) {
  const VolumePair pair{a, b};
  return correlate_pairs(data, voxels, std::span<const VolumePair>(&pair, 1)).front();
}

}  // namespace vistrel
