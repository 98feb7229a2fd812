/*
 * Checks the SHORE propagator scalar formulas and the microstructure pipeline built on them. The
 * first tests check the basis block table, the MSD series, E(0) prediction and the NaN results for
 * unusable inputs. Later tests run compute_microstructure on tiny (X, 1, 1) volumes from
 * two_term_volume, whose voxels differ only in one coefficient. Each run's values, outlier report,
 * display statistics and sink lines are compared with a recomputation from the per-voxel
 * functions. The last test embeds those results through a ZvfBuilder and reads them back as
 * per-voxel arrays and header JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/qspace.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/microstructure.hpp"
#include "core/shore/propagator_scalars.hpp"
#include "zvf/builder.hpp"
#include "zvf/dataset.hpp"
#include "zvf/format.hpp"

using namespace vistrel;

namespace {

// The message form of "{:.3e}" (tested with the other formats).
std::string exp3(double v) { return zvf::fmt_exp(v, 3); }

// (X, 1, 1, K) coefficients; voxel x has c(0,0,0) = 1 and c(1,0,0) = t[x] (t NaN: all zero).
NdArray<float> two_term_volume(const std::vector<float>& t, std::size_t k) {
  // Each entry of t becomes one voxel along x. Coefficients from index 2 upward are never written,
  // so voxels differ only in c(1,0,0).
  NdArray<float> c({t.size(), 1, 1, k});
  for (std::size_t x = 0; x < t.size(); ++x) {
    if (std::isnan(t[x])) continue;
    c.at(x, 0, 0, 0) = 1.0f;
    c.at(x, 0, 0, 1) = t[x];
  }
  return c;
}

// Marks every voxel of the (nx, 1, 1) grid as inside, matching the grid two_term_volume produces.
NdArray<bool> full_mask(std::size_t nx) { return NdArray<bool>({nx, 1, 1}, true); }

}  // namespace

TEST(PropagatorScalars, BlockTableAndSeries) {
  // An order-3 basis gives 14 coefficients, and its block table below is checked entry by entry.
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(ShoreBasis(3, 700.0));
  EXPECT_EQ(info.k, 14u);
  EXPECT_EQ(info.radial_order, 3u);
  // Each row is {offset, size, n, l}. The offsets accumulate the sizes: 0, 1, 2, 3, then 3 + 5 =
  // 8, 9, and 9 + 5 = 14 = k. Size 5 appears exactly where l = 2 (2l + 1).
  const std::vector<std::array<std::size_t, 4>> expected = {{0, 1, 0, 0}, {1, 1, 1, 0}, {2, 1, 2, 0},
                                                            {3, 5, 2, 2}, {8, 1, 3, 0}, {9, 5, 3, 2}};
  ASSERT_EQ(info.blocks.size(), expected.size());
  for (std::size_t b = 0; b < expected.size(); ++b) {
    EXPECT_EQ(info.blocks[b].offset, expected[b][0]) << b;
    EXPECT_EQ(info.blocks[b].size, expected[b][1]) << b;
    EXPECT_EQ(info.blocks[b].n, expected[b][2]) << b;
    EXPECT_EQ(info.blocks[b].l, expected[b][3]) << b;
  }
  // F_n = 2F1(-n, 5/2; 3/2; 2) = sum_k C(n, k) (-2)^k (2k + 3) / 3, since (5/2)_k / (3/2)_k = (2k + 3) / 3.
  EXPECT_DOUBLE_EQ(msd_series(0), 1.0);
  // Traced through the sum: n = 1 gives 1 - 10/3 = -7/3, and n = 2 gives 1 - 20/3 + 28/3 = 11/3.
  EXPECT_DOUBLE_EQ(msd_series(1), -7.0 / 3.0);
  EXPECT_DOUBLE_EQ(msd_series(2), 11.0 / 3.0);
  for (std::uint32_t n = 0; n <= 16; ++n) {
    // The reference sum is built in long double. `magnitude` collects the absolute terms so the
    // tolerance scales with the cancellation.
    long double sum = 0.0L, magnitude = 0.0L, binom = 1.0L;
    for (std::uint32_t k = 0; k <= n; ++k) {
      const long double term = binom * std::pow(-2.0L, static_cast<long double>(k)) * (2.0L * k + 3.0L) / 3.0L;
      sum += term;
      magnitude += std::abs(term);
      // Advances C(n, k) to C(n, k + 1). At k = n it becomes 0 and is never used.
      binom = binom * (n - k) / (k + 1);
    }
    // The alternating terms cancel: double precision holds relative to their magnitude.
    EXPECT_NEAR(msd_series(n), static_cast<double>(sum), static_cast<double>(1e-15L * n * magnitude)) << n;
  }
}

TEST(PropagatorScalars, PredictedE0IsTheZeroQRowOfTheDesignMatrix) {
  for (std::uint32_t order : {2u, 6u, 9u}) {
    const ShoreBasis basis(order, 520.0);
    // One b = 0 measurement with a zero gradient, so the design matrix has a single row: the q = 0
    // row.
    const GradientTable table = *GradientTable::create({0.0}, {{0.0, 0.0, 0.0}}, 0.03, 0.01);
    const Eigen::MatrixXd a = basis.design_matrix(table);
    // Seeding with the order makes each order's random coefficient vector reproducible.
    std::mt19937 rng(order);
    std::normal_distribution<double> g;
    std::vector<double> c(basis.size());
    for (double& x : c) x = g(rng);
    const double direct = a.row(0).dot(Eigen::Map<const Eigen::VectorXd>(c.data(), static_cast<Eigen::Index>(c.size())));
    const ScalarBasisInfo info = ScalarBasisInfo::from_basis(basis);
    // Relative tolerance of 1e-12 against the direct row-times-coefficients product.
    EXPECT_NEAR(predict_e0(c, info), direct, 1e-12 * std::abs(direct)) << order;
  }
}

TEST(PropagatorScalars, UnusableE0AndDirections) {
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(ShoreBasis(4, 700.0));
  // `zero` has E(0) = 0. `pure` has only the first coefficient set, to 2.
  std::vector<double> zero(info.k, 0.0), pure(info.k, 0.0);
  pure[0] = 2.0;
  // Every scalar on the all-zero vector must come out NaN, including both direction-dependent
  // ones.
  for (double s : {rtop(zero, info), msd(zero, info), qiv(zero, info), non_gaussianity(zero, info),
                   rtap(zero, info, {1, 0, 0}), rtpp(zero, info, {1, 0, 0})})
    EXPECT_TRUE(std::isnan(s));
  // An isotropic-only vector has non-Gaussianity exactly 0, not merely close to it.
  EXPECT_EQ(non_gaussianity(pure, info), 0.0);
  const double nan = std::nan("");
  // The directions are zero-length, NaN, infinite, and one whose squared components overflow a
  // double (1e300² = inf). Each must make RTAP and RTPP NaN.
  for (const std::array<double, 3>& u :
       {std::array<double, 3>{0, 0, 0}, {nan, 0, 1}, {INFINITY, 0, 0}, {1e300, 1e300, 0}})
    EXPECT_TRUE(std::isnan(rtap(pure, info, u)) && std::isnan(rtpp(pure, info, u)));
  // A tiny direction is still a direction.
  EXPECT_NEAR(rtap(pure, info, {1e-100, 0, 0}), 2 * M_PI * 700.0, 1e-9 * 2 * M_PI * 700.0);
  // A negative E(0) is usable.
  std::vector<double> negative(info.k, 0.0);
  negative[0] = -2.0;
  EXPECT_NEAR(rtop(negative, info), std::pow(2 * M_PI * 700.0, 1.5), 1e-6 * std::pow(2 * M_PI * 700.0, 1.5));
}

TEST(Microstructure, LinesStatisticsAndRejection) {
  // 100 voxels with spread RTOP, then one with an all-zero coefficient vector.
  std::vector<float> t;
  // t runs from -0.2 up to 0.196 in steps of 0.004, giving 100 distinct c(1,0,0) values and so
  // spread RTOP values.
  for (int i = 0; i < 100; ++i) t.push_back(-0.2f + 0.004f * static_cast<float>(i));
  // The 101st voxel gets no coefficients, so its scalars are NaN. It counts in n_voxels but never
  // among the finite values.
  t.push_back(std::nanf(""));
  const ShoreBasis basis(2, 700.0);
  const NdArray<float> c = two_term_volume(t, basis.size());
  std::vector<std::string> lines;
  MicrostructureOptions opts;
  opts.outlier_factor = 1.0f;  // rejects everything above the value at index 98
  opts.units = MicrostructureUnits::mm;
  // The sink collects every emitted line in order, so the count and text can be checked below.
  opts.sink = [&](std::string_view line) { lines.emplace_back(line); };
  const MicrostructureScalars s = compute_microstructure(view_of(c), basis, full_mask(101), std::nullopt, opts);
  ASSERT_EQ(s.n_voxels, 101u);
  ASSERT_TRUE(s.outliers);
  EXPECT_EQ(s.outliers->factor, 1.0f);

  // Independent re-computation of the rule from the per-voxel formulas.
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(basis);
  // The reference values are computed in double by rtop and cast to float, the same form the
  // stored values take.
  std::vector<float> raw;
  for (int i = 0; i < 100; ++i) {
    std::vector<double> v(info.k, 0.0);
    v[0] = 1.0;
    v[1] = t[i];
    raw.push_back(static_cast<float>(rtop(v, info)));
  }
  std::vector<float> sorted = raw;
  std::sort(sorted.begin(), sorted.end());
  // With 100 finite values, the rank rule used below gives floor(0.99·99 + 0.5) = floor(98.51) =
  // 98. A factor of 1 makes the threshold equal p99, so only values strictly above it are
  // rejected.
  const float p99 = sorted[98];
  const std::size_t above = static_cast<std::size_t>(std::count_if(raw.begin(), raw.end(), [&](float x) { return x > p99; }));
  ASSERT_GE(above, 1u);
  for (int i = 0; i < 100; ++i) {
    // Rejected voxels turn NaN. Survivors must equal the reference bit for bit, since EXPECT_EQ
    // compares floats exactly.
    if (raw[i] > p99)
      EXPECT_TRUE(std::isnan(s.values[0][i])) << i;
    else
      EXPECT_EQ(s.values[0][i], raw[i]) << i;
  }
  EXPECT_TRUE(std::isnan(s.values[0][100]));
  const ScalarOutlierStat& o = s.outliers->scalars[0];
  // Counts the 100 finite values before rejection; the NaN voxel is excluded.
  EXPECT_EQ(o.finite_count_before, 100u);
  EXPECT_EQ(o.rejected, above);
  EXPECT_EQ(*o.p99, p99);
  EXPECT_EQ(*o.threshold, p99);

  // Display statistics of the survivors.
  std::vector<float> kept;
  for (float x : raw)
    if (!(x > p99)) kept.push_back(x);
  std::sort(kept.begin(), kept.end());
  const std::size_t n = kept.size();
  const ScalarDisplayStat& d = s.display[0];
  EXPECT_EQ(d.finite_count, n);
  EXPECT_EQ(*d.min, kept.front());
  EXPECT_EQ(*d.max, kept.back());
  // Nearest-rank index floor(q·(n−1) + 0.5) over the sorted survivors. For example, with n = 99
  // the median is at floor(49 + 0.5) = 49 and p99 is at floor(97.02 + 0.5) = 97.
  EXPECT_EQ(*d.median, kept[static_cast<std::size_t>(std::floor(0.5 * (n - 1) + 0.5))]);
  EXPECT_EQ(*d.p95, kept[static_cast<std::size_t>(std::floor(0.95 * (n - 1) + 0.5))]);
  EXPECT_EQ(*d.p99, kept[static_cast<std::size_t>(std::floor(0.99 * (n - 1) + 0.5))]);
  // Here the suggested colormap maximum is the survivors' p99.
  EXPECT_EQ(*d.suggested_max, *d.p99);
  // display[1] is RTAP (per the line order), which has no finite values, so its optional
  // statistics stay empty.
  EXPECT_EQ(s.display[1].finite_count, 0u);
  EXPECT_FALSE(s.display[1].min || s.display[1].p99 || s.display[1].suggested_max);
  // display[5] is the ng scalar (the sixth statistics line); its suggested maximum must not exceed
  // 1.
  EXPECT_LE(*s.display[5].suggested_max, 1.0f);

  // The lines: six rejection lines, then six statistics lines, in the scalar order.
  ASSERT_EQ(lines.size(), 12u);
  char pct[32];
  // The rejected share of the 100 finite values, in percent, printed with three decimals as the
  // message does.
  std::snprintf(pct, sizeof pct, "%.3f", static_cast<double>(above) * 100.0 / 100.0);
  EXPECT_EQ(lines[0], "[microstructure] rtop: rejected " + std::to_string(above) + "/100 (" + pct +
                          "%) as fit failures above " + exp3(p99) + " (1\u00d7 p99=" + exp3(p99) + ")\n");
  EXPECT_EQ(lines[1], "[microstructure] rtap: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n");
  EXPECT_EQ(lines[2], "[microstructure] rtpp: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n");
  // For MSD only the prefix is fixed, because its rejected count is not recomputed here.
  EXPECT_EQ(lines[3].rfind("[microstructure] msd: rejected ", 0), 0u);
  EXPECT_EQ(lines[6], "[microstructure] rtop: median=" + exp3(*d.median) + " p99=" + exp3(*d.p99) +
                          " max=" + exp3(*d.max) + " (suggested colormap [0, " + exp3(*d.p99) + "]; finite " +
                          std::to_string(n) + "/101)\n");
  EXPECT_EQ(lines[7], "[microstructure] rtap: no finite values (e.g. RTAP/RTPP without peaks)\n");
  EXPECT_EQ(lines[11].rfind("[microstructure] ng: median=", 0), 0u);

  // Quiet prints nothing and changes nothing.
  lines.clear();
  // Quiet suppresses the sink only; the values must be identical.
  opts.quiet = true;
  const MicrostructureScalars q = compute_microstructure(view_of(c), basis, full_mask(101), std::nullopt, opts);
  EXPECT_TRUE(lines.empty());
  // memcmp compares bytes, so NaN positions must match too, which an element-wise == on floats
  // could not confirm.
  for (std::size_t k = 0; k < kMicrostructureCount; ++k)
    EXPECT_EQ(0, std::memcmp(q.values[k].data(), s.values[k].data(), q.values[k].size() * sizeof(float)));
}

TEST(Microstructure, NoFactorNoReportAndUnits) {
  const ShoreBasis basis(2, 700.0);
  // Three voxels with c(1,0,0) = 0, 0.1 and 5.0. Only scalars finite in mm are compared below.
  const NdArray<float> c = two_term_volume({0.0f, 0.1f, 5.0f}, basis.size());
  MicrostructureOptions opts;
  opts.quiet = true;
  const MicrostructureScalars um = compute_microstructure(view_of(c), basis, full_mask(3), std::nullopt, opts);
  // With no outlier_factor set, no outlier report is produced.
  EXPECT_FALSE(um.outliers);
  opts.units = MicrostructureUnits::mm;
  const MicrostructureScalars mm = compute_microstructure(view_of(c), basis, full_mask(3), std::nullopt, opts);
  // One factor per scalar, in scalar order, turning the mm value into the default-unit value. The
  // last, ng, is dimensionless with factor 1.
  const float factors[] = {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};
  for (std::size_t k = 0; k < kMicrostructureCount; ++k)
    for (std::size_t i = 0; i < 3; ++i)
      if (std::isfinite(mm.values[k][i])) {
        // Exact equality: the default-unit float must equal the mm float times the factor,
        // computed in float.
        EXPECT_EQ(um.values[k][i], mm.values[k][i] * factors[k]) << k << " " << i;
      }
  // Only the exact strings "um" and "mm" are accepted. The micro-sign spelling and the empty
  // string fail with the input quoted in the message.
  EXPECT_TRUE(microstructure_units("um") && microstructure_units("mm"));
  EXPECT_EQ(microstructure_units("\u00b5m").error().display(), "units must be 'um' or 'mm', got \"\u00b5m\"");
  EXPECT_EQ(microstructure_units("").error().display(), "units must be 'um' or 'mm', got \"\"");
}

TEST(Microstructure, EmbeddedArraysAndHeaderValues) {
  const ShoreBasis basis(2, 700.0);
  // The middle voxel gets no coefficients.
  const NdArray<float> c = two_term_volume({0.0f, std::nanf(""), 0.1f}, basis.size());
  NdArray<bool> mask({3, 1, 1}, true);
  // One direction per voxel; the third is zero-length.
  const std::vector<std::array<double, 3>> dirs = {{0, 0, 1}, {1, 0, 0}, {0, 0, 0}};
  MicrostructureOptions opts;
  opts.quiet = true;
  opts.outlier_factor = 10.0f;
  const MicrostructureScalars s =
      compute_microstructure(view_of(c), basis, mask, std::span<const std::array<double, 3>>(dirs), opts);
  // RTAP is finite only for voxel 0. Voxel 1 has no coefficients and voxel 2 has a zero direction.
  EXPECT_TRUE(std::isfinite(s.values[1][0]) && std::isnan(s.values[1][1]) && std::isnan(s.values[1][2]));

  zvf::ZvfBuilder b(zvf::Affine4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {3, 1, 1}, {1, 1, 1});
  // Four zero offsets for three voxels: no peaks anywhere.
  b.offsets = {0, 0, 0, 0};
  embed_microstructure_dpvs(b, s);
  auto ds = std::move(b).finalize();
  ASSERT_TRUE(ds) << ds.error().display();
  for (std::size_t k = 0; k < kMicrostructureCount; ++k) {
    auto v = ds->scalar_dpv_f32(kMicrostructureNames[k]);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 3u);
    // The embedded per-voxel arrays are byte-identical to the computed ones, NaNs included.
    EXPECT_EQ(0, std::memcmp(v->data(), s.values[k].data(), 3 * sizeof(float))) << k;
  }
  const nlohmann::json& display = ds->header.extra.at("vistrel_microstructure_display");
  EXPECT_EQ(display.at("n_voxels"), 3);
  std::vector<std::string> keys;
  for (const auto& [key, value] : display.at("scalars").items()) keys.push_back(key);
  // nlohmann::json objects iterate in sorted key order, hence the alphabetical list.
  EXPECT_EQ(keys, (std::vector<std::string>{"msd", "ng", "qiv", "rtap", "rtop", "rtpp"}));
  const nlohmann::json& rtap_stats = display.at("scalars").at("rtap");
  // RTAP has a single finite value (voxel 0), so min and max coincide.
  EXPECT_EQ(rtap_stats.at("finite_count"), 1);
  EXPECT_EQ(rtap_stats.at("min").get<double>(), rtap_stats.at("max").get<double>());
  // A 32-bit value is stored as the number that prints as its shortest 32-bit decimal.
  EXPECT_EQ(static_cast<float>(rtap_stats.at("min").get<double>()), s.values[1][0]);
  std::vector<std::string> stat_keys;
  for (const auto& [key, value] : rtap_stats.items()) stat_keys.push_back(key);
  EXPECT_EQ(stat_keys, (std::vector<std::string>{"finite_count", "max", "median", "min", "p95", "p99", "suggested_max"}));

  const nlohmann::json& out = ds->header.extra.at("vistrel_microstructure_outliers");
  EXPECT_EQ(out.at("p99_factor"), 10.0);
  EXPECT_EQ(out.at("n_voxels"), 3);
  // RTOP is finite in voxels 0 and 2. With a factor of 10 neither exceeds 10·p99, so nothing is
  // rejected.
  EXPECT_EQ(out.at("scalars").at("rtop").at("finite_count_before"), 2);
  EXPECT_EQ(out.at("scalars").at("rtop").at("rejected"), 0);
  std::vector<std::string> out_keys;
  for (const auto& [key, value] : out.at("scalars").at("rtop").items()) out_keys.push_back(key);
  EXPECT_EQ(out_keys, (std::vector<std::string>{"finite_count_before", "p99", "rejected", "threshold"}));

  // Without a report: no outlier value; a statistic without finite values is null.
  opts.outlier_factor.reset();
  const MicrostructureScalars none = compute_microstructure(view_of(c), basis, mask, std::nullopt, opts);
  zvf::ZvfBuilder b2(zvf::Affine4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}, {3, 1, 1}, {1, 1, 1});
  b2.offsets = {0, 0, 0, 0};
  embed_microstructure_dpvs(b2, none);
  auto ds2 = std::move(b2).finalize();
  ASSERT_TRUE(ds2);
  EXPECT_FALSE(ds2->header.extra.contains("vistrel_microstructure_outliers"));
  const nlohmann::json& rtpp = ds2->header.extra.at("vistrel_microstructure_display").at("scalars").at("rtpp");
  EXPECT_EQ(rtpp.at("finite_count"), 0);
  // RTPP has no finite value in any voxel, so every statistic is stored as JSON null rather than
  // omitted.
  for (const char* key : {"min", "median", "p95", "p99", "max", "suggested_max"}) EXPECT_TRUE(rtpp.at(key).is_null());
}
