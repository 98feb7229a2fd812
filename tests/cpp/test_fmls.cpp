#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "zvf/fmls.hpp"
#include "zvf/sh/basis.hpp"
#include "zvf/sphere/odf8.hpp"

using namespace vistrel::zvf;

namespace {

constexpr double kFourPi = 4.0 * std::numbers::pi;

double dot(const Vec3f& a, const Vec3f& b) {
  return static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] + static_cast<double>(a[2]) * b[2];
}

std::span<const Vec3f> hemisphere() { return {odf8_vertices_ras().data(), kOdf8Hemisphere}; }

const Adjacency& odf8_adjacency() {
  static const Adjacency adj = hemisphere_adjacency(odf8_vertices_ras(), odf8_faces());
  return adj;
}

IntegrationWeights odf8_fitted_weights() {
  const BasisMatrix b = sh2amp_cart(hemisphere(), 22);
  auto w = IntegrationWeights::fitted(kOdf8Hemisphere, 276, std::span<const float>(b.data(), b.size()));
  if (!w) throw std::runtime_error("no fitted weights");
  return *w;
}

// A small hand-made graph: unit directions along distinct axes, uniform weights.
struct Graph {
  std::vector<Vec3f> dirs;
  Adjacency adj;
  IntegrationWeights weights;
  explicit Graph(Adjacency a) : adj(std::move(a)), weights(IntegrationWeights::uniform(adj.size())) {
    for (std::size_t i = 0; i < adj.size(); ++i) {
      const double t = 0.3 * static_cast<double>(i);
      dirs.push_back(Vec3f{static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)), 0.0f});
    }
  }
  Fmls fmls(float ratio, float integral_threshold = 0.0f, float peak_threshold = 0.0f) const {
    return Fmls(dirs, adj, weights, integral_threshold, peak_threshold, ratio);
  }
};

// Axially symmetric sharp lobes around the given directions with the given heights.
std::vector<float> odf(const std::vector<std::pair<Vec3f, float>>& lobes) {
  std::vector<float> a(kOdf8Hemisphere, 0.0f);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (const auto& [d, h] : lobes)
      a[i] += static_cast<float>(h * std::pow(std::fabs(dot(hemisphere()[i], d)), 30));
  return a;
}

Vec3f unit(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return Vec3f{static_cast<float>(x / n), static_cast<float>(y / n), static_cast<float>(z / n)};
}

}  // namespace

TEST(Fmls, Odf8AdjacencyFoldsTheLowerHemisphere) {
  const Adjacency& adj = odf8_adjacency();
  const auto& v = odf8_vertices_ras();
  ASSERT_EQ(adj.size(), 321u);
  EXPECT_EQ(adj[0], (std::vector<std::size_t>{2, 1, 4, 3, 5}));
  int five = 0;
  for (std::size_t i = 0; i < adj.size(); ++i) {
    ASSERT_TRUE(adj[i].size() == 5 || adj[i].size() == 6) << i;
    five += adj[i].size() == 5;
    for (std::size_t k = 0; k < adj[i].size(); ++k) {
      const std::size_t u = adj[i][k];
      ASSERT_LT(u, 321u);
      EXPECT_NE(u, i);
      for (std::size_t m = k + 1; m < adj[i].size(); ++m) EXPECT_NE(adj[i][m], u) << i;
      // Linked both ways, and near the vertex or near its antipode (odf8 edges are under 12 degrees).
      EXPECT_NE(std::find(adj[u].begin(), adj[u].end(), i), adj[u].end()) << i << " " << u;
      EXPECT_GT(std::fabs(dot(v[i], v[u])), std::cos(12.0 * std::numbers::pi / 180.0)) << i << " " << u;
    }
  }
  EXPECT_EQ(five, 6);
  // An equator vertex reaches across: some neighbour lies on the other side of its antipode's plane.
  std::size_t crossing = 0;
  for (std::size_t i = 0; i < 321; ++i)
    if (v[i][2] == 0.0f)
      for (auto u : adj[i]) crossing += dot(v[i], v[u]) < 0.0;
  EXPECT_GT(crossing, 0u);
}

TEST(Fmls, AdjacencyOfDegenerateInput) {
  EXPECT_TRUE(hemisphere_adjacency(std::vector<Vec3f>{}, std::vector<Face>{}).empty());
  EXPECT_TRUE(hemisphere_adjacency(std::vector<Vec3f>{{0, 0, 1}}, std::vector<Face>{}).empty());
  // Square of four vertices: 0, 1 and antipodes 2 = -0, 3 = -1. Faces out of range are skipped.
  const std::vector<Vec3f> v{{0, 0, 1}, {1, 0, 0}, {0, 0, -1}, {-1, 0, 0}};
  const std::vector<Face> f{{0, 1, 2}, {0, 3, 7}, {2, 3, 1}};
  const Adjacency adj = hemisphere_adjacency(v, f);
  ASSERT_EQ(adj.size(), 2u);
  EXPECT_EQ(adj[0], (std::vector<std::size_t>{1}));
  EXPECT_EQ(adj[1], (std::vector<std::size_t>{0}));
}

TEST(Fmls, UniformWeights) {
  const auto w = IntegrationWeights::uniform(321);
  ASSERT_EQ(w.size(), 321u);
  for (float x : w.values()) EXPECT_EQ(x, 12.566371f / 321.0f);
  EXPECT_EQ(IntegrationWeights::uniform(0).size(), 0u);
  EXPECT_EQ(IntegrationWeights::uniform(1).values()[0], 12.566371f);
}

TEST(Fmls, FittedOdf8WeightsIntegrateSymmetricFunctions) {
  const auto w = odf8_fitted_weights();
  ASSERT_EQ(w.size(), 321u);
  double sum = 0.0, z2 = 0.0, x4 = 0.0, x2y2 = 0.0;
  for (std::size_t i = 0; i < 321; ++i) {
    const float wi = w.values()[i];
    EXPECT_GT(wi, 0.034f) << i;
    EXPECT_LT(wi, 0.049f) << i;
    const auto& d = hemisphere()[i];
    sum += wi;
    z2 += wi * d[2] * d[2];
    x4 += wi * std::pow(d[0], 4);
    x2y2 += wi * d[0] * d[0] * d[1] * d[1];
  }
  EXPECT_NEAR(w.values()[0], 0.0353, 5e-4);
  // Whole-sphere integrals: 4 pi, 4 pi / 3, 4 pi / 5, 4 pi / 15.
  EXPECT_NEAR(sum, kFourPi, 1e-4);
  EXPECT_NEAR(z2, kFourPi / 3.0, 1e-4);
  EXPECT_NEAR(x4, kFourPi / 5.0, 1e-4);
  EXPECT_NEAR(x2y2, kFourPi / 15.0, 1e-4);
}

TEST(Fmls, FittedWeightsSmallCasesAndRefusals) {
  // One constant basis function on three vertices: the minimum-norm answer shares 4 pi equally.
  const float c = static_cast<float>(1.0 / std::sqrt(kFourPi));
  auto w = IntegrationWeights::fitted(3, 1, std::vector<float>{c, c, c});
  ASSERT_TRUE(w);
  for (float x : w->values()) EXPECT_NEAR(x, kFourPi / 3.0, 1e-5);
  // A zero design has no singular value above the cut: all weights 0, still a result.
  w = IntegrationWeights::fitted(2, 2, std::vector<float>(4, 0.0f));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->values()[0], 0.0f);
  EXPECT_EQ(w->values()[1], 0.0f);
  EXPECT_FALSE(IntegrationWeights::fitted(0, 1, std::vector<float>{}));
  EXPECT_FALSE(IntegrationWeights::fitted(3, 0, std::vector<float>{}));
  EXPECT_FALSE(IntegrationWeights::fitted(3, 1, std::vector<float>{c, c}));
  EXPECT_FALSE(IntegrationWeights::fitted(3, 1, std::vector<float>{c, c, c, c}));
  EXPECT_FALSE(IntegrationWeights::fitted(3, 1, std::vector<float>{c, NAN, c}));
  EXPECT_FALSE(IntegrationWeights::fitted(3, 1, std::vector<float>{c, INFINITY, c}));
}

// Path 0 - 1 - 2 with the middle vertex listing 2 before 0: lobes 0 (vertex 0) and 1 (vertex 2)
// meet at vertex 1, found in the order [1, 0].
TEST(Fmls, MergeRatio) {
  const Graph g(Adjacency{{1}, {2, 0}, {1}});
  const std::vector<float> a{1.0f, 0.6f, 0.8f};
  const float w = g.weights.values()[0];
  {
    // 1.0 never merges: vertex 1 is deferred and joins the first lobe found, the one of vertex 2.
    auto lobes = g.fmls(1.0f).segment(a);
    ASSERT_EQ(lobes.size(), 2u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(lobes[0].peak_vertex, 2u);
    EXPECT_FLOAT_EQ(lobes[0].integral, 1.4f * w);
    EXPECT_EQ(lobes[1].vertices, (std::vector<std::size_t>{0}));
  }
  {
    // 0.5: 0.6 / 0.8 > 0.5 fuses both into lobe 0 (the smaller id), which keeps the larger peak.
    auto lobes = g.fmls(0.5f).segment(a);
    ASSERT_EQ(lobes.size(), 1u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{0, 2, 1}));
    EXPECT_EQ(lobes[0].peak_vertex, 0u);
    EXPECT_EQ(lobes[0].peak_value, 1.0f);
    EXPECT_FLOAT_EQ(lobes[0].integral, 2.4f * w);
  }
  {
    // Exactly at the ratio (0.4 / 0.8 = 0.5) the vertex is deferred, not merged.
    auto lobes = g.fmls(0.5f).segment(std::vector<float>{1.0f, 0.4f, 0.8f});
    ASSERT_EQ(lobes.size(), 2u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{2, 1}));
  }
}

// A vertex deferred towards lobe X whose lobe is merged later into Z: it joins X's root.
TEST(Fmls, DeferredVertexFollowsItsLobeIntoAMerge) {
  // Vertices: Y = 0, Z = 1, X = 2, d = 3 (touches X then Y), m = 4 (touches X then Z).
  const Graph g(Adjacency{{3}, {4}, {3, 4}, {2, 0}, {2, 1}});
  const std::vector<float> a{1.0f, 0.5f, 0.45f, 0.4f, 0.3f};
  auto lobes = g.fmls(0.5f).segment(a);
  ASSERT_EQ(lobes.size(), 2u);
  // Lobe 1 (Z) absorbed lobe 2 (X) when m arrived; d was deferred (0.4 / 1.0) and follows X.
  EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{1, 2, 4, 3}));
  EXPECT_EQ(lobes[0].peak_vertex, 1u);
  EXPECT_EQ(lobes[1].vertices, (std::vector<std::size_t>{0}));
}

TEST(Fmls, SmallLobes) {
  const Graph g(Adjacency{{1}, {0, 2}, {1}});
  const float w = g.weights.values()[0];
  {
    // A single positive vertex: one lobe, integral |a w|, direction the negated vertex direction.
    auto lobes = g.fmls(1.0f).segment(std::vector<float>{0.0f, -0.0f, 2.5f});
    ASSERT_EQ(lobes.size(), 1u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{2}));
    EXPECT_EQ(lobes[0].integral, static_cast<float>(2.5 * static_cast<double>(w)));
    EXPECT_EQ(lobes[0].peak_value, 2.5f);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(lobes[0].mean_direction[k], -g.dirs[2][k]);
  }
  {
    // Equal magnitudes: the lower index is visited first and stays the peak.
    auto lobes = g.fmls(1.0f).segment(std::vector<float>{0.0f, 1.0f, 1.0f});
    ASSERT_EQ(lobes.size(), 1u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(lobes[0].peak_vertex, 1u);
  }
  {
    // A negative lobe is grown but never reported; a positive neighbour starts its own lobe.
    auto lobes = g.fmls(0.0f).segment(std::vector<float>{-3.0f, 1.0f, -2.0f});
    ASSERT_EQ(lobes.size(), 1u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{1}));
    EXPECT_EQ(lobes[0].peak_value, 1.0f);
    EXPECT_TRUE(g.fmls(1.0f).segment(std::vector<float>{-1.0f, -2.0f, -3.0f}).empty());
  }
  {
    // Non-finite and zero amplitudes belong to no lobe; nothing usable, or a wrong count, gives nothing.
    auto lobes = g.fmls(1.0f).segment(std::vector<float>{NAN, 1.0f, INFINITY});
    ASSERT_EQ(lobes.size(), 1u);
    EXPECT_EQ(lobes[0].vertices, (std::vector<std::size_t>{1}));
    EXPECT_TRUE(g.fmls(1.0f).segment(std::vector<float>{0.0f, NAN, -INFINITY}).empty());
    EXPECT_TRUE(g.fmls(1.0f).segment(std::vector<float>{1.0f, 1.0f}).empty());
  }
}

TEST(Fmls, Thresholds) {
  const Graph g(Adjacency{{}, {}, {}});
  const std::vector<float> a{3.0f, 2.0f, 1.0f};
  const float w = g.weights.values()[0];
  struct Case {
    float integral_threshold, peak_threshold;
    std::size_t expected;
  };
  for (const Case& c : {Case{0.0f, 0.0f, 3}, Case{0.0f, 2.0f, 2}, Case{0.0f, 2.5f, 1},
                        Case{static_cast<float>(2.0 * static_cast<double>(w)), 0.0f, 2}, Case{0.0f, 4.0f, 0}}) {
    auto lobes = g.fmls(1.0f, c.integral_threshold, c.peak_threshold).segment(a);
    ASSERT_EQ(lobes.size(), c.expected) << c.integral_threshold << " " << c.peak_threshold;
    for (std::size_t i = 0; i < lobes.size(); ++i) EXPECT_EQ(lobes[i].peak_vertex, i);  // largest integral first
  }
}

TEST(Fmls, Odf8CrossingAndEquatorLobes) {
  const auto weights = odf8_fitted_weights();
  Fmls fmls(hemisphere(), odf8_adjacency(), weights, 0.0f, 0.0f, 1.0f);
  const Vec3f f1 = unit(1, 0, 0.05), f2 = unit(0.2, 1, 0.6);
  const auto check = [&](const std::vector<Lobe>& lobes) {
    // Both fibres, the stronger one first; the x fibre's lobe wraps across the equator.
    ASSERT_GE(lobes.size(), 2u);
    EXPECT_GT(std::fabs(dot(lobes[0].mean_direction, f1)), std::cos(3.0 * std::numbers::pi / 180.0));
    EXPECT_GT(std::fabs(dot(lobes[1].mean_direction, f2)), std::cos(3.0 * std::numbers::pi / 180.0));
    EXPECT_NEAR(dot(lobes[0].mean_direction, lobes[0].mean_direction), 1.0, 1e-6);
    for (std::size_t i = 2; i < lobes.size(); ++i) EXPECT_LT(lobes[i].integral, 0.01f * lobes[1].integral);
    bool below = false, above = false;
    for (auto v : lobes[0].vertices) (dot(hemisphere()[v], f1) < 0 ? below : above) = true;
    EXPECT_TRUE(below && above);
  };
  const auto first = fmls.segment(odf({{f1, 2.0f}, {f2, 1.0f}}));
  check(first);
  // The scratch is reused: another vector in between does not change the answer.
  fmls.segment(odf({{unit(0, 0, 1), 1.0f}}));
  const auto again = fmls.segment(odf({{f1, 2.0f}, {f2, 1.0f}}));
  check(again);
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].vertices, first[i].vertices);
    EXPECT_EQ(again[i].integral, first[i].integral);
    EXPECT_EQ(again[i].mean_direction, first[i].mean_direction);
  }
  // Every positive vertex of the amplitude vector lands in exactly one reported lobe.
  std::vector<int> seen(kOdf8Hemisphere, 0);
  for (const auto& l : first)
    for (auto v : l.vertices) ++seen[v];
  const auto a = odf({{f1, 2.0f}, {f2, 1.0f}});
  for (std::size_t i = 0; i < kOdf8Hemisphere; ++i) EXPECT_EQ(seen[i], a[i] > 0.0f ? 1 : 0) << i;
}

TEST(Fmls, MismatchedSizesAreAProgrammingError) {
  const Adjacency adj(3);
  const auto w = IntegrationWeights::uniform(2);
  const std::vector<Vec3f> d(3, Vec3f{0, 0, 1});
  EXPECT_THROW(Fmls(d, adj, w, 0.0f, 0.0f, 1.0f), std::logic_error);
}
