#include "core/qc/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vistrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Target size of one block of gathered values (float32), well inside a core's L2 cache.
constexpr std::size_t kTileFloats = std::size_t{1} << 18;

// The volumes the pairs need, and the distinct sums of products: (v, v) for every volume, then each
// unordered pair of different volumes once (the correlation is symmetric term by term).
struct Plan {
  std::vector<std::size_t> volumes;        // ascending
  std::vector<std::size_t> slot_of;        // volume -> slot (only for needed volumes)
  std::vector<std::array<std::size_t, 2>> products;  // slots (a, b)
  std::vector<std::size_t> product_of_pair;          // per input pair

  Plan(std::span<const VolumePair> pairs, std::size_t n_volumes) : slot_of(n_volumes, 0) {
    std::vector<char> used(n_volumes, 0);
    for (const auto& [a, b] : pairs) used[a] = used[b] = 1;
    for (std::size_t v = 0; v < n_volumes; ++v)
      if (used[v]) {
        slot_of[v] = volumes.size();
        volumes.push_back(v);
      }
    for (std::size_t s = 0; s < volumes.size(); ++s) products.push_back({s, s});
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> seen;
    for (const auto& [a, b] : pairs) {
      const std::size_t sa = slot_of[a], sb = slot_of[b];
      if (sa == sb) {
        product_of_pair.push_back(sa);
        continue;
      }
      const auto key = std::minmax(sa, sb);
      auto [it, fresh] = seen.try_emplace({key.first, key.second}, products.size());
      if (fresh) products.push_back({key.first, key.second});
      product_of_pair.push_back(it->second);
    }
  }
};

float load(const char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Gathers voxels [begin, end) of the list for every planned volume: tile[slot * width + p].
void gather(const NdView<float>& data, std::span<const Voxel> voxels, std::size_t begin, std::size_t end,
            const std::vector<std::size_t>& volumes, std::size_t width, float* tile) {
  const auto s0 = data.strides[0], s1 = data.strides[1], s2 = data.strides[2], s3 = data.strides[3];
  std::vector<std::ptrdiff_t> vol_off(volumes.size());
  for (std::size_t s = 0; s < volumes.size(); ++s) vol_off[s] = static_cast<std::ptrdiff_t>(volumes[s]) * s3;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t n = r.begin(); n != r.end(); ++n) {
      const Voxel& v = voxels[n];
      const char* rec = data.base + static_cast<std::ptrdiff_t>(v[0]) * s0 + static_cast<std::ptrdiff_t>(v[1]) * s1 +
                        static_cast<std::ptrdiff_t>(v[2]) * s2;
      float* dst = tile + (n - begin);
      for (std::size_t s = 0; s < vol_off.size(); ++s) dst[s * width] = load(rec + vol_off[s]);
    }
  });
}

// Runs f(block_begin, block_len, tile) over the voxel list block by block, in list order.
template <class F>
void for_each_block(const NdView<float>& data, std::span<const Voxel> voxels, const std::vector<std::size_t>& volumes,
                    F&& f) {
  const std::size_t width = std::clamp<std::size_t>(kTileFloats / std::max<std::size_t>(volumes.size(), 1), 256, 65536);
  std::unique_ptr<float[]> tile(new float[width * volumes.size()]);
  for (std::size_t begin = 0; begin < voxels.size(); begin += width) {
    const std::size_t end = std::min(voxels.size(), begin + width);
    gather(data, voxels, begin, end, volumes, width, tile.get());
    f(end - begin, width, static_cast<const float*>(tile.get()));
  }
}

}  // namespace

std::vector<CorrMeans> correlate_pairs(const NdView<float>& data, std::span<const Voxel> voxels,
                                       std::span<const VolumePair> pairs) {
  if (voxels.empty() || pairs.empty()) return std::vector<CorrMeans>(pairs.size(), CorrMeans{kNaN, kNaN, kNaN});
  const Plan plan(pairs, data.shape[3]);
  const std::size_t nv = plan.volumes.size(), np = plan.products.size();

  // Pass 1: the sum of every volume, in list order.
  std::vector<double> mean(nv, 0.0);
  for_each_block(data, voxels, plan.volumes, [&](std::size_t len, std::size_t width, const float* tile) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nv, 4), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t s = r.begin(); s != r.end(); ++s) {
        const float* x = tile + s * width;
        double acc = mean[s];
        for (std::size_t p = 0; p < len; ++p) acc += static_cast<double>(x[p]);
        mean[s] = acc;
      }
    });
  });
  const double n = static_cast<double>(voxels.size());
  for (double& m : mean) m /= n;

  // Pass 2: the sums of products of deviations, in list order. Four sums advance together so
  // their additions overlap; each one still adds its terms strictly in order.
  std::vector<double> prod(np, 0.0);
  for_each_block(data, voxels, plan.volumes, [&](std::size_t len, std::size_t width, const float* tile) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, np, 4), [&](const tbb::blocked_range<std::size_t>& r) {
      std::size_t k = r.begin();
      for (; k + 4 <= r.end(); k += 4) {
        const float* x[4];
        const float* y[4];
        double mx[4], my[4], acc[4];
        for (int u = 0; u < 4; ++u) {
          const auto [a, b] = plan.products[k + u];
          x[u] = tile + a * width;
          y[u] = tile + b * width;
          mx[u] = mean[a];
          my[u] = mean[b];
          acc[u] = prod[k + u];
        }
        for (std::size_t p = 0; p < len; ++p)
          for (int u = 0; u < 4; ++u)
            acc[u] += (static_cast<double>(x[u][p]) - mx[u]) * (static_cast<double>(y[u][p]) - my[u]);
        for (int u = 0; u < 4; ++u) prod[k + u] = acc[u];
      }
      for (; k < r.end(); ++k) {
        const auto [a, b] = plan.products[k];
        const float* x = tile + a * width;
        const float* y = tile + b * width;
        const double ma = mean[a], mb = mean[b];
        double acc = prod[k];
        for (std::size_t p = 0; p < len; ++p)
          acc += (static_cast<double>(x[p]) - ma) * (static_cast<double>(y[p]) - mb);
        prod[k] = acc;
      }
    });
  });

  std::vector<CorrMeans> out;
  out.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::size_t sa = plan.slot_of[pairs[i].first], sb = plan.slot_of[pairs[i].second];
    const double r = prod[plan.product_of_pair[i]] / std::sqrt(prod[sa] * prod[sb]);
    out.push_back({r, mean[sa], mean[sb]});
  }
  return out;
}

CorrMeans corr_and_means(const NdView<float>& data, std::span<const Voxel> voxels, std::size_t a, std::size_t b) {
  const VolumePair pair{a, b};
  return correlate_pairs(data, voxels, std::span<const VolumePair>(&pair, 1)).front();
}

}  // namespace vistrel
