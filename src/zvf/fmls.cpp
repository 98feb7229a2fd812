#include "zvf/fmls.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include <Eigen/Dense>

namespace vistrel::zvf {
namespace {

// The total order of 32-bit floats as a signed integer key (negative NaN < -inf < ... < inf < NaN).
std::int32_t total_order_key(float x) {
  auto i = std::bit_cast<std::int32_t>(x);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

// Sorts keys by their upper 32 bits, stably (LSD radix, one byte per pass, a pass skipped where
// every key has the same byte): for distinct keys pushed in increasing lower bits this is their
// ascending order, in a few linear passes instead of a comparison sort.
void sort_by_upper_half(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& spare) {
  const std::size_t n = keys.size();
  std::array<std::array<std::uint32_t, 256>, 4> count{};
  for (const std::uint64_t k : keys)
    for (unsigned b = 0; b < 4; ++b) ++count[b][(k >> (32 + 8 * b)) & 0xffu];
  spare.resize(n);
  for (unsigned b = 0; b < 4; ++b) {
    const unsigned shift = 32 + 8 * b;
    auto& c = count[b];
    if (c[(keys[0] >> shift) & 0xffu] == n) continue;
    std::uint32_t sum = 0;
    for (auto& x : c) sum += std::exchange(x, sum);
    for (const std::uint64_t k : keys) spare[c[(k >> shift) & 0xffu]++] = k;
    keys.swap(spare);
  }
}

void add_unique(std::vector<std::size_t>& list, std::size_t self, std::size_t v) {
  if (v != self && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

Adjacency hemisphere_adjacency(std::span<const Vec3f> vertices, std::span<const Face> faces) {
  const std::size_t n = vertices.size();
  if (n < 2) return {};
  const std::size_t h = n / 2;
  std::vector<std::size_t> rep(n);
  for (std::size_t i = 0; i < h; ++i) rep[i] = i;
  for (std::size_t i = h; i < n; ++i) {
    const Vec3f& vi = vertices[i];
    float best = 0.0f;
    std::size_t best_j = 0;
    for (std::size_t j = 0; j < h; ++j) {
      const Vec3f& vj = vertices[j];
      const float dx = vj[0] + vi[0], dy = vj[1] + vi[1], dz = vj[2] + vi[2];
      const float d = dx * dx + dy * dy + dz * dz;
      if (j == 0 || d < best) {
        best = d;
        best_j = j;
      }
    }
    rep[i] = best_j;
  }
  Adjacency adj(h);
  for (const Face& f : faces) {
    if (f[0] >= n || f[1] >= n || f[2] >= n) continue;
    const std::size_t a = rep[f[0]], b = rep[f[1]], c = rep[f[2]];
    add_unique(adj[a], a, b);
    add_unique(adj[a], a, c);
    add_unique(adj[b], b, a);
    add_unique(adj[b], b, c);
    add_unique(adj[c], c, a);
    add_unique(adj[c], c, b);
  }
  return adj;
}

IntegrationWeights IntegrationWeights::uniform(std::size_t h) {
  if (h == 0) return IntegrationWeights({});
  const float w = 12.566371f / static_cast<float>(h);
  return IntegrationWeights(std::vector<float>(h, w));
}

std::optional<IntegrationWeights> IntegrationWeights::fitted(std::size_t h, std::size_t k,
                                                             std::span<const float> design) {
  if (h == 0 || k == 0 || design.size() / k != h || design.size() % k != 0) return std::nullopt;
  // Non-finite entries would give non-finite weights; the decomposition is not run on them.
  if (!std::all_of(design.begin(), design.end(), [](float x) { return std::isfinite(x); })) return std::nullopt;
  Eigen::MatrixXd m(k, h);  // the transposed design matrix
  for (std::size_t i = 0; i < h; ++i)
    for (std::size_t c = 0; c < k; ++c) m(c, i) = design[i * k + c];
  Eigen::VectorXd b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k));
  b(0) = 3.5449077018110318;  // sqrt(4 pi): the sphere integral of the constant basis function
  Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
  Eigen::VectorXd utb = svd.matrixU().transpose() * b;
  const auto& s = svd.singularValues();
  for (Eigen::Index i = 0; i < s.size(); ++i) utb(i) = s(i) > 1e-12 ? utb(i) / s(i) : 0.0;
  const Eigen::VectorXd w = svd.matrixV() * utb;
  std::vector<float> out(h);
  for (std::size_t i = 0; i < h; ++i) {
    out[i] = static_cast<float>(w(static_cast<Eigen::Index>(i)));
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return IntegrationWeights(std::move(out));
}

Fmls::Fmls(std::span<const Vec3f> directions, const Adjacency& adjacency, const IntegrationWeights& weights,
           float integral_threshold, float peak_threshold, float ratio_to_peak)
    : directions_(directions),
      weights_(weights.values()),
      integral_threshold_(integral_threshold),
      peak_threshold_(peak_threshold),
      ratio_to_peak_(ratio_to_peak) {
  const std::size_t h = directions.size();
  if (adjacency.size() != h || weights_.size() != h)
    throw std::logic_error("Fmls: directions, adjacency and weights differ in length");
  // Neighbours outside the hemisphere are never visited; they are left out here once.
  first_.reserve(h + 1);
  first_.push_back(0);
  for (const auto& list : adjacency) {
    for (std::size_t u : list)
      if (u < h) neighbours_.push_back(static_cast<std::uint32_t>(u));
    first_.push_back(static_cast<std::uint32_t>(neighbours_.size()));
  }
  order_.reserve(h);
  order_spare_.reserve(h);
  lobe_of_.assign(h, -1);
}

std::uint32_t Fmls::root(std::uint32_t id) {
  while (lobes_[id].parent != id) {
    lobes_[id].parent = lobes_[lobes_[id].parent].parent;  // path halving
    id = lobes_[id].parent;
  }
  return id;
}

void Fmls::add_vertex(WorkLobe& lobe, std::size_t v, float a) {
  const float mag = std::fabs(a);
  const double w = weights_[v];
  lobe.vertices.push_back(v);
  lobe.integral += std::fabs(static_cast<double>(a) * w);
  if (lobe.peak < mag) {
    lobe.peak = mag;
    lobe.peak_vertex = v;
  }
  const Vec3f& d = directions_[v];
  const double dot = lobe.mean[0] * d[0] + lobe.mean[1] * d[1] + lobe.mean[2] * d[2];
  const double m = dot > 0.0 ? mag * w : -(mag * w);
  for (int c = 0; c < 3; ++c) lobe.mean[c] += m * d[c];
}

void Fmls::merge(WorkLobe& target, WorkLobe& source, std::uint32_t target_id) {
  target.vertices.insert(target.vertices.end(), source.vertices.begin(), source.vertices.end());
  source.vertices.clear();
  target.integral += source.integral;
  if (source.peak > target.peak) {
    target.peak = source.peak;
    target.peak_vertex = source.peak_vertex;
  }
  const double dot =
      target.mean[0] * source.mean[0] + target.mean[1] * source.mean[1] + target.mean[2] * source.mean[2];
  const double s = dot > 0.0 ? 1.0 : -1.0;
  for (int c = 0; c < 3; ++c) target.mean[c] += s * source.mean[c];
  source.parent = target_id;
}

std::vector<Lobe> Fmls::segment(std::span<const float> amplitudes) {
  std::vector<Lobe> out;
  segment_into(amplitudes, out);
  return out;
}

void Fmls::segment_into(std::span<const float> amplitudes, std::vector<Lobe>& out) {
  const std::size_t h = directions_.size();
  order_.clear();
  nlobes_ = 0;
  deferred_.clear();
  // A finite non-zero magnitude has bits in (0, 0x7f800000), increasing with the magnitude, so one
  // integer key orders by magnitude (largest first) and then by vertex (lowest first).
  if (amplitudes.size() == h)
    for (std::size_t v = 0; v < h; ++v)
      if (std::isfinite(amplitudes[v]) && amplitudes[v] != 0.0f) {
        const auto bits = std::bit_cast<std::uint32_t>(std::fabs(amplitudes[v]));
        order_.push_back(static_cast<std::uint64_t>(0x7f800000u - bits) << 32 | v);
      }
  if (order_.empty()) {
    out.clear();
    return;
  }
  sort_by_upper_half(order_, order_spare_);
  std::fill(lobe_of_.begin(), lobe_of_.end(), -1);

  // Raw pointers: the root look-ups write lobe records, after which the compiler would otherwise
  // reload each vector's data pointer on every neighbour.
  const std::uint32_t* const first = first_.data();
  const std::uint32_t* const neighbours = neighbours_.data();
  const std::int32_t* const lobe_of = lobe_of_.data();
  for (const std::uint64_t key : order_) {
    const auto v = static_cast<std::uint32_t>(key);
    const float a = amplitudes[v];
    const float mag = std::fabs(a);
    const bool negative = a < 0.0f;
    adjacent_.clear();
    for (const std::uint32_t* u = neighbours + first[v]; u != neighbours + first[v + 1]; ++u) {
      const std::int32_t id = lobe_of[*u];
      if (id < 0) continue;
      const std::uint32_t r = root(static_cast<std::uint32_t>(id));
      if (lobes_[r].negative == negative && std::find(adjacent_.begin(), adjacent_.end(), r) == adjacent_.end())
        adjacent_.push_back(r);
    }
    if (adjacent_.empty()) {
      const auto id = static_cast<std::uint32_t>(nlobes_++);
      if (lobes_.size() < nlobes_) lobes_.emplace_back();
      WorkLobe& l = lobes_[id];
      l.vertices.clear();  // keeps the capacity of an earlier call
      l.integral = 0.0;
      l.peak = 0.0f;
      l.peak_vertex = v;
      l.mean = {0.0, 0.0, 0.0};
      l.negative = negative;
      l.parent = id;
      add_vertex(l, v, a);
      lobe_of_[v] = static_cast<std::int32_t>(id);
    } else if (adjacent_.size() == 1) {
      add_vertex(lobes_[adjacent_[0]], v, a);
      lobe_of_[v] = static_cast<std::int32_t>(adjacent_[0]);
    } else {
      const float p = lobes_[adjacent_.back()].peak;
      if (p > 0.0f && ratio_to_peak_ < mag / p) {
        std::sort(adjacent_.begin(), adjacent_.end());
        const std::uint32_t t = adjacent_[0];
        for (std::size_t i = 1; i < adjacent_.size(); ++i) merge(lobes_[t], lobes_[adjacent_[i]], t);
        add_vertex(lobes_[t], v, a);
        lobe_of_[v] = static_cast<std::int32_t>(t);
      } else {
        deferred_.emplace_back(v, adjacent_[0]);
      }
    }
  }
  for (const auto& [v, id] : deferred_) {
    const std::uint32_t r = root(id);
    add_vertex(lobes_[r], v, amplitudes[v]);
    lobe_of_[v] = static_cast<std::int32_t>(r);
  }

  // The kept lobes swap vertex lists with the records of `out`, so both keep their capacity.
  std::size_t kept = 0;
  for (std::uint32_t id = 0; id < nlobes_; ++id) {
    WorkLobe& l = lobes_[id];
    const auto integral = static_cast<float>(l.integral);
    if (l.parent != id || l.negative || l.vertices.empty() || integral < integral_threshold_ ||
        l.peak < peak_threshold_)
      continue;
    if (kept == out.size()) out.emplace_back();
    Lobe& o = out[kept++];
    std::swap(o.vertices, l.vertices);
    o.peak_vertex = l.peak_vertex;
    o.integral = integral;
    o.peak_value = l.peak;
    const double norm = std::max(std::sqrt(l.mean[0] * l.mean[0] + l.mean[1] * l.mean[1] + l.mean[2] * l.mean[2]),
                                 1e-12);
    for (int c = 0; c < 3; ++c) o.mean_direction[c] = static_cast<float>(l.mean[c] / norm);
  }
  out.resize(kept);
  // Largest integral first, equal integrals in creation order (a stable insertion sort: few lobes,
  // and no buffer to allocate).
  for (std::size_t i = 1; i < out.size(); ++i)
    for (std::size_t j = i; j > 0 && total_order_key(out[j].integral) > total_order_key(out[j - 1].integral); --j)
      std::swap(out[j], out[j - 1]);
}

}  // namespace vistrel::zvf
