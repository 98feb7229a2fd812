/*
 * Tests the fixel QC measures (threshold resolution, angle cosine, primary-fixel coherence,
 * threshold elasticity, fixel chains and the b-table check) on tiny datasets built from voxel
 * lists. Each measure reads the scalar per-fixel metric named in the settings, gates fixels by a
 * quantile or fixed threshold, and links neighbouring voxels whose fixels align within an angle. A
 * measure's result is empty when nothing was evaluated, and errors are compared as whole strings,
 * including which check fails first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zvf/builder.hpp"
#include "zvf/fixel_qc/btable.hpp"
#include "zvf/fixel_qc/chains.hpp"
#include "zvf/fixel_qc/coherence.hpp"
#include "zvf/fixel_qc/settings.hpp"

using namespace vistrel::zvf;

namespace {

struct Fixel {
  Vec3f dir;
  float metric;
};
// A masked voxel at (i, j, k) and its fixels.
struct Voxel {
  std::size_t i, j, k;
  std::vector<Fixel> fixels;
};

// Voxel sizes on the diagonal with no translation.
Affine4 diag_affine(double x, double y, double z) {
  return {{{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}};
}

// Voxels must be listed in row-major order of their positions.
ZvfDataset make_dataset(const std::array<std::uint64_t, 3>& dims, const std::vector<Voxel>& voxels,
                        const Affine4& affine = diag_affine(1, 1, 1)) {
  // Row-major index: for dims {3, 2, 1}, voxel (2, 1, 0) sets entry (2 * 2 + 1) * 1 + 0 = 5.
  std::vector<std::uint8_t> mask(dims[0] * dims[1] * dims[2], 0);
  for (const Voxel& v : voxels) mask[(v.i * dims[1] + v.j) * dims[2] + v.k] = 1;
  ZvfBuilder b(affine, dims, std::move(mask));
  std::vector<float> metric;
  for (const Voxel& v : voxels) {
    for (const Fixel& f : v.fixels) {
      b.directions.push_back(f.dir);
      metric.push_back(f.metric);
    }
    // Each voxel pushes the running fixel count, so a voxel without fixels repeats the previous
    // value.
    b.offsets.push_back(static_cast<std::uint32_t>(b.directions.size()));
  }
  // The metric floats are copied raw into a one-column Float32 DPF; the copy is skipped when there
  // are no fixels.
  std::vector<std::uint8_t> bytes(metric.size() * 4);
  if (!metric.empty()) std::memcpy(bytes.data(), metric.data(), bytes.size());
  b.set_dpf_data("amplitude", std::move(bytes), 1, DType::Float32);
  return *std::move(b).finalize();
}

// n voxels along the first axis, one fixel each with direction `dir` and metric 1.
ZvfDataset row(std::size_t n, Vec3f dir, const Affine4& affine = diag_affine(1, 1, 1)) {
  std::vector<Voxel> voxels;
  for (std::size_t i = 0; i < n; ++i) voxels.push_back({i, 0, 0, {{dir, 1.0f}}});
  return make_dataset({n, 1, 1}, voxels, affine);
}

// Quantile 0 keeps every fixel, because the quantile gate is inclusive; the angle is 15 degrees.
FixelQcSettings settings(ThresholdRule rule = Quantile{0.0f}, float angle = 15.0f) {
  return {"amplitude", rule, angle};
}

// Success becomes "ok", so a failed comparison prints both sides as text.
template <class T>
std::string error_of(const ZvfResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Only for valid rules, since the outer result is dereferenced; the inner optional is empty when
// there is no value to pick.
std::optional<float> threshold(std::vector<float> v, ThresholdRule rule) {
  return *resolve_threshold_value(v, rule);
}

}  // namespace

// The element at position floor(q * n) of the sorted values: 0.99 on five values gives floor(4.95)
// = 4, the value 5; 0.25 on four gives position 1, the value 2.
TEST(FixelQcThreshold, QuantileSelectsOneOrderStatistic) {
  EXPECT_EQ(threshold({3, 1, 2, 5, 4}, Quantile{0.5f}), 3.0f);    // position floor(2.5) = 2
  EXPECT_EQ(threshold({3, 1, 2, 5, 4}, Quantile{0.0f}), 1.0f);
  EXPECT_EQ(threshold({3, 1, 2, 5, 4}, Quantile{0.99f}), 5.0f);
  EXPECT_EQ(threshold({3, 1, 2, 5}, Quantile{0.25f}), 2.0f);      // never interpolated
  EXPECT_EQ(threshold({}, Quantile{0.5f}), std::nullopt);
  // A fixed value passes through even when there are no values.
  EXPECT_EQ(threshold({}, FixedValue{2.5f}), 2.5f);
  // IEEE total order: -NaN first, -0 before +0, +NaN last.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Sorted: -NaN, -0, +0, 1, +NaN; quantiles 0, 0.2, 0.4 and 0.9 pick positions 0, 1, 2 and 4.
  const std::vector<float> v = {nan, 1.0f, 0.0f, -0.0f, -nan};
  const float lo = *threshold(v, Quantile{0.0f});
  EXPECT_TRUE(std::isnan(lo) && std::signbit(lo));
  const float hi = *threshold(v, Quantile{0.9f});
  EXPECT_TRUE(std::isnan(hi) && !std::signbit(hi));
  const float z = *threshold(v, Quantile{0.2f});
  EXPECT_TRUE(z == 0.0f && std::signbit(z));
  EXPECT_FALSE(std::signbit(*threshold(v, Quantile{0.4f})));
}

TEST(FixelQcThreshold, InvalidRulesAndAngles) {
  const std::vector<float> v = {1.0f};
  const std::string q = "invalid argument: threshold quantile must be within [0, 1), found ";
  EXPECT_EQ(error_of(resolve_threshold_value(v, Quantile{1.0f})), q + "1");
  EXPECT_EQ(error_of(resolve_threshold_value(v, Quantile{-0.25f})), q + "-0.25");
  // The quantile is validated before the empty input is considered.
  EXPECT_EQ(error_of(resolve_threshold_value({}, Quantile{std::nanf("")})), q + "NaN");
  EXPECT_EQ(error_of(resolve_threshold_value(v, FixedValue{INFINITY})),
            "invalid argument: numeric threshold override must be finite");
  const std::string a = "invalid argument: angle_degrees must be finite and within [0, 90], found ";
  EXPECT_EQ(error_of(angle_cosine(95.0f)), a + "95");
  EXPECT_EQ(error_of(angle_cosine(-0.5f)), a + "-0.5");
  EXPECT_EQ(error_of(angle_cosine(NAN)), a + "NaN");
  // The cosine of 90 degrees is a tiny positive number, not 0, which the right-angle test relies
  // on.
  EXPECT_EQ(*angle_cosine(90.0f), 6.123233995736766e-17);
  EXPECT_EQ(*angle_cosine(0.0f), 1.0);
}

// One masked voxel with no fixels: every measure is empty, yet the b-table check still lists 24
// candidates and keeps the first label as best.
TEST(FixelQc, DatasetWithoutFixels) {
  const ZvfDataset empty = make_dataset({3, 3, 3}, {{1, 1, 1, {}}});
  const auto p = *compute_primary_coherence(empty, settings(Quantile{0.5f}));
  EXPECT_FALSE(p.coherence);
  EXPECT_FALSE(p.threshold);
  EXPECT_EQ(p.evaluated_voxels, 0u);
  EXPECT_EQ(p.connected_voxels, 0u);
  EXPECT_FALSE(*coherence_threshold_elasticity(empty, settings()));
  const auto c = *compute_fixel_chains(empty, settings());
  EXPECT_FALSE(c.chain_length_mm);
  EXPECT_FALSE(c.chain_weight_over_20mm);
  const auto b = *check_btable(empty, settings());
  ASSERT_EQ(b.candidates.size(), 24u);
  for (const auto& cand : b.candidates) EXPECT_FALSE(cand.score) << cand.label;
  EXPECT_EQ(b.best, "012");
  EXPECT_TRUE(b.current_is_best);
  EXPECT_FALSE(b.current_score);
  EXPECT_FALSE(b.best_score);
}

TEST(FixelQc, StraightRowAlongTheFirstAxis) {
  // With quantile 0, every metric of 1 passes, and each voxel links to its neighbour along x.
  for (std::size_t n : {2u, 5u}) {
    const ZvfDataset d = row(n, {1, 0, 0});
    const auto p = *compute_primary_coherence(d, settings());
    EXPECT_EQ(p.coherence, 1.0);
    EXPECT_EQ(p.evaluated_voxels, n);
    EXPECT_EQ(p.connected_voxels, n);
    EXPECT_EQ(p.threshold, 1.0f);
    const auto c = *compute_fixel_chains(d, settings());
    EXPECT_EQ(c.chain_length_mm, double(n - 1));  // each link counted once
    // A chain of at most 4 mm stays under 20 mm.
    EXPECT_EQ(c.chain_weight_over_20mm, 0.0);
    // A sign flip of all directions changes no chain: equal scores keep the earlier label.
    const auto b = *check_btable(d, settings());
    EXPECT_EQ(b.best, "012");
    EXPECT_TRUE(b.current_is_best);
    EXPECT_EQ(b.candidates[1].label, "012fx");
    EXPECT_EQ(b.candidates[1].score, b.current_score);
  }
  // A lone voxel is evaluated but has no neighbour, so coherence is 0 rather than empty.
  const ZvfDataset single = row(1, {1, 0, 0});
  const auto p = *compute_primary_coherence(single, settings());
  EXPECT_EQ(p.evaluated_voxels, 1u);
  EXPECT_EQ(p.connected_voxels, 0u);
  EXPECT_EQ(p.coherence, 0.0);
  EXPECT_EQ(compute_fixel_chains(single, settings())->chain_length_mm, 0.0);
}

// Directions along y never link a row along x; swapping the first two axes links all five voxels
// (4 mm), and "120" ties but comes later in the list.
TEST(FixelQc, RowAcrossItsDirectionIsUndoneByTheFirstMatchingLabel) {
  const ZvfDataset d = row(5, {0, 1, 0});
  EXPECT_EQ(compute_primary_coherence(d, settings())->coherence, 0.0);
  EXPECT_EQ(compute_fixel_chains(d, settings())->chain_length_mm, 0.0);
  const auto b = *check_btable(d, settings());
  EXPECT_EQ(b.best, "102");
  EXPECT_FALSE(b.current_is_best);
  EXPECT_EQ(b.current_score, 0.0);
  EXPECT_EQ(b.best_score, 4.0);
  ASSERT_EQ(b.candidates[12].label, "120");
  EXPECT_EQ(b.candidates[12].score, 4.0);  // as long, but later
  // Candidates come in the order of kBTableLabels.
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(b.candidates[i].label, kBTableLabels[i]);
}

TEST(FixelQc, AnisotropicVoxels) {
  // A step along the third axis of 1 x 1 x 3 mm voxels is 3 mm long.
  std::vector<Voxel> zrow;
  // Two links of 3 mm each give the expected 6 mm.
  for (std::size_t k = 0; k < 3; ++k) zrow.push_back({0, 0, k, {{{0, 0, 1}, 1.0f}}});
  EXPECT_EQ(compute_fixel_chains(make_dataset({1, 1, 3}, zrow, diag_affine(1, 1, 3)), settings())->chain_length_mm,
            6.0);
  // The world direction (1, 0, 1)/sqrt 2 steps to (1, 0, 0) on that grid but to (1, 0, 1) on an isotropic one.
  const float h = static_cast<float>(std::sqrt(0.5));
  // Two voxels along x on a 2 x 1 x 2 grid: in grid units the direction shrinks along the third
  // axis, so it points to the x neighbour, while on the isotropic grid it points diagonally to an
  // unmasked voxel.
  const std::vector<Voxel> pair = {{0, 0, 0, {{{h, 0, h}, 1.0f}}}, {1, 0, 0, {{{h, 0, h}, 1.0f}}}};
  EXPECT_EQ(compute_primary_coherence(make_dataset({2, 1, 2}, pair, diag_affine(1, 1, 3)), settings())->coherence, 1.0);
  EXPECT_EQ(compute_primary_coherence(make_dataset({2, 1, 2}, pair), settings())->coherence, 0.0);
}

// 11 voxels of 2 mm give 10 links, exactly 20 mm, which already counts; 20 unit voxels give 19 mm
// and 21 give 20 mm.
TEST(FixelQc, ChainOfExactlyTwentyMillimetres) {
  EXPECT_EQ(compute_fixel_chains(row(11, {1, 0, 0}, diag_affine(2, 2, 2)), settings())->chain_weight_over_20mm, 1.0);
  EXPECT_EQ(compute_fixel_chains(row(20, {1, 0, 0}), settings())->chain_weight_over_20mm, 0.0);  // 19 mm
  EXPECT_EQ(compute_fixel_chains(row(21, {1, 0, 0}), settings())->chain_weight_over_20mm, 1.0);
}

// The quantile gate keeps metric >= threshold, the fixed value only metric > threshold: a fixed 1
// on metrics of 1 evaluates nothing, while 0.5 keeps all four.
TEST(FixelQc, GatesQuantileInclusiveFixedValueExclusive) {
  const ZvfDataset d = row(4, {1, 0, 0});
  EXPECT_EQ(compute_primary_coherence(d, settings(Quantile{0.0f}))->evaluated_voxels, 4u);
  const auto fixed = *compute_primary_coherence(d, settings(FixedValue{1.0f}));
  EXPECT_EQ(fixed.evaluated_voxels, 0u);
  EXPECT_FALSE(fixed.coherence);
  EXPECT_FALSE(compute_fixel_chains(d, settings(FixedValue{1.0f}))->chain_length_mm);
  EXPECT_EQ(compute_primary_coherence(d, settings(FixedValue{0.5f}))->evaluated_voxels, 4u);
}

// 90 degrees is valid, but the perpendicular dot product of 0 is below the tiny cosine, so nothing
// links.
TEST(FixelQc, RightAngleIsAcceptedButPerpendicularNeighboursNeverAlign) {
  const std::vector<Voxel> v = {{0, 0, 0, {{{1, 0, 0}, 1.0f}}}, {1, 0, 0, {{{0, 1, 0}, 1.0f}}}};
  const auto p = *compute_primary_coherence(make_dataset({2, 1, 1}, v), settings(Quantile{0.0f}, 90.0f));
  EXPECT_EQ(p.evaluated_voxels, 2u);
  EXPECT_EQ(p.connected_voxels, 0u);
}

// With equal metrics, the y fixel listed first is primary and does not link; when the x fixel is
// larger, both voxels connect.
TEST(FixelQc, PrimaryFixelTiesKeepTheEarlierFixel) {
  auto two = [](float second) {
    return make_dataset({2, 1, 1}, {{0, 0, 0, {{{0, 1, 0}, 1.0f}, {{1, 0, 0}, second}}}, {1, 0, 0, {{{1, 0, 0}, 1.0f}}}});
  };
  EXPECT_EQ(compute_primary_coherence(two(1.0f), settings())->connected_voxels, 0u);
  EXPECT_EQ(compute_primary_coherence(two(2.0f), settings())->connected_voxels, 2u);
}

TEST(FixelQc, ThresholdElasticity) {
  // Voxels 0 and 1 (metric 1) are incoherent, 2 and 3 (metric 2) coherent: the threshold 1 gives
  // coherence 4/6 at 0.8 and 1 at 1.25 times it.
  const std::vector<Voxel> v = {{0, 0, 0, {{{1, 0, 0}, 1.0f}}},
                                {1, 0, 0, {{{0, 0, 1}, 1.0f}}},
                                {2, 0, 0, {{{0, 1, 0}, 2.0f}}},
                                {2, 1, 0, {{{0, 1, 0}, 2.0f}}}};
  const ZvfDataset d = make_dataset({3, 2, 1}, v);
  // The outer result and then the optional are dereferenced; log(1 / (4/6)) / log(1.25 / 0.8)
  // gives log 1.5 / log 1.5625.
  EXPECT_DOUBLE_EQ(**coherence_threshold_elasticity(d, settings()), std::log(1.5) / std::log(1.5625));
  // A threshold of 2 leaves no coherence at 1.25 times it; a threshold of 0 has no elasticity.
  EXPECT_FALSE(*coherence_threshold_elasticity(d, settings(Quantile{0.5f})));
  EXPECT_FALSE(*coherence_threshold_elasticity(d, settings(FixedValue{0.0f})));
}

// The lambda builds one voxel per row along x, each with one x-directed fixel, and stores m as
// that DPF.
TEST(FixelQc, MetricChecks) {
  auto with_metric = [](std::vector<float> m, const char* name = "amplitude", std::size_t ncols = 1,
                        DType dtype = DType::Float32) {
    ZvfBuilder b(diag_affine(1, 1, 1), {m.size() / ncols, 1, 1}, std::vector<std::uint8_t>(m.size() / ncols, 1));
    for (std::size_t i = 0; i < m.size() / ncols; ++i) {
      b.directions.push_back({1, 0, 0});
      b.offsets.push_back(static_cast<std::uint32_t>(i + 1));
    }
    std::vector<std::uint8_t> bytes(m.size() * 4);
    std::memcpy(bytes.data(), m.data(), bytes.size());
    // Int64 elements take 8 bytes, so the buffer is doubled to fit the element count.
    if (dtype == DType::Int64) bytes.resize(bytes.size() * 2);
    b.set_dpf_data(name, std::move(bytes), ncols, dtype);
    return *std::move(b).finalize();
  };
  // Rows count from 0: -0.5 is at row 3, and all four measures report the same error.
  const std::string neg = "invalid argument: primary DPF 'amplitude' contains a negative value at row 3";
  const ZvfDataset negative = with_metric({1, 1, 1, -0.5f, 1});
  EXPECT_EQ(error_of(compute_primary_coherence(negative, settings())), neg);
  EXPECT_EQ(error_of(coherence_threshold_elasticity(negative, settings())), neg);
  EXPECT_EQ(error_of(compute_fixel_chains(negative, settings())), neg);
  EXPECT_EQ(error_of(check_btable(negative, settings())), neg);
  // -0 is accepted; the NaN at row 2 is reported before the -1 at row 3, so the first bad row
  // wins.
  EXPECT_EQ(error_of(compute_fixel_chains(with_metric({1, -0.0f, NAN, -1}), settings())),
            "invalid argument: primary DPF 'amplitude' contains a non-finite value at row 2");
  EXPECT_EQ(error_of(compute_fixel_chains(with_metric({1, 2}, "qc_class"), {"qc_class", Quantile{0.0f}, 15.0f})),
            "invalid argument: 'qc_class' is a reserved QC classification DPF and cannot be used as the primary "
            "metric");
  EXPECT_EQ(error_of(compute_fixel_chains(with_metric({1, 2}), {"fa", Quantile{0.0f}, 15.0f})),
            "invalid argument: requested primary DPF 'fa' does not exist");
  EXPECT_EQ(error_of(compute_fixel_chains(with_metric({1, 2, 3, 4}, "amplitude", 2), settings())),
            "invalid argument: primary DPF 'amplitude' has 2 columns; expected a scalar field");
  EXPECT_EQ(error_of(compute_fixel_chains(with_metric({1, 2}, "amplitude", 1, DType::Int64), settings())),
            "unsupported dtype: primary DPF 'amplitude' uses unsupported scalar dtype int64");
  // A metric of 0 everywhere is valid: every fixel is eligible but the weights sum to 0.
  const ZvfDataset zero = with_metric({0, 0, 0});
  EXPECT_FALSE(compute_fixel_chains(zero, settings())->chain_length_mm);
  EXPECT_EQ(compute_primary_coherence(zero, settings())->evaluated_voxels, 3u);
}

TEST(FixelQc, OrderOfTheChecks) {
  // A zero voxel size on the second axis makes the linear part singular.
  const Affine4 singular = diag_affine(1, 0, 1);
  const ZvfDataset d = row(3, {1, 0, 0}, singular);
  const std::string header = "format error: VOXEL_TO_RASMM has a singular linear part";
  const std::string quantile = "invalid argument: threshold quantile must be within [0, 1), found 1";
  const std::string angle = "invalid argument: angle_degrees must be finite and within [0, 90], found 95";
  // Primary: angle, metric, header, threshold. Chains: angle, metric, threshold, header.
  EXPECT_EQ(error_of(compute_primary_coherence(d, settings(Quantile{1.0f}))), header);
  EXPECT_EQ(error_of(compute_primary_coherence(d, settings(Quantile{1.0f}, 95.0f))), angle);
  // The chains measure checks the threshold before the header.
  EXPECT_EQ(error_of(compute_fixel_chains(d, settings(Quantile{1.0f}))), quantile);
  EXPECT_EQ(error_of(compute_fixel_chains(d, settings())), header);
  EXPECT_EQ(error_of(compute_fixel_chains(d, settings(Quantile{1.0f}, 95.0f))), angle);
  // The b-table check tests the header before anything else.
  EXPECT_EQ(error_of(check_btable(d, settings(Quantile{1.0f}, 95.0f))), header);
  EXPECT_EQ(error_of(check_btable(row(3, {1, 0, 0}), settings(Quantile{1.0f}, 95.0f))), angle);
}

TEST(FixelQc, BTableLabelsActInTheGridAxes) {
  // Oblique grid axes: voxel steps along world (2, 1, 0) and (-1, 2, 0) with lengths sqrt 5; a row
  // along the first grid axis whose directions lie along the second grid axis is undone by "102"
  // applied in the grid's own axes.
  const Affine4 oblique = {{{2, -1, 0, 0}, {1, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  // The directions (-1, 2, 0) / sqrt 5 lie along the second grid axis; the best score is three
  // links of sqrt 5 mm each.
  const float s = static_cast<float>(1 / std::sqrt(5.0));
  const auto b = *check_btable(row(4, {-s, 2 * s, 0}, oblique), settings());
  EXPECT_EQ(b.best, "102");
  EXPECT_EQ(b.current_score, 0.0);
  EXPECT_NEAR(*b.best_score, 3 * std::sqrt(5.0), 1e-12);
}
