/*
 * Tests the multi-tissue fitting pipeline with wm, gm and csf responses on a synthetic gradient
 * table. It covers the per-shell forward model against a Legendre-series reference, the joint
 * design matrix, the GM/WM constraint rows on odf8 vertices, and the per-lmax plan with its b=0
 * weighting. It also covers the order of response validation, the BIC path choice for degenerate
 * signals, and the volume-count check. Every test uses the same helpers: a table of b=0 volumes
 * followed by b=1000 directions, and one response set with WM up to lmax 8 and isotropic GM and
 * CSF.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "core/multitissue/forward.hpp"
#include "core/multitissue/ss3t.hpp"
#include "core/multitissue/volume.hpp"
#include "core/qspace.hpp"
#include "zvf/sh/basis.hpp"
#include "zvf/sphere/odf8.hpp"

using namespace vistrel;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Legendre polynomial P_l(x) by the three-term recurrence.
double legendre(unsigned l, double x) {
  double p0 = 1.0, p1 = x;
  if (l == 0) return p0;
  for (unsigned k = 2; k <= l; ++k) {
    // The recurrence is P_k = ((2k−1) x P_{k−1} − (k−1) P_{k−2}) / k. For example, l = 2 and x =
    // 0.5 give (0.75 − 1) / 2 = −0.125.
    const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
    p0 = p1;
    p1 = p2;
  }
  return p1;
}

// n_b0 b=0 volumes (zero vectors) followed by n_dw unit directions at b = 1000.
GradientTable table_of(std::size_t n_b0, std::size_t n_dw) {
  std::vector<double> b;
  std::vector<std::array<double, 3>> g;
  for (std::size_t i = 0; i < n_b0; ++i) {
    b.push_back(0.0);
    g.push_back({0.0, 0.0, 0.0});
  }
  for (std::size_t i = 0; i < n_dw; ++i) {
    // z runs from 1 − 0.5/n down to 0.5/n, so every direction lies in the upper hemisphere. r
    // keeps each vector of unit length, and phi advances by a fixed step.
    const double z = 1.0 - (i + 0.5) / static_cast<double>(n_dw), r = std::sqrt(1.0 - z * z);
    const double phi = static_cast<double>(i) * 2.399963229728653;
    b.push_back(1000.0);
    g.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  return *GradientTable::create(b, g);
}

Ss3tResponses responses() {
  Ss3tResponses r;
  // WM has two rows (b=0 and b=1000) of five even-degree coefficients each. Its b=0 row has zeros
  // beyond the first entry, which validate requires.
  r.wm = {{{3500.0, 0.0, 0.0, 0.0, 0.0}, {1400.0, -600.0, 180.0, -35.0, 5.0}}, 8};
  // GM and CSF have one coefficient per row, with lmax 0.
  r.gm = {{{4600.0}, {2000.0}}, 0};
  r.csf = {{{9200.0}, {460.0}}, 0};
  return r;
}

}  // namespace

TEST(Ss3tForward, ZonalFactorsRepeatPerDegreeAndPadShortRows) {
  const std::vector<double> row = {2.0, 3.0};
  // Row {2, 3} becomes sqrt(4π)·2 for coefficient 0 and sqrt(4π/5)·3 repeated over the five
  // degree-2 coefficients. The nine degree-4 coefficients the short row lacks are zero, giving 1 +
  // 5 + 9 = 15 for lmax 4.
  const std::vector<double> f = zonal_factors_per_coeff(row, 4);
  ASSERT_EQ(f.size(), 15u);
  EXPECT_DOUBLE_EQ(f[0], std::sqrt(4 * kPi) * 2.0);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_DOUBLE_EQ(f[i], std::sqrt(4 * kPi / 5) * 3.0);
  for (std::size_t i = 6; i < 15; ++i) EXPECT_EQ(f[i], 0.0);
}

// A FOD that is the (even, band-limited) delta at u predicts, at direction g, the response's own
// zonal expansion sum_l R_l sqrt((2l+1)/4pi) P_l(u.g): the convolution theorem on the sphere.
TEST(Ss3tForward, PredictorConvolvesLikeTheResponse) {
  const GradientTable t = table_of(3, 30);
  // groups[0] must hold the three b=0 volumes and groups[1] the rest, as the shell index v < 3
  // below assumes.
  const auto groups = shells(t, 50.0);
  const auto plans = build_shell_plans(t.bvecs, groups[0], groups[1]);
  const Ss3tResponses r = responses();
  const PerShellPredictor wm(t.size(), plans, r.wm, 8);
  const std::array<double, 3> u = {0.36, -0.48, 0.8};
  Eigen::VectorXd f(45);
  zvf::ShBasisKind::tournier07(8).row(u, std::span<double>(f.data(), 45));
  Eigen::VectorXd s = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(t.size()));
  // add_scaled accumulates twice the prediction into s, hence the 2.0 × expected comparison, with
  // a tolerance relative to the shell's first coefficient.
  wm.add_scaled(f, s, 2.0);
  for (std::size_t v = 0; v < t.size(); ++v) {
    const std::size_t shell = v < 3 ? 0 : 1;
    const auto& g = t.bvecs[v];
    const double c = u[0] * g[0] + u[1] * g[1] + u[2] * g[2];
    double expected = 0.0;
    for (unsigned l = 0; l <= 8; l += 2) expected += r.wm.coeffs[shell][l / 2] * std::sqrt((2.0 * l + 1) / (4 * kPi)) * legendre(l, c);
    EXPECT_NEAR(s[static_cast<Eigen::Index>(v)], 2.0 * expected, 1e-5 * std::abs(r.wm.coeffs[shell][0])) << v;
  }
  // The joint design holds the same forward model: H [g; f] = P_gm(g) + P_wm(f).
  const PerShellPredictor gm(t.size(), plans, r.gm, 0);
  // The column order follows tissues: GM's single amount comes first and the 45 WM coefficients
  // follow, giving 46 columns.
  const TissueOrder tissues[] = {{&r.gm, 0}, {&r.wm, 8}};
  const Eigen::MatrixXd h = build_h(t.size(), plans, tissues);
  ASSERT_EQ(h.cols(), 46);
  Eigen::VectorXd x(46);
  x[0] = 0.7;
  x.tail(45) = f;
  Eigen::VectorXd p = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(t.size()));
  // p sums the separate GM and WM predictions for the same amounts, which H·x must reproduce to
  // 1e-9 relative.
  gm.add_scaled(x.head(1), p, 1.0);
  wm.add_scaled(f, p, 1.0);
  EXPECT_LT((h * x - p).cwiseAbs().maxCoeff(), 1e-9 * p.cwiseAbs().maxCoeff());
  // An isotropic tissue predicts row[0] * amount on every volume of the shell.
  EXPECT_NEAR(p[0] - s[0] / 2.0, 0.7 * 4600.0, 1e-3);
}

TEST(Ss3tForward, GmWmConstraintRows) {
  // 322 rows are 1 GM row plus 321 hemisphere vertex rows, and 16 columns are 1 GM amount plus 15
  // WM coefficients for lmax 4. Row 0 touches only GM, and the vertex rows touch only WM.
  const Eigen::MatrixXd c = build_gm_wm_constraint(4, 15);
  ASSERT_EQ(c.rows(), 322);
  ASSERT_EQ(c.cols(), 16);
  EXPECT_EQ(c(0, 0), 1.0);
  EXPECT_EQ(c.row(0).tail(15).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(c.col(0).tail(321).cwiseAbs().maxCoeff(), 0.0);
  // Vertex 0 is the pole (0, 0, 1): only the m = 0 terms survive there.
  EXPECT_NEAR(c(1, 1), 0.28209479177387814, 1e-7);
  EXPECT_EQ(c(1, 2), 0.0);
  const auto& v = zvf::odf8_vertices_ras();
  // Constraint row 321 must equal, exactly, the lmax-4 basis row of vertex 320 from sh2amp_cart.
  const zvf::BasisMatrix b = zvf::sh2amp_cart(std::span<const zvf::Vec3f>(v.data() + 320, 1), 4);
  for (Eigen::Index j = 0; j < 15; ++j) EXPECT_EQ(c(321, 1 + j), static_cast<double>(b(0, j)));
  // 28 coefficients do not match the 15 that lmax 4 has, so the call throws.
  EXPECT_THROW(build_gm_wm_constraint(4, 28), std::logic_error);
}

TEST(Ss3tPlan, BzeroWeightAndScaledRows) {
  const GradientTable t = table_of(5, 60);
  Ss3tOptions o;
  auto plan = build_for_lmax(t, responses(), 8, o);
  ASSERT_TRUE(plan) << plan.error().display();
  // With default options the scale is sqrt(1.2). Only the five b=0 rows carry it as their weight,
  // and the other 60 weigh 1.0.
  EXPECT_DOUBLE_EQ(plan->scale, std::sqrt(1.2));
  for (Eigen::Index v = 0; v < 65; ++v) EXPECT_EQ(plan->weights[v], v < 5 ? std::sqrt(1.2) : 1.0);
  // The b = 0 rows of the design carry s through the scaled responses.
  const Eigen::MatrixXd& h = plan->gm_csf.design();
  // Row 0 is a b=0 row, so the GM entry includes the sqrt(1.2) scale. Row 10 is a b=1000 row, so
  // the CSF entry (column 1) uses 460 unscaled.
  EXPECT_NEAR(h(0, 0), std::sqrt(1.2) * 4600.0 * 0.28209479177387814 * std::sqrt(4 * kPi), 1e-3);
  EXPECT_NEAR(h(10, 1), 460.0 * 0.28209479177387814 * std::sqrt(4 * kPi), 1e-4);
  // For lmax 8 the plan has 322 constraint rows, as above, and 45 WM coefficients.
  EXPECT_EQ(plan->gm_wm.n_constraints(), 322u);
  EXPECT_EQ(plan->n_wm, 45u);

  // scale_b0_row multiplies only row 0: 3500 × 3 = 10500, and row 1 is unchanged.
  const TissueResponse scaled = scale_b0_row(responses().wm, 3.0);
  EXPECT_EQ(scaled.coeffs[0][0], 10500.0);
  EXPECT_EQ(scaled.coeffs[1], responses().wm.coeffs[1]);
}

TEST(Ss3tPlan, ValidationOrder) {
  Ss3tResponses r = responses();
  r.wm.coeffs[0] = {3500.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
  // Each step keeps the earlier faults and adds one more, and the message switches each time.
  // Validation therefore reports gm before csf and csf before wm.
  auto v = validate(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(),
            "response file wm response: anisotropic WM response on the b=0 row (coefficient NaN at index 2 should be 0)");
  r.csf.lmax = 4;
  EXPECT_EQ(validate(r).error().message(),
            "response file csf response: expected isotropic tissue (lmax=0, 1 column per row), got 3 columns");
  r.gm.lmax = 2;
  EXPECT_EQ(validate(r).error().message(),
            "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns");
}

// Zero signal is fitted exactly by every plan (BIC -inf): the first candidate is kept. A signal
// whose residual overflows gives +inf for every plan: zero amounts, not converged.
TEST(Ss3tVoxel, PathBicExtremes) {
  const GradientTable t = table_of(5, 60);
  Ss3tOptions o;
  // Two candidate WM orders, lmax 4 and 8, give two plans, each with its own workspace in the same
  // order.
  o.lmax_strategy = WmLmaxCandidates{{4, 8}};
  auto plans = Ss3tVolumePlan::build(t, responses(), o);
  ASSERT_TRUE(plans);
  std::vector<Ss3tVoxelWorkspace> ws;
  for (const auto& p : plans->plans) ws.push_back(workspace(p));
  Ss3tVoxelResult scratch, out;
  std::vector<double> signal(65, 0.0);
  fit_voxel_path_bic_into(signal, *plans, ws, scratch, out);
  // Both fits are exact, so the two BICs tie at −inf and the first candidate, 4, is kept. out.wm
  // still has 45 entries, the size of the largest candidate.
  EXPECT_EQ(out.chosen_lmax, 4u);
  EXPECT_EQ(out.bic, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.wm.size(), 45u);
  EXPECT_TRUE(out.converged);

  // Magnitudes of 2e200 to 3e200 make squared residuals overflow to +inf for every plan.
  for (std::size_t v = 0; v < 65; ++v) signal[v] = (v % 7 == 3 ? 3e200 : -2e200);
  fit_voxel_path_bic_into(signal, *plans, ws, scratch, out);
  EXPECT_EQ(out.bic, std::numeric_limits<double>::infinity());
  // When no plan has a finite BIC, the reported lmax is 0.
  EXPECT_EQ(out.chosen_lmax, 0u);
  EXPECT_FALSE(out.converged);
  EXPECT_EQ(out.gm, 0.0);
  EXPECT_EQ(out.csf, 0.0);
  for (double c : out.wm) EXPECT_EQ(c, 0.0);
}

TEST(Ss3tVolume, VolumeCountMustMatchTheTable) {
  // 64 volumes are checked against a table of 5 + 60 = 65.
  NdArray<float> data({1, 1, 1, 64});
  NdArray<bool> mask({1, 1, 1});
  const DwiData dwi = DwiData::from_table(std::move(data), std::move(mask), table_of(5, 60));
  auto r = fit_volume_ss3t(dwi, responses(), Ss3tOptions{}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VistrelError::Kind::Dimension);
  EXPECT_EQ(r.error().display(), "dimension mismatch: ss3t: DWI has 64 volumes but plan expects 65");
  // Planning errors come first.
  Ss3tOptions o;
  o.niter = 1;
  // niter 1 is rejected during planning, before the volume count is compared.
  EXPECT_EQ(fit_volume_ss3t(dwi, responses(), o, false).error().display(), "ss3t: niter must be \u2265 2, got 1");
}
