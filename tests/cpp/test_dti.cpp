/*
 * Checks the diffusion tensor fit: the seven-column log-linear design matrix, the weighted
 * least-squares solver with its blocked and robust summations, the instruction-set variants of the
 * summation kernels, kth_smallest selection, and the RESTORE voxel fits both alone and in vector
 * lanes. Designs are built from b-values and gradient vectors by build_design_matrix and wrapped
 * in WlsDesign, which exposes the dense matrix through x() and a packed form for the kernels.
 * References use dense Eigen LDLT solves, and plain_restore is a straightforward reweighting loop
 * that serves as the reference for the full fit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>

#include "core/dti/restore.hpp"
#include "core/dti/wls.hpp"

using namespace vistrel;

// Each row is 1 followed by -b gx², -b gy², -b gz², -2b gx gy, -2b gx gz and -2b gy gz, in the
// parameter order lnS0, Dxx, Dyy, Dzz, Dxy, Dxz, Dyz. A b=0 row is 1 followed by zeros.
TEST(DtiDesign, RowsFollowTheParameterOrder) {
  const std::vector<double> b{0.0, 1000.0};
  const std::vector<std::array<double, 3>> g{{0, 0, 0}, {2.0, 3.0, 5.0}};  // not normalised on purpose
  const DesignMatrix x = build_design_matrix(b, g);
  ASSERT_EQ(x.rows(), 2);
  // With b = 1000 and g = (2, 3, 5), the squares give 4, 9 and 25 and the cross terms give 2*6,
  // 2*10 and 2*15, each times -1000. This shows the gradient is used without normalising.
  const double row1[7] = {1, -4000, -9000, -25000, -12000, -20000, -30000};
  for (int c = 0; c < 7; ++c) {
    EXPECT_EQ(x(0, c), c == 0 ? 1.0 : 0.0);
    EXPECT_EQ(x(1, c), row1[c]);
  }
}

namespace {
// Directions in the x-y plane only: the Dzz, Dxz and Dyz columns are zero.
WlsDesign planar_design() {
  // One b=0 row plus eight unit directions at 0, 0.4, ..., 2.8 rad, nine rows in all.
  std::vector<double> b{0.0};
  std::vector<std::array<double, 3>> g{{0, 0, 0}};
  for (int i = 0; i < 8; ++i) {
    const double a = 0.4 * i;
    b.push_back(1000.0);
    g.push_back({std::cos(a), std::sin(a), 0.0});
  }
  return WlsDesign(build_design_matrix(b, g));
}
}  // namespace

// With three all-zero columns the normal matrix is singular, yet the solver must return the
// noise-free truth.
TEST(DtiWls, ZeroDiagonalIsRegularisedAndSolved) {
  const WlsDesign d = planar_design();
  const Eigen::Index n = static_cast<Eigen::Index>(d.rows());
  Vector7d truth;
  truth << std::log(900.0), 1.5e-3, 4e-4, 0.0, 2e-4, 0.0, 0.0;
  const Eigen::VectorXd y = d.x() * truth;
  const auto beta = solve_wls(d, y, Eigen::VectorXd::Ones(n));
  ASSERT_TRUE(beta.has_value());
  // Tolerances are 1e-8 for lnS0 and 1e-12 for the tensor terms, which are about 1e-3 in size.
  for (int i = 0; i < 7; ++i) EXPECT_NEAR((*beta)(i), truth(i), 1e-9 * (i == 0 ? 10.0 : 1e-3)) << i;
  // Dzz, whose column is zero, must come out exactly 0.0, not merely close to it.
  EXPECT_EQ((*beta)(3), 0.0);
}

// A NaN or an infinite weight in any single row makes solve_wls return no value.
TEST(DtiWls, NonFiniteWeightsFail) {
  const WlsDesign d = planar_design();
  const Eigen::Index n = static_cast<Eigen::Index>(d.rows());
  Eigen::VectorXd w = Eigen::VectorXd::Ones(n);
  const Eigen::VectorXd y = Eigen::VectorXd::Zero(n);
  w(2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(solve_wls(d, y, w).has_value());
  w(2) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(solve_wls(d, y, w).has_value());
}

namespace {
// A well-conditioned random design of n rows (b around 1, so the columns have similar scale).
WlsDesign random_design(std::size_t n, std::mt19937& rng) {
  // b in [0.5, 2] and gradient components in [-1, 1] keep the seven columns of similar magnitude.
  std::uniform_real_distribution<double> u(-1.0, 1.0), bu(0.5, 2.0);
  std::vector<double> b(n);
  std::vector<std::array<double, 3>> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = bu(rng);
    g[i] = {u(rng), u(rng), u(rng)};
  }
  return WlsDesign(build_design_matrix(b, g));
}
}  // namespace

// The normal equations are summed in blocks of rows with a separate tail: every length around the
// block size gives the dense solution, and the robust form (weights formed inside the summation)
// gives exactly the solve with those weights passed in.
TEST(DtiWls, EveryLengthMatchesTheDenseSolveAndTheRobustForm) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0), pos(0.1, 3.0);
  // The lengths start at 7, the number of unknowns.
  for (std::size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 102u}) {
    const WlsDesign d = random_design(n, rng);
    const Eigen::Index ni = static_cast<Eigen::Index>(n);
    Eigen::VectorXd y(ni), w(ni), base(ni), r(ni);
    for (Eigen::Index i = 0; i < ni; ++i) {
      y(i) = u(rng);
      w(i) = pos(rng);
      base(i) = pos(rng);
      r(i) = 0.3 * u(rng);
    }
    const auto beta = solve_wls(d, y, w);
    ASSERT_TRUE(beta.has_value()) << n;
    const Eigen::MatrixXd x = d.x();
    const Eigen::MatrixXd a = x.transpose() * w.asDiagonal() * x;
    // Dense reference: X^T W X is solved by LDLT against X^T W y, then compared with a relative
    // tolerance of 1e-6.
    const Eigen::VectorXd dense = a.ldlt().solve(x.transpose() * w.cwiseProduct(y));
    for (int k = 0; k < 7; ++k) EXPECT_NEAR((*beta)(k), dense(k), 1e-6 * (1.0 + std::abs(dense(k)))) << n << " " << k;

    const double s2 = 0.04;
    Eigen::VectorXd rho(ni);
    // Takes the log signal, base weights, current residuals and s2, and writes each row's robust
    // factor into rho.
    const auto robust = solve_wls_robust(d, y.data(), base.data(), r.data(), s2, rho.data());
    ASSERT_TRUE(robust.has_value()) << n;
    for (Eigen::Index i = 0; i < ni; ++i) {
      // The expected factor is (s2 / (r² + s2))², which is 1 for a zero residual and 0.25 when r²
      // equals s2.
      const double g = s2 / (r(i) * r(i) + s2);
      EXPECT_NEAR(rho(i), g * g, 1e-15) << n << " " << i;
    }
    const auto same = solve_wls(d, y, rho.cwiseProduct(base));
    ASSERT_TRUE(same.has_value()) << n;
    for (int k = 0; k < 7; ++k) EXPECT_EQ((*robust)(k), (*same)(k)) << n << " " << k;
  }
}

// The vector kernels are built once per instruction set with different lane counts. The builds
// with fused multiply-add (x86-64-v3, x86-64-v4) give identical bytes; the baseline build differs
// only by rounding.
TEST(DtiKernels, EveryInstructionSetBuildAgrees) {
#if VISTREL_SIMD_X86
  // Wider kernels run only when the CPU reports the instruction set at run time; otherwise the
  // baseline is compared with itself.
  const bool v3 = simd::supports<simd::Avx2>(), v4 = simd::supports<simd::Avx512>();
#else
  const bool v3 = false, v4 = false;
#endif
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0), pos(0.1, 3.0);
  // Lengths below seven are allowed because the kernels only form sums and never solve.
  for (std::size_t n : {1u, 3u, 7u, 8u, 9u, 15u, 17u, 102u}) {
    const WlsDesign d = random_design(n, rng);
    std::vector<double> y(n), w(n), base(n), r(n), beta(7);
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = u(rng);
      w[i] = pos(rng);
      base[i] = pos(rng);
    }
    // Random parameters give nonzero residuals r = y - X beta for the robust mode.
    for (double& b : beta) b = 0.3 * u(rng);

    for (std::size_t i = 0; i < n; ++i) {
      double fit = 0.0;
      for (int j = 0; j < 7; ++j) fit += d.x()(static_cast<Eigen::Index>(i), j) * beta[j];
      r[i] = y[i] - fit;
    }

    using Sums = void (*)(const double*, std::size_t, const RowWeights&, const double*, double*, double*);
    // Each kernel takes the packed design, the row count, the row weights and y, and fills two
    // output regions, at out and at out + 28. The baseline is always present.
    std::vector<std::pair<const char*, Sums>> acc{{"base", &wls_kernels::accumulate_base}};
#if VISTREL_SIMD_X86
    if (v3) acc.push_back({"v3", &wls_kernels::accumulate_v3});
    if (v4) acc.push_back({"v4", &wls_kernels::accumulate_v4});
#endif
    for (bool robust : {false, true}) {
      std::vector<std::vector<double>> outs;
      for (const auto& [name, f] : acc) {
        // rho starts at -1, so a row the robust kernel leaves unwritten shows up in the
        // comparison.
        std::vector<double> rho(n, -1.0), out(36);
        RowWeights src;
        // Robust mode leaves w null and supplies residuals, base weights, s2 = 0.05 and the rho
        // output. Plain mode sets only w.
        if (robust) src = RowWeights{nullptr, r.data(), base.data(), 0.05, rho.data()};
        else src.w = w.data();
        f(d.packed(), n, src, y.data(), out.data(), out.data() + 28);
        if (robust) out.insert(out.end(), rho.begin(), rho.end());
        outs.push_back(out);
      }
      // The baseline is compared with the last, widest kernel at a relative 1e-12, and also covers
      // rho in robust mode.
      for (std::size_t k = 0; k < outs[0].size(); ++k)
        EXPECT_NEAR(outs[0][k], outs.back()[k], 1e-12 * (1.0 + std::abs(outs.back()[k]))) << n << " " << k;
      if (v3 && v4) {
        EXPECT_EQ(outs[1], outs[2]) << n << " robust " << robust;
      }
    }
  }
}

TEST(DtiRestore, NoVolumesGiveTheFailedResult) {
  const WlsDesign d(build_design_matrix({}, {}));
  const DtiVoxelResult r = fit_voxel_restore({}, d, DtiOptions{});
  EXPECT_EQ(r.volumes, 0u);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.s0, 0.0);
}

TEST(DtiRestore, EigenvaluesDescendAndDirectionIsUnit) {
  std::vector<double> b{0.0};
  std::vector<std::array<double, 3>> g{{0, 0, 0}};
  for (int i = 0; i < 20; ++i) {
    // z runs from 0.975 down to 0.025 with r = sqrt(1 - z²), and the azimuth advances 2.39996 rad
    // per step. This spreads 20 directions over a half sphere.
    const double z = 1.0 - (i + 0.5) / 20.0, r = std::sqrt(1 - z * z), phi = i * 2.39996;
    b.push_back(1000.0);
    g.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  const WlsDesign d(build_design_matrix(b, g));
  // Principal axis along y: Dyy largest, the others equal (a tie between l2 and l3).
  std::vector<double> s;
  // Noise-free signal with S0 = 500 and D = diag(3e-4, 1.6e-3, 3e-4).
  for (std::size_t i = 0; i < b.size(); ++i)
    s.push_back(500.0 * std::exp(-b[i] * (3e-4 * g[i][0] * g[i][0] + 1.6e-3 * g[i][1] * g[i][1] + 3e-4 * g[i][2] * g[i][2])));
  const DtiVoxelResult r = fit_voxel_restore(s, d, DtiOptions{});
  EXPECT_NEAR(r.eigenvalues[0], 1.6e-3, 1e-12);
  EXPECT_NEAR(r.eigenvalues[1], 3e-4, 1e-12);
  EXPECT_NEAR(r.eigenvalues[2], 3e-4, 1e-12);
  EXPECT_GE(r.eigenvalues[1], r.eigenvalues[2]);
  EXPECT_NEAR(std::abs(r.principal_direction[1]), 1.0, 1e-12);
  // Mean diffusivity is the eigenvalue mean, (1.6e-3 + 3e-4 + 3e-4) / 3.
  EXPECT_NEAR(r.md, (1.6e-3 + 6e-4) / 3.0, 1e-12);
  EXPECT_NEAR(r.s0, 500.0, 1e-6);
  EXPECT_EQ(r.volumes, 21u);
  EXPECT_EQ(r.outliers, 0u);
  EXPECT_TRUE(r.converged);
}

// The result must equal sorted[k] for every k tried. The test refills a from v before each hinted
// call and gives t as n doubles of scratch.
TEST(DtiRestore, KthSmallestMatchesASort) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + rng() % 130;
    const int distinct = 1 + static_cast<int>(rng() % 40);  // many ties when small
    std::vector<double> v(n);
    for (auto& x : v) x = static_cast<double>(rng() % distinct) * 0.25;
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k : {std::size_t{0}, n / 2, n - 1, static_cast<std::size_t>(rng() % n)}) {
      std::vector<double> a = v, t(n);
      EXPECT_EQ(kth_smallest(a.data(), t.data(), n, k), sorted[k]) << n << " " << k;
      // Any hint gives the same value: the true answer, a value near it, far off, or outside.
      for (double hint : {sorted[k], sorted[k] + 0.1, sorted[(k + 3) % n], -1.0, 1e9, sorted[n / 3]}) {
        a = v;
        EXPECT_EQ(kth_smallest(a.data(), t.data(), n, k, hint), sorted[k]) << n << " " << k << " " << hint;
      }
    }
  }
}

// A workspace built with 2 must give the same s0 and tensor, bit for bit, as the default workspace
// on this seven-volume design.
TEST(DtiRestore, SmallWorkspaceGrowsAndMismatchIsAFault) {
  std::vector<double> b{0.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0, 1000.0};
  std::vector<std::array<double, 3>> g{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6, 0.8, 0}, {0.6, 0, 0.8}, {0, 0.6, 0.8}};
  const WlsDesign d(build_design_matrix(b, g));
  std::vector<double> s{1000, 200, 700, 700, 400, 400, 700};
  RestoreWorkspace small(2);
  const DtiVoxelResult a = fit_voxel_restore(s, d, DtiOptions{}, small);
  const DtiVoxelResult ref = fit_voxel_restore(s, d, DtiOptions{});
  EXPECT_EQ(a.s0, ref.s0);
  EXPECT_EQ(a.tensor, ref.tensor);
  s.pop_back();
  // Six signal values against a seven-row design throw std::logic_error.
  EXPECT_THROW(fit_voxel_restore(s, d, DtiOptions{}), std::logic_error);
}

TEST(DtiRestore, KthSmallestEndsOnNaN) {
  // NaN has no place in the order; the selection must still end.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n : {5u, 40u, 120u}) {
    std::vector<double> a(n, nan), t(n);
    // One finite value among NaNs, then an all-NaN array with hint 0.5. Results are discarded
    // because only returning is required.
    a[n / 2] = 1.0;
    (void)kth_smallest(a.data(), t.data(), n, n / 2);
    std::vector<double> b(n, nan);
    (void)kth_smallest(b.data(), t.data(), n, n / 2, 0.5);
  }
  SUCCEED();
}

namespace {
// A plain RESTORE-style reweighting of one voxel (dense solves, a sorted median) as the reference
// of the lane fit.
DtiVoxelResult plain_restore(const std::vector<double>& signal, const DesignMatrix& x, const DtiOptions& o) {
  const Eigen::Index n = x.rows();
  Eigen::VectorXd y(n), base(n), rho = Eigen::VectorXd::Ones(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    // Signals below min_signal, including zero, are clamped before the log, and the squared
    // clamped signal is the base weight. std::max(NaN, min_signal) keeps the NaN, which is why the
    // NaN voxel is skipped.
    const double s = std::max(signal[static_cast<std::size_t>(i)], o.min_signal);
    y(i) = std::log(s);
    base(i) = s * s;
  }
  auto solve = [&](const Eigen::VectorXd& w) -> Eigen::VectorXd {
    return (x.transpose() * w.asDiagonal() * x).ldlt().solve(x.transpose() * w.cwiseProduct(y));
  };
  Eigen::VectorXd beta = solve(base);
  DtiVoxelResult out;
  for (; out.iterations < o.max_iter; ) {
    const Eigen::VectorXd r = y - x * beta;
    std::vector<double> a(r.data(), r.data() + n);
    for (double& v : a) v = std::abs(v);
    std::nth_element(a.begin(), a.begin() + n / 2, a.end());
    // Robust scale is 1.4826 times the median absolute residual, floored at 1e-10. For n = 42,
    // nth_element puts the 22nd smallest at index 21, the upper of the two middle values.
    const double sigma = std::max(1.4826 * a[static_cast<std::size_t>(n / 2)], 1e-10), s2 = sigma * sigma;
    for (Eigen::Index i = 0; i < n; ++i) rho(i) = std::pow(s2 / (r(i) * r(i) + s2), 2);
    const Eigen::VectorXd next = solve(rho.cwiseProduct(base));
    ++out.iterations;
    // Relative change of the six tensor parameters only, excluding lnS0, with the norm floored at
    // 1e-12 for an all-zero tensor.
    const double change = (next.tail(6) - beta.tail(6)).norm() / std::max(next.tail(6).norm(), 1e-12);
    beta = next;
    if (change < o.tol) {
      out.converged = true;
      break;
    }
  }
  out.s0 = std::exp(beta(0));
  out.tensor = {{{beta(1), beta(4), beta(5)}, {beta(4), beta(2), beta(6)}, {beta(5), beta(6), beta(3)}}};
  // Outliers are rows whose final factor falls below outlier_threshold.
  for (Eigen::Index i = 0; i < n; ++i) out.outliers += rho(i) < o.outlier_threshold ? 1u : 0u;
  return out;
}
}  // namespace

// Voxels fitted side by side in vector lanes, each stopping on its own: every voxel's result is
// the one it gets alone, close to a plain reweighting, and the same bytes for every kernel set with
// fused multiply-add (the portable set differs by rounding).
TEST(DtiRestore, LaneFitMatchesEachVoxelAlone) {
  // Two b=0 volumes and 40 directions alternating b = 2500 and 1000, 42 volumes per voxel.
  std::mt19937 rng(5);
  std::vector<double> b{0.0, 0.0};
  std::vector<std::array<double, 3>> g{{0, 0, 0}, {0, 0, 0}};
  for (int i = 0; i < 40; ++i) {
    const double z = 1.0 - (i + 0.5) / 40.0, r = std::sqrt(1 - z * z), phi = i * 2.39996;
    b.push_back(i % 2 ? 1000.0 : 2500.0);
    g.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  const std::size_t n = b.size();
  const WlsDesign d(build_design_matrix(b, g));
  std::normal_distribution<double> noise(0.0, 8.0);
  std::uniform_real_distribution<double> u(0.2e-3, 2.0e-3);
  const std::size_t count = 37;  // not a multiple of any lane count
  std::vector<std::vector<double>> signals(count, std::vector<double>(n));
  for (std::size_t v = 0; v < count; ++v) {
    // Each voxel gets a random diagonal tensor with eigenvalues in [0.2e-3, 2e-3], S0 = 800 and
    // Gaussian noise of standard deviation 8.
    const double l1 = u(rng), l2 = u(rng), l3 = u(rng);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& q = g[i];
      const double adc = l1 * q[0] * q[0] + l2 * q[1] * q[1] + l3 * q[2] * q[2];
      signals[v][i] = 800.0 * std::exp(-b[i] * adc) + noise(rng);
    }
    if (v % 3 == 0) signals[v][5 + v % 30] *= 0.2;  // an outlier volume
  }
  signals[7].assign(n, 0.0);  // all clamped: a flat voxel
  signals[11][3] = std::numeric_limits<double>::quiet_NaN();
  DtiOptions o;
  o.max_iter = 40;
  auto fetch = [&](std::size_t v, double* out) { std::copy(signals[v].begin(), signals[v].end(), out); };

  std::vector<simd::Level> sets{simd::Level::portable};
#if VISTREL_SIMD_X86
  if (simd::supports<simd::Avx2>()) sets.push_back(simd::Level::avx2);
  if (simd::supports<simd::Avx512>()) sets.push_back(simd::Level::avx512);
#endif
  std::vector<std::vector<DtiVoxelResult>> by_set;
  for (simd::Level set : sets) {
    RestoreWorkspace ws(3);
    std::vector<DtiVoxelResult> out(count);
    fit_voxels_restore(count, fetch, d, o, ws, out.data(), set);
    by_set.push_back(out);
  }
  // The last set is the widest the CPU supports, and the others are checked against it.
  const auto& best = by_set.back();
  for (std::size_t v = 0; v < count; ++v) {
    const DtiVoxelResult alone = fit_voxel_restore(signals[v], d, o);
    // Exact equality with the single-voxel fit: fitting in lanes must change neither a voxel's
    // arithmetic nor its stopping point.
    EXPECT_EQ(best[v].tensor, alone.tensor) << v;
    EXPECT_EQ(best[v].s0, alone.s0) << v;
    EXPECT_EQ(best[v].iterations, alone.iterations) << v;
    EXPECT_EQ(best[v].outliers, alone.outliers) << v;
    EXPECT_EQ(best[v].converged, alone.converged) << v;
    // Sets between the portable one and the widest (AVX2 when AVX-512 is also present) must match
    // the widest bit for bit.
    for (std::size_t s = 1; s + 1 < by_set.size(); ++s) {
      EXPECT_EQ(by_set[s][v].tensor, best[v].tensor) << v;
      EXPECT_EQ(by_set[s][v].iterations, best[v].iterations) << v;
    }
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(by_set[0][v].tensor[r][c], best[v].tensor[r][c], 1e-9) << v;
    if (v == 11) continue;  // the plain reference has no answer for a NaN volume
    const DtiVoxelResult plain = plain_restore(signals[v], d.x(), o);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(best[v].tensor[r][c], plain.tensor[r][c], 1e-8) << v;
    // Against the plain reference: tensor within 1e-8, s0 within a relative 1e-6, and the
    // iteration count within one.
    EXPECT_NEAR(best[v].s0, plain.s0, 1e-6 * plain.s0) << v;
    EXPECT_LE(std::abs(static_cast<int>(best[v].iterations) - static_cast<int>(plain.iterations)), 1) << v;
    EXPECT_EQ(best[v].volumes, n);
  }
  // Voxel 3 has volume 5 + 3 % 30 = 8 scaled by 0.2.
  EXPECT_GT(best[3].outliers, 0u);  // the outlier volume is found
}
