#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <tbb/task_arena.h>

#include "core/multitissue/mtnormalise.hpp"

using namespace vistrel;

namespace {

// Triples whose residual ln(beta . t / F) with beta = 1, F = 1 is exactly r (all in WM).
std::vector<TissueTriple> triples_with_residuals(const std::vector<double>& r) {
  std::vector<TissueTriple> t;
  for (double v : r) t.push_back({std::isnan(v) ? -1.0 : std::exp(v), 0.0, 0.0});
  return t;
}

std::vector<double> flags_after(const std::vector<double>& r, double k, std::size_t* changed = nullptr) {
  const auto t = triples_with_residuals(r);
  const std::vector<double> f(r.size(), 1.0);
  std::vector<double> w(r.size(), 1.0);
  const std::size_t c = detect_outliers(t, f, {1.0, 1.0, 1.0}, w, k);
  if (changed) *changed = c;
  return w;
}

}  // namespace

TEST(PolyBasis, TermOrderAndCoordinates) {
  EXPECT_EQ(PolyBasis::term_count(0), 1u);
  EXPECT_EQ(PolyBasis::term_count(3), 20u);
  // Grid (5, 7, 9): s = 21/6 = 3.5, centre (2, 3, 4).
  const PolyBasis b({5, 7, 9}, 2);
  ASSERT_EQ(b.size(), 10u);
  double row[10];
  b.row(4, 0, 8, row);
  const double x = 2.0 / 3.5, y = -3.0 / 3.5, z = 4.0 / 3.5;
  // a ascending, then b, then c.
  const double expected[10] = {1, z, z * z, y, y * z, y * y, x, x * z, x * y, x * x};
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(row[i], expected[i]) << i;
}

TEST(PolyBasis, SmallGridsScaleByOne) {
  // (1 + 2 + 2) / 6 < 1: the coordinates are only centred.
  const PolyBasis b({1, 2, 2}, 1);
  double row[4];
  b.row(0, 1, 0, row);
  EXPECT_EQ(row[0], 1.0);
  EXPECT_EQ(row[1], -0.5);  // z
  EXPECT_EQ(row[2], 0.5);   // y
  EXPECT_EQ(row[3], 0.0);   // x
}

TEST(DetectOutliers, ThreeVoxelQuartiles) {
  // n = 3: Q1 is element round(0.75) = 1 and Q3 element min(2, round(2.25)) = 2, so with r = 0, 1, 2
  // and k = 0.5 the fence is [0.5, 2.5] and the lowest voxel falls out. Given in scrambled order.
  std::size_t changed = 0;
  EXPECT_EQ(flags_after({2.0, 0.0, 1.0}, 0.5, &changed), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(changed, 1u);
}

TEST(DetectOutliers, HalfIndicesRoundAwayFromZero) {
  // n = 2: Q1 index round(0.5) = 1, so Q1 = Q3 = the larger value and only it is kept.
  EXPECT_EQ(flags_after({1.0, 0.0}, 1.0), (std::vector<double>{1, 0}));
  // n = 6: Q3 index round(4.5) = 5 (not 4): r = 0..5, Q1 = 2, Q3 = 5, k = 0 keeps 2..5.
  EXPECT_EQ(flags_after({0, 1, 2, 3, 4, 5}, 0.0), (std::vector<double>{0, 0, 1, 1, 1, 1}));
}

TEST(DetectOutliers, NanOrderedFirstAndNeverInlier) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sorted with NaN first: [NaN, 0, 1, 2]; Q1 = element 1 = 0, Q3 = element 3 = 2.
  EXPECT_EQ(flags_after({1.0, nan, 2.0, 0.0}, 0.0), (std::vector<double>{1, 0, 1, 1}));
  // -inf (a zero sum) is ordered normally but is never an inlier.
  const double ninf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(flags_after({0.0, 1.0, 2.0, 3.0, ninf}, 10.0), (std::vector<double>{1, 1, 1, 1, 0}));
}

TEST(DetectOutliers, UsesBalanceAndFieldAndCountsChanges) {
  // r = ln((2*1 + 3*1 + 5*1) / F): F = 10 gives 0, F = 10 e gives -1.
  const std::vector<TissueTriple> t(4, TissueTriple{1.0, 1.0, 1.0});
  const std::vector<double> f = {10.0, 10.0, 10.0, 10.0 * std::exp(5.0)};
  std::vector<double> w = {0.0, 1.0, 1.0, 1.0};
  // All residuals 0 except -5: Q1 = Q3 = 0 and k = 1 keeps the first three.
  EXPECT_EQ(detect_outliers(t, f, {2.0, 3.0, 5.0}, w, 1.0), 2u);
  EXPECT_EQ(w, (std::vector<double>{1, 1, 1, 0}));
}

TEST(UpdateField, FitsLogFieldOfInliersOnly) {
  // Six voxels on a line, ln(beta . t) - L = 0.5 + 2 x exactly, except a flagged-out spike.
  const PolyBasis basis({6, 1, 1}, 1);
  std::vector<double> phi(6 * 4);
  std::vector<TissueTriple> t(6);
  std::vector<double> flags(6, 1.0), fields(6, 0.0);
  const double ln_target = std::log(0.3);
  for (std::size_t i = 0; i < 6; ++i) {
    basis.row(i, 0, 0, phi.data() + i * 4);
    const double x = phi[i * 4 + 3];
    t[i] = {std::exp(0.5 + 2.0 * x + ln_target), 0.0, 0.0};
  }
  t[4][0] *= 1000.0;
  flags[4] = 0.0;
  const BasisRows rows(phi, 4);
  auto c = update_field(rows, t, {1.0, 1.0, 1.0}, flags, ln_target, fields);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 4u);
  EXPECT_NEAR((*c)[0], 0.5, 1e-9);
  EXPECT_NEAR((*c)[3], 2.0, 1e-9);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(fields[i], std::exp(0.5 + 2.0 * phi[i * 4 + 3]), 1e-8);
}

TEST(UpdateField, OutlierRemovalMatchesDirectSums) {
  // Two chunks of rows; one with a few outliers (taken out of the chunk's Gram matrix), one with
  // mostly outliers (inliers summed directly). The fit equals the one on the inliers alone.
  const std::size_t n = BasisRows::kChunk + 300;
  const PolyBasis basis({60, 50, 3}, 2);
  std::vector<double> phi(n * basis.size()), flags(n, 1.0), fields(n), fields_in;
  std::vector<TissueTriple> t(n);
  std::vector<double> phi_in;
  std::vector<TissueTriple> t_in;
  for (std::size_t i = 0; i < n; ++i) {
    basis.row(i / 150, (i / 3) % 50, i % 3, phi.data() + i * basis.size());
    t[i] = {1.0 + 0.5 * std::sin(0.01 * static_cast<double>(i)), 0.2, 0.1 + 1e-4 * static_cast<double>(i % 97)};
    const bool out = (i < BasisRows::kChunk) ? (i % 50 == 0) : (i % 5 != 0);
    if (out) {
      flags[i] = 0.0;
      t[i][0] = 1e6;  // would dominate the fit if it were used
    } else {
      phi_in.insert(phi_in.end(), phi.begin() + static_cast<std::ptrdiff_t>(i * basis.size()),
                    phi.begin() + static_cast<std::ptrdiff_t>((i + 1) * basis.size()));
      t_in.push_back(t[i]);
    }
  }
  const BasisRows all(phi, basis.size()), inliers(phi_in, basis.size());
  ASSERT_EQ(all.chunks(), 2u);
  const std::vector<double> ones(t_in.size(), 1.0);
  fields_in.resize(t_in.size());
  auto c_all = update_field(all, t, {1.0, 2.0, 3.0}, flags, -1.0, fields);
  auto c_in = update_field(inliers, t_in, {1.0, 2.0, 3.0}, ones, -1.0, fields_in);
  ASSERT_TRUE(c_all && c_in);
  for (std::size_t j = 0; j < basis.size(); ++j) EXPECT_NEAR((*c_all)[j], (*c_in)[j], 1e-9 * (1 + std::abs((*c_in)[j])));
}

TEST(Mtnormalise, ByteIdenticalForAnyThreadCount) {
  // Large enough for several reduction chunks.
  const std::size_t X = 48, Y = 40, Z = 30, K = 2;
  NdArray<float> wm({X, Y, Z, K}), gm({X, Y, Z}), csf({X, Y, Z});
  NdArray<bool> mask({X, Y, Z});
  std::uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0;
  };
  for (std::size_t v = 0; v < gm.size(); ++v) {
    const double field = 1.0 + 0.5 * static_cast<double>(v % X) / X;
    wm[v * K] = static_cast<float>((0.5 + rnd()) * field);
    wm[v * K + 1] = static_cast<float>(rnd() - 0.5);
    gm[v] = static_cast<float>((0.1 + 0.5 * rnd()) * field);
    csf[v] = static_cast<float>((0.1 + 0.5 * rnd()) * field);
    mask[v] = rnd() < 0.8;
  }
  MtnormaliseOptions opt;
  opt.balanced = true;
  auto once = [&](int threads) {
    NdArray<float> w = wm.clone(), g = gm.clone(), c = csf.clone();
    Result<MtnormaliseDiagnostics> d = fail(VistrelError::other("not run"));
    if (threads == 0) {
      d = mtnormalise(w, g, c, mask, opt);
    } else {
      tbb::task_arena arena(threads);
      arena.execute([&] { d = mtnormalise(w, g, c, mask, opt); });
    }
    EXPECT_TRUE(d.has_value());
    std::vector<char> bytes;
    auto add = [&](const void* p, std::size_t n) {
      bytes.insert(bytes.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    };
    add(w.data(), w.size() * 4);
    add(g.data(), g.size() * 4);
    add(c.data(), c.size() * 4);
    add(d->bias_field.data(), d->bias_field.size() * 4);
    add(d->poly_coefs.data(), d->poly_coefs.size() * 8);
    add(d->balance_factors.data(), 24);
    add(&d->mean_abs_log_residual, 8);
    add(&d->lognorm_scale, 8);
    return bytes;
  };
  const auto one = once(1);
  EXPECT_EQ(one, once(2));
  EXPECT_EQ(one, once(0));
}

TEST(Mtnormalise, FailureLeavesMapsUntouched) {
  NdArray<float> wm({3, 3, 3, 1}, -1.0f), gm({3, 3, 3}, -1.0f), csf({3, 3, 3}, -1.0f);
  NdArray<bool> mask({3, 3, 3}, true);
  auto d = mtnormalise(wm, gm, csf, mask, {});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), VistrelError::Kind::Other);
  for (std::size_t v = 0; v < gm.size(); ++v) {
    EXPECT_EQ(wm[v], -1.0f);
    EXPECT_EQ(gm[v], -1.0f);
    EXPECT_EQ(csf[v], -1.0f);
  }
}
