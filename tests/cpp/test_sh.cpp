/*
 * Checks the spherical-harmonic code: basis name parsing, coefficient counts mapped to lmax, basis
 * matrices against closed forms and against orthonormality by quadrature, nonnegative sampling of
 * coefficient rows, analytic derivatives against finite differences, and reorientation matrices
 * under rotation. The helpers build Gauss-Legendre quadrature, random unit directions and random
 * coefficients. eval dots a basis row with coefficients in double, so a test can check a basis or
 * matrix against the function value it should produce. Coefficients use the even layout, where
 * degree l, order m sits at slot l(l+1)/2 + m.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "zvf/sh/basis.hpp"
#include "zvf/sh/derivatives.hpp"
#include "zvf/sh/reorient.hpp"
#include "zvf/sh/sampling.hpp"

using namespace vistrel::zvf;

namespace {

constexpr double kPi = std::numbers::pi;

// Gauss-Legendre nodes and weights on [-1, 1].
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
  x.resize(n);
  w.resize(n);
  for (int i = 0; i < n; ++i) {
    // The starting guess approximates the i-th root of P_n and is refined by Newton's method.
    double z = std::cos(kPi * (i + 0.75) / (n + 0.5)), dp = 0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = z;
      // Three-term recurrence k P_k = (2k - 1) z P_{k-1} - (k - 1) P_{k-2}; afterwards p1 is P_n
      // and p0 is P_{n-1}.
      for (int k = 2; k <= n; ++k) {
        double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      // P_n'(z) = n (z P_n - P_{n-1}) / (z^2 - 1), also the Newton slope.
      dp = n * (z * p1 - p0) / (z * z - 1);
      double dz = p1 / dp;
      z -= dz;
      // Stops once the step falls below 1e-16, or else after 100 iterations.
      if (std::fabs(dz) < 1e-16) break;
    }
    x[i] = z;
    // Gauss-Legendre weight 2 / ((1 - z^2) P_n'(z)^2).
    w[i] = 2 / ((1 - z * z) * dp * dp);
  }
}

// Normalised Gaussian 3-vectors are uniform on the sphere.
std::vector<Vec3f> random_dirs(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<Vec3f> out;
  while (static_cast<int>(out.size()) < n) {
    double v[3] = {g(rng), g(rng), g(rng)};
    double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    out.push_back({static_cast<float>(v[0] / r), static_cast<float>(v[1] / r), static_cast<float>(v[2] / r)});
  }
  return out;
}

std::vector<float> random_coeffs(std::size_t k, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> c(k);
  for (auto& x : c) x = u(rng);
  return c;
}

// Sums basis row times coefficients in double; c must hold at least kind.ncoeffs() values.
double eval(const ShBasisKind& kind, std::span<const float> c, double x, double y, double z) {
  std::vector<double> row(kind.ncoeffs());
  kind.row({x, y, z}, row);
  double s = 0;
  for (std::size_t j = 0; j < row.size(); ++j) s += row[j] * c[j];
  return s;
}

// t is the polar angle from +z and p the azimuth.
double eval_angles(const ShBasisKind& kind, std::span<const float> c, double t, double p) {
  return eval(kind, c, std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t));
}

// The coefficient vector with the +m and -m slots exchanged (even layout).
std::vector<float> swap_m(std::span<const float> c, unsigned lmax) {
  std::vector<float> out(c.begin(), c.end());
  for (unsigned l = 0; l <= lmax; l += 2)
    for (unsigned m = 1; m <= l; ++m) std::swap(out[l * (l + 1) / 2 + m], out[l * (l + 1) / 2 - m]);
  return out;
}

}  // namespace

TEST(ShNames, ParseAndKinds) {
  struct Case { const char* in; const char* name; bool legacy; };
  // Names match case-insensitively, aliases map onto the two families, and a _legacy suffix sets
  // the flag.
  const Case ok[] = {{"tournier07", "tournier07", false}, {"MRtrix3", "tournier07", false},
                     {"mrtrix", "tournier07", false},     {"DIPY", "descoteaux07", false},
                     {"descoteaux07", "descoteaux07", false}, {"Descoteaux07_Legacy", "descoteaux07", true}};
  for (const auto& c : ok) {
    auto r = parse_dipy_basis(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(r->first, c.name);
    EXPECT_EQ(r->second, c.legacy);
  }
  auto bad = parse_dipy_basis("MRtrix4");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the name lowercased.
  EXPECT_EQ(bad.error().display(),
            "format error: unknown SH basis 'mrtrix4': expected 'tournier07' or 'descoteaux07[_legacy]'");
  auto full = basis_kind_from_dipy_name("mrtrix", 8, true);
  ASSERT_FALSE(full.has_value());
  // tournier07 has no full-basis form.
  EXPECT_EQ(full.error().display(), "format error: tournier07 is symmetric only; full_basis=true is not supported");
  auto k = *basis_kind_from_dipy_name("descoteaux07_legacy", 6, true);
  EXPECT_EQ(k.family, ShBasisKind::Family::Descoteaux07);
  EXPECT_TRUE(k.legacy && k.full_basis);
  // A full basis of lmax 6 has (6 + 1)^2 = 49 coefficients.
  EXPECT_EQ(k.ncoeffs(), 49u);
  // A symmetric basis of lmax 8 has (8 + 1)(8 + 2) / 2 = 45.
  EXPECT_EQ(basis_kind_from_dipy_name("tournier07", 8, false)->ncoeffs(), 45u);
  // An unknown basis name fails.
  EXPECT_FALSE(compute_b_matrix(random_dirs(3, 1), 4, "fsl", false).has_value());
}

TEST(ShNames, LmaxForNcoeffs) {
  struct Case { std::size_t k; bool full; unsigned l; };
  // Symmetric counts are (l + 1)(l + 2) / 2 for even l and full counts are (l + 1)^2 for any l;
  // zero and one both map to lmax 0.
  const Case ok[] = {{0, false, 0}, {1, false, 0}, {6, false, 2}, {15, false, 4}, {28, false, 6}, {45, false, 8},
                     {153, false, 16}, {0, true, 0}, {1, true, 0}, {4, true, 1}, {9, true, 2}, {81, true, 8}};
  for (const auto& c : ok) {
    auto r = lmax_for_ncoeffs(c.k, c.full);
    ASSERT_TRUE(r.has_value()) << c.k;
    EXPECT_EQ(*r, c.l) << c.k;
  }
  // Counts between two cardinalities, such as 44 and 46 around 45, are rejected.
  for (std::size_t k : {2u, 3u, 5u, 10u, 46u, 44u}) {
    auto r = lmax_for_ncoeffs(k, false);
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error().display(),
              "format error: coefficient count " + std::to_string(k) + " is not a feasible descoteaux07 SH cardinality");
  }
  for (std::size_t k : {2u, 10u, 80u, 82u}) {
    auto r = lmax_for_ncoeffs(k, true);
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error().display(), "format error: coefficient count " + std::to_string(k) +
                                       " is not a feasible full-basis descoteaux07 SH cardinality");
  }
  EXPECT_EQ(*tournier_lmax_for_ncoeffs(45), 8u);
  EXPECT_EQ(tournier_lmax_for_ncoeffs(46).error().display(),
            "format error: coefficient count 46 is not a feasible MRtrix SH cardinality");
}

TEST(ShBasis, TournierAtPoleAndEquatorMatchesClosedForms) {
  const std::vector<Vec3f> dirs = {{0, 0, 1}, {1, 0, 0}};
  // Row 0 is the pole (theta 0); row 1 lies on the equator at phi 0.
  const BasisMatrix b = sh2amp_cart(dirs, 8);
  ASSERT_EQ(b.cols(), 45);
  for (unsigned l = 0; l <= 8; l += 2) {
    // Slot of order 0 for degree l.
    const std::size_t c = l * (l + 1) / 2;
    // Y(l, 0) at the pole is sqrt((2l + 1) / 4 pi); every m != 0 entry vanishes.
    EXPECT_NEAR(b(0, c), std::sqrt((2 * l + 1) / (4 * kPi)), 1e-6);
    for (unsigned m = 1; m <= l; ++m) {
      EXPECT_EQ(b(0, c + m), 0.0f);
      EXPECT_EQ(b(0, c - m), 0.0f);
      EXPECT_EQ(b(1, c - m), 0.0f) << "sin slot l=" << l << " m=" << m;  // phi = 0
    }
  }
  // Y(0, 0) = 1 / sqrt(4 pi) in every direction.
  EXPECT_NEAR(b(0, 0), 0.28209479177387814, 1e-7);
  EXPECT_NEAR(b(1, 3), std::sqrt(5 / (16 * kPi)) * -1.0, 1e-6);  // (3 z^2 - 1) at z = 0
  EXPECT_NEAR(b(1, 5), std::sqrt(15 / (16 * kPi)), 1e-6);         // (x^2 - y^2)
}

TEST(ShBasis, DegreeTwoClosedFormsAndSlotConventions) {
  // Real orthonormal degree-2 harmonics (with the Condon-Shortley phase) in Cartesian form.
  const double a = std::sqrt(15 / (4 * kPi)), b = std::sqrt(15 / (16 * kPi)), c = std::sqrt(5 / (16 * kPi));
  const auto dirs = random_dirs(20, 7);
  const BasisMatrix t = sh2amp_cart(dirs, 2);
  // The third argument selects a full basis and the fourth the legacy sign; without them the
  // tournier07 layout is used.
  const BasisMatrix leg = sh2amp_cart(dirs, 2, false, true);
  const BasisMatrix mod = sh2amp_cart(dirs, 2, false, false);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const double x = dirs[i][0], y = dirs[i][1], z = dirs[i][2];
    // Slots 0..5 are (0, 0), then degree 2 with m = -2..2: the sine terms xy and yz at negative m,
    // the cosine terms xz and x^2 - y^2 at positive m.
    const double want[6] = {1 / std::sqrt(4 * kPi), 2 * b * x * y, -a * y * z, c * (3 * z * z - 1), -a * x * z,
                            b * (x * x - y * y)};
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(t(i, j), want[j], 2e-6) << i << " " << j;
    // dipy puts cos(m phi) at -m and sin(m phi) at +m; legacy carries (-1)^m on both.
    const double leg_want[6] = {want[0], want[5], want[4], want[3], want[2], want[1]};
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(leg(i, j), leg_want[j], 2e-6) << i << " " << j;
    // The non-legacy variant drops the sign on the cosine (-m) slots only.
    const double mod_want[6] = {want[0], want[5], -want[4], want[3], want[2], want[1]};
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(mod(i, j), mod_want[j], 2e-6) << i << " " << j;
  }
  // Higher degrees: legacy dipy = Tournier with +m and -m exchanged, exactly.
  const BasisMatrix t8 = sh2amp_cart(dirs, 8);
  const BasisMatrix l8 = sh2amp_cart(dirs, 8, false, true);
  for (std::size_t i = 0; i < dirs.size(); ++i)
    for (unsigned l = 0; l <= 8; l += 2)
      for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m)
        EXPECT_NEAR(l8(i, l * (l + 1) / 2 + m), t8(i, l * (l + 1) / 2 - m), 2e-6);
}

TEST(ShBasis, OrthonormalByQuadrature) {
  std::vector<double> gx, gw;
  // 24 nodes integrate polynomials in z up to degree 47 exactly, and 48 evenly spaced azimuths
  // integrate trigonometric terms below order 48, enough for products of degree-10 harmonics.
  gauss_legendre(24, gx, gw);
  const int nphi = 48;
  std::vector<Vec3f> dirs;
  std::vector<double> w;
  for (int i = 0; i < 24; ++i)
    for (int j = 0; j < nphi; ++j) {
      const double p = 2 * kPi * (j + 0.3) / nphi, s = std::sqrt(1 - gx[i] * gx[i]);
      dirs.push_back({static_cast<float>(s * std::cos(p)), static_cast<float>(s * std::sin(p)),
                      static_cast<float>(gx[i])});
      // Each point carries its node weight times the azimuth step 2 pi / 48.
      w.push_back(gw[i] * 2 * kPi / nphi);
    }
  // Both families at even lmax 10, the descoteaux07 one with both legacy settings, plus full bases
  // at odd lmax 9.
  const ShBasisKind kinds[] = {ShBasisKind::tournier07(10), ShBasisKind::descoteaux07(10, false, false),
                               ShBasisKind::descoteaux07(10, false, true), ShBasisKind::descoteaux07(9, true, false),
                               ShBasisKind::descoteaux07(9, true, true)};
  for (const auto& kind : kinds) {
    const BasisMatrix b = kind.matrix(dirs);
    const auto k = static_cast<Eigen::Index>(kind.ncoeffs());
    ASSERT_EQ(b.cols(), k);
    Eigen::MatrixXd g = Eigen::MatrixXd::Zero(k, k);
    for (std::size_t r = 0; r < dirs.size(); ++r) {
      Eigen::VectorXd row = b.row(static_cast<Eigen::Index>(r)).cast<double>().transpose();
      // Accumulates the Gram matrix, which is the identity for an orthonormal basis.
      g += w[r] * row * row.transpose();
    }
    // The tolerance allows for basis entries stored as float.
    EXPECT_LT((g - Eigen::MatrixXd::Identity(k, k)).cwiseAbs().maxCoeff(), 2e-6)
        << static_cast<int>(kind.family) << kind.full_basis << kind.legacy;
  }
}

TEST(ShBasis, ComputeBMatrixByName) {
  const auto dirs = random_dirs(5, 3);
  // A full basis at lmax 4 gives (4 + 1)^2 = 25 columns, matching sh2amp_cart with full and legacy
  // set.
  auto m = compute_b_matrix(dirs, 4, "Descoteaux07_legacy", true);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cols(), 25);
  EXPECT_TRUE(m->isApprox(sh2amp_cart(dirs, 4, true, true)));
  EXPECT_TRUE(compute_b_matrix(dirs, 4, "mrtrix3", false)->isApprox(sh2amp_cart(dirs, 4)));
}

TEST(ShSampling, NonNegativeRows) {
  const auto dirs = random_dirs(50, 11);
  // 15 coefficients means lmax 4; the plan evaluates a row at the 50 directions and clamps
  // negative values to zero.
  auto plan = RowSamplePlan::for_sh_rows_nonnegative(dirs, 15);
  ASSERT_TRUE(plan.has_value());
  const auto c = random_coeffs(15, 5);
  std::vector<float> out(50);
  plan->apply_row_into(c, out);
  const BasisMatrix b = sh2amp_cart(dirs, 4);
  int clipped = 0;
  for (int i = 0; i < 50; ++i) {
    double v = 0;
    for (int j = 0; j < 15; ++j) v += static_cast<double>(b(i, j)) * c[j];
    EXPECT_GE(out[i], 0.0f);
    if (v < 0) ++clipped;
    // Each output is the basis product clipped at zero.
    EXPECT_NEAR(out[i], std::max(v, 0.0), 1e-5);
  }
  EXPECT_GT(clipped, 0);  // the fixture does exercise the clipping
  std::vector<float> small(49);
  // An output shorter than the direction count throws.
  EXPECT_THROW(plan->apply_row_into(c, small), std::logic_error);

  // Two coefficient rows back to back yield 2 * 50 samples, the first 50 equal to the single-row
  // result.
  std::vector<float> rows = c;
  const auto c2 = random_coeffs(15, 6);
  rows.insert(rows.end(), c2.begin(), c2.end());
  auto all = sample_rows_nonnegative(rows, 15, dirs);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 100u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), all->begin()));
  // Many rows: identical for any thread count.
  std::vector<float> many;
  for (unsigned s = 0; s < 300; ++s) {
    const auto c3 = random_coeffs(15, 100 + s);
    many.insert(many.end(), c3.begin(), c3.end());
  }
  const auto ref = *sample_rows_nonnegative(many, 15, dirs);
  // Exact equality across one- and two-thread arenas shows the result does not depend on how rows
  // are split between threads.
  for (int n : {1, 2}) {
    tbb::task_arena arena(n);
    std::vector<float> got;
    arena.execute([&] { got = *sample_rows_nonnegative(many, 15, dirs); });
    EXPECT_EQ(got, ref);
  }
  // 16 is not a symmetric cardinality, so the per-row count is rejected.
  auto bad = sample_rows_nonnegative(rows, 16, dirs);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "format error: coefficient count 16 is not a feasible MRtrix SH cardinality");
  EXPECT_FALSE(RowSamplePlan::for_sh_rows_nonnegative(dirs, 46).has_value());
}

TEST(ShDerivatives, TournierMatchesFiniteDifferences) {
  const auto kind = ShBasisKind::tournier07(8);
  const auto c = random_coeffs(45, 21);
  const double h = 1e-5;
  for (auto [t, p] : {std::pair{1.0, 0.4}, std::pair{2.3, -2.0}, std::pair{0.05, 1.1}}) {
    // The six values are the function, d/dtheta, d/dphi over sin theta, then the theta-theta
    // second derivative, the theta-phi one over sin theta and the phi-phi one over sin^2 theta, as
    // the differences below spell out.
    const auto d = derivatives(kind, c, t, p);
    const double st = std::sin(t);
    auto f = [&](double tt, double pp) { return eval_angles(kind, c, tt, pp); };
    EXPECT_NEAR(d[0], f(t, p), 1e-10);
    // Central differences with h = 1e-5 carry O(h^2) error; the phi checks divide the tolerance by
    // sin theta as well, which matters at t = 0.05 near the pole.
    EXPECT_NEAR(d[1], (f(t + h, p) - f(t - h, p)) / (2 * h), 1e-5);
    EXPECT_NEAR(d[2], (f(t, p + h) - f(t, p - h)) / (2 * h) / st, 1e-5 / st);
    // Second derivatives from differences of the analytic first derivatives.
    auto d_tp = derivatives(kind, c, t + h, p), d_tm = derivatives(kind, c, t - h, p);
    auto d_pp = derivatives(kind, c, t, p + h), d_pm = derivatives(kind, c, t, p - h);
    EXPECT_NEAR(d[3], (d_tp[1] - d_tm[1]) / (2 * h), 1e-4);
    EXPECT_NEAR(d[4], (d_pp[1] - d_pm[1]) / (2 * h) / st, 1e-4 / st);
    EXPECT_NEAR(d[5], (d_pp[2] - d_pm[2]) / (2 * h) / st, 1e-4 / st);
  }
}

TEST(ShDerivatives, TournierPoleLimit) {
  const auto kind = ShBasisKind::tournier07(6);
  const auto c = random_coeffs(28, 4);
  for (double p : {0.0, 0.7, -2.5}) {
    // At theta = 0 the regular formulas would divide by sin theta = 0, so this checks the pole
    // values directly.
    const auto d = derivatives(kind, c, 0.0, p);
    // At the pole, the phi-derivative per unit arc is the directional derivative along e_phi.
    // Richardson-extrapolated central differences with moderate steps (1 - z^2 in the evaluator
    // loses digits right at the pole, so tiny steps would not do).
    const double h = 2e-3;
    // e_phi and e_theta, the tangent directions at the pole for azimuth p.
    const double ep[3] = {-std::sin(p), std::cos(p), 0}, et[3] = {std::cos(p), std::sin(p), 0};
    auto along = [&](const double* e) {
      auto g = [&](double s) {
        // Tilting the pole by s along e and renormalising moves by an arc of atan(s), which
        // matches s to first order.
        double v[3] = {s * e[0], s * e[1], 1.0};
        double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return eval(kind, c, v[0] / n, v[1] / n, v[2] / n);
      };
      const double d1 = (g(h) - g(-h)) / (2 * h), d2 = (g(h / 2) - g(-h / 2)) / h;
      // Richardson extrapolation: combining steps h and h / 2 as (4 d2 - d1) / 3 cancels the h^2
      // error term.
      return (4 * d2 - d1) / 3;
    };
    EXPECT_NEAR(d[2], along(ep), 1e-6);
    EXPECT_NEAR(d[1], along(et), 1e-6);
    // At the pole the mixed and second phi terms are exactly zero.
    EXPECT_EQ(d[4], 0.0);
    EXPECT_EQ(d[5], 0.0);
    // Continuity: just off the pole the regular branch gives nearly the same.
    const auto near = derivatives(kind, c, 2e-4, p);
    EXPECT_NEAR(near[2], d[2], 1e-2);
  }
}

TEST(ShDerivatives, DescoteauxCentralDifferencesAgreeWithTournier) {
  // Legacy dipy coefficients are Tournier's with the m slots exchanged: same function.
  const auto c = random_coeffs(45, 9);
  const auto tk = ShBasisKind::tournier07(8);
  const auto dk = ShBasisKind::descoteaux07(8, false, true);
  const auto cd = swap_m(c, 8);
  for (auto [t, p] : {std::pair{1.0, 0.4}, std::pair{2.0, 3.0}}) {
    const auto a = derivatives(tk, c, t, p);
    const auto b = derivatives(dk, cd, t, p);
    const double st = std::sin(t);
    // The descoteaux07 kind gives plain phi derivatives, so the tournier07 values are scaled back
    // by sin theta once per phi.
    EXPECT_NEAR(b[0], a[0], 1e-9);
    EXPECT_NEAR(b[1], a[1], 1e-5);
    EXPECT_NEAR(b[2], a[2] * st, 1e-5);  // not per unit arc
    EXPECT_NEAR(b[3], a[3], 1e-3);
    EXPECT_NEAR(b[4], a[4] * st, 1e-3);
    EXPECT_NEAR(b[5], a[5] * st * st, 1e-3);
  }
}

TEST(ShReorient, IdentitySingularAndRotation) {
  const std::array<double, 9> eye = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // An identity rotation from tournier07 to its alias gives the 28 x 28 identity for lmax 6.
  auto x = sh_reorient_matrix(6, "tournier07", "mrtrix3", false, eye);
  ASSERT_TRUE(x.has_value());
  ASSERT_EQ(x->size(), 28u * 28u);
  for (std::size_t i = 0; i < 28; ++i)
    for (std::size_t j = 0; j < 28; ++j) EXPECT_NEAR((*x)[i * 28 + j], i == j ? 1.0 : 0.0, 1e-5);

  // A value-initialised array is the zero matrix, which cannot be inverted.
  auto zero = sh_reorient_matrix(4, "tournier07", "tournier07", false, {});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(), "format error: SH reorientation matrix is singular");
  EXPECT_EQ(sh_reorient_matrix(4, "tournier07", "fsl", false, eye).error().display(),
            "format error: unknown SH basis 'fsl': expected 'tournier07' or 'descoteaux07[_legacy]'");

  // A rotation: the re-expressed function at u equals the original at R u.
  const double a = 0.6, b = -1.1;
  // Rotations about z by a and about x by b, row-major; r = rz * rx.
  const std::array<double, 9> rz = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
  const std::array<double, 9> rx = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += rz[3 * i + k] * rx[3 * k + j];
  // Same basis, descoteaux07 to tournier07, and full legacy to full non-legacy.
  for (auto [src, dst, full] : {std::tuple{"tournier07", "tournier07", false},
                                std::tuple{"descoteaux07", "tournier07", false},
                                std::tuple{"descoteaux07_legacy", "descoteaux07", true}}) {
    const unsigned lmax = 6;
    auto sk = *basis_kind_from_dipy_name(src, lmax, full);
    auto tk = *basis_kind_from_dipy_name(dst, lmax, full);
    const std::size_t k = sk.ncoeffs();
    auto m = sh_reorient_matrix(lmax, src, dst, full, r);
    ASSERT_TRUE(m.has_value()) << src;
    auto c = random_coeffs(k, 17);
    std::vector<float> rows = c;
    // Transforms the single coefficient row in place.
    apply_sh_matrix_rows(*m, rows, k);
    for (const auto& u : random_dirs(30, 5)) {
      double ru[3];
      // ru = R u; the converted coefficients evaluated at u must equal the original ones at R u.
      for (int i = 0; i < 3; ++i) ru[i] = r[3 * i] * u[0] + r[3 * i + 1] * u[1] + r[3 * i + 2] * u[2];
      EXPECT_NEAR(eval(tk, rows, u[0], u[1], u[2]), eval(sk, c, ru[0], ru[1], ru[2]), 1e-4) << src << "->" << dst;
    }
  }
}

TEST(ShReorient, ApplyMatrixRows) {
  // X swaps coefficients 0 and 2 and doubles 1 (entry (i, j) weighs input j in output i).
  const std::vector<double> x = {0, 0, 1, 0, 2, 0, 1, 0, 0};
  std::vector<float> rows = {1, 2, 3, 4, 5, 6};
  apply_sh_matrix_rows(x, rows, 3);
  // Row (1, 2, 3) becomes (3, 4, 1) and row (4, 5, 6) becomes (6, 10, 4).
  EXPECT_EQ(rows, (std::vector<float>{3, 4, 1, 6, 10, 4}));
  // A row length of 4 matches neither the 3 x 3 matrix nor the six values, so the call throws.
  EXPECT_THROW(apply_sh_matrix_rows(x, rows, 4), std::logic_error);
}
