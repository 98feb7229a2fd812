/*
 * Checks the coefficient solvers against independent references. The Tikhonov solver is compared
 * with a direct LDLT solve of its normal equations, and the inequality-constrained least-squares
 * solver with a brute-force active-set enumeration and the KKT conditions. The SHORE ODF
 * constraint wrapper runs on noisy tensor signals, FISTA on lasso optimality and its alpha
 * strategies, and the Gram-form FISTA, fused, portable and in blocks, against the plain iteration.
 * Helpers build a multi-shell table, a single-tensor signal and the reference QP solver. Several
 * comparisons are bit for bit, so every path must repeat the same arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "core/qspace.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/odf.hpp"
#include "core/solver/alpha.hpp"
#include "core/solver/fista.hpp"
#include "core/solver/fista_gram.hpp"
#include "core/solver/icls.hpp"
#include "core/shore/icls.hpp"
#include "core/solver/tikhonov.hpp"

#include "random_matrix.hpp"

using namespace vistrel;

namespace {

// A three-shell table with a few b=0 volumes and Fibonacci directions.
GradientTable shell_table(std::vector<double> shells, int n_dirs) {
  // Two b = 0 volumes with zero vectors come first, so the table has 2 + shells * n_dirs rows, 92
  // for three shells of 30.
  std::vector<double> b = {0.0, 0.0};
  std::vector<std::array<double, 3>> g = {{0, 0, 0}, {0, 0, 0}};
  for (double s : shells)
    for (int i = 0; i < n_dirs; ++i) {
      // z steps through the midpoints of n_dirs equal slices of [-1, 1], r is the circle radius at
      // that height and the azimuth grows by a fixed step; for n_dirs = 30, i = 0 gives z = 1 -
      // 1/30.
      const double z = 1.0 - 2.0 * (i + 0.5) / n_dirs, r = std::sqrt(1 - z * z), ang = i * 2.399963229728653;
      b.push_back(s);
      g.push_back({r * std::cos(ang), r * std::sin(ang), z});
    }
  return *GradientTable::create(b, g, 0.03, 0.01);
}

// Single-tensor signal with S0 = 1000: for a unit g the decay rate is 0.3e-3 across u and 0.3e-3 +
// 1.4e-3 = 1.7e-3 along u, so b = 1000 along u gives 1000 * exp(-1.7), about 183; the norm of u is
// divided out.
Eigen::VectorXd tensor_signal(const GradientTable& t, std::array<double, 3> u) {
  const double n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  Eigen::VectorXd y(static_cast<Eigen::Index>(t.size()));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto& g = t.bvecs[i];
    const double c = (g[0] * u[0] + g[1] * u[1] + g[2] * u[2]) / n;
    const double gg = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
    y[static_cast<Eigen::Index>(i)] = 1000.0 * std::exp(-t.bvals[i] * (0.3e-3 * gg + 1.4e-3 * c * c));
  }
  return y;
}

// Brute-force reference for min x^T H x / 2 - x^T f subject to C x >= 0: the optimum is the
// equality-constrained solution of the active set that is feasible with non-negative multipliers.
Eigen::VectorXd brute_force_qp(const Eigen::MatrixXd& h, const Eigen::VectorXd& f, const Eigen::MatrixXd& c) {
  const Eigen::Index m = c.rows(), k = h.rows();
  // All 2^m subsets of constraint rows are tried as active sets, 128 for the seven rows used
  // below; H is positive definite there, so the optimum is unique and the first subset that passes
  // gives it.
  for (unsigned mask = 0; mask < (1u << m); ++mask) {
    std::vector<Eigen::Index> act;
    for (Eigen::Index i = 0; i < m; ++i)
      if (mask & (1u << i)) act.push_back(i);
    const auto q = static_cast<Eigen::Index>(act.size());
    // With more active rows than unknowns the KKT matrix is singular, so such subsets are skipped.
    if (q > k) continue;
    // KKT system [H, -C_act^T; C_act, 0] [x; lambda] = [f; 0]: stationarity H x - C_act^T lambda =
    // f, with the active rows held at equality.
    Eigen::MatrixXd kkt = Eigen::MatrixXd::Zero(k + q, k + q);
    kkt.topLeftCorner(k, k) = h;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(k + q);
    rhs.head(k) = f;
    for (Eigen::Index a = 0; a < q; ++a) {
      kkt.block(0, k + a, k, 1) = -c.row(act[a]).transpose();
      kkt.block(k + a, 0, 1, k) = c.row(act[a]);
    }
    const Eigen::VectorXd sol = kkt.fullPivLu().solve(rhs);
    const Eigen::VectorXd x = sol.head(k), lam = sol.tail(q);
    // Accept when every constraint holds and every multiplier is non-negative, both to 1e-9; the
    // empty set has no multipliers to check.
    if ((c * x).minCoeff() >= -1e-9 && (q == 0 || lam.minCoeff() >= -1e-9)) return x;
  }
  throw std::runtime_error("no KKT point");
}

}  // namespace

TEST(TikhonovSolver, FitAndPdFailure) {
  const Eigen::MatrixXd a = random_matrix(20, 5, 1);
  const Eigen::VectorXd y = random_matrix(20, 1, 2);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(5), ones = Eigen::VectorXd::Ones(5);
  // create takes the design, the radial and angular weight vectors and their two scales; here the
  // normal matrix is A^T A + 0.5 * diag(ones) + 0.25 * diag(2 * ones) = A^T A + I, the reference
  // built below.
  auto s = TikhonovSolver::create(a, {ones, ones * 2.0}, 0.5, 0.25);
  ASSERT_TRUE(s);
  const auto [x, d] = s->fit(y);
  const Eigen::MatrixXd g = a.transpose() * a + Eigen::MatrixXd::Identity(5, 5) * (0.5 + 0.5);
  EXPECT_LT((x - g.ldlt().solve(a.transpose() * y)).norm(), 1e-12);
  EXPECT_NEAR(d.residual_l2, (a * x - y).norm(), 1e-12);
  // A direct solve reports one converged iteration, no alpha and kind 2, against kind 1 from FISTA
  // and kind 3 from the SHORE ICLS solver.
  EXPECT_EQ(d.iterations, 1u);
  EXPECT_TRUE(d.converged);
  EXPECT_EQ(d.regularization_kind, 2);
  EXPECT_EQ(d.alpha, 0.0);
  // A repeated column with no penalty: the normal matrix is singular.
  Eigen::MatrixXd rank_deficient = a;
  rank_deficient.col(4) = rank_deficient.col(1);
  // Columns 1 and 4 are now equal and no weight is applied, so A^T A is singular and create must
  // refuse.
  auto bad = TikhonovSolver::create(rank_deficient, {zero, zero}, 0.0, 0.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "fit error: normal-equations matrix should be PD");
  // A heavily penalised column next to lightly penalised ones is still a well-posed system.
  Eigen::VectorXd uneven = ones * 1e-6;  // diagonal about 21 everywhere but the first entry, 1e18
  uneven[0] = 1e12;
  auto strong = TikhonovSolver::create(a, {zero, uneven}, 0.0, 1e6);
  ASSERT_TRUE(strong);
  // The reference adds the same 1e6-scaled diagonal; the tolerance is looser because the diagonal
  // spans from about 21 to 1e18.
  const Eigen::MatrixXd gs = a.transpose() * a + Eigen::MatrixXd(uneven.asDiagonal()) * 1e6;
  EXPECT_LT((strong->fit(y).first - gs.ldlt().solve(a.transpose() * y)).norm(), 1e-9);
  // More penalty on the repeated column only does not make the others independent.
  Eigen::VectorXd on_first = zero;
  on_first[0] = 1e18;
  EXPECT_FALSE(TikhonovSolver::create(rank_deficient, {zero, on_first}, 0.0, 1.0));
}

TEST(IclsSolver, ConstructionErrors) {
  const Eigen::MatrixXd a = random_matrix(10, 4, 3);
  auto c3 = std::make_shared<const Eigen::MatrixXd>(random_matrix(6, 3, 4));
  auto c4 = std::make_shared<const Eigen::MatrixXd>(random_matrix(6, 4, 4));
  // create_with_ridge takes the design, a shared constraint matrix, options whose first entry is
  // max_iter and third an epsilon added to the diagonal, and an optional per-coefficient ridge;
  // each call here breaks one size or sign rule.
  auto e1 = IclsSolver::create_with_ridge(a, c3, {}, std::nullopt);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message(), "design (n=4) and constraint (n=3) must share parameter count");
  auto e2 = IclsSolver::create_with_ridge(a, c4, {}, Eigen::VectorXd::Ones(3));
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "ridge length must equal n_coeffs");
  auto e3 = IclsSolver::create_with_ridge(a, c4, {200, 1e-9, -1e6}, std::nullopt);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().message(), "H\u1d40H + \u03b5I must be positive definite");
}

TEST(IclsSolver, MatchesBruteForceAndSatisfiesKkt) {
  // 400 random problems with 12 samples, 4 unknowns and 7 constraints, each solved in a workspace
  // sized for those counts.
  for (unsigned seed = 0; seed < 400; ++seed) {
    const Eigen::MatrixXd a = random_matrix(12, 4, 100 + seed);
    const Eigen::VectorXd y = random_matrix(12, 1, 200 + seed);
    auto c = std::make_shared<const Eigen::MatrixXd>(random_matrix(7, 4, 300 + seed));
    const Eigen::VectorXd ridge = Eigen::VectorXd::Constant(4, 0.1);
    auto s = IclsSolver::create_with_ridge(a, c, {200, 1e-10, 1e-10}, ridge);
    ASSERT_TRUE(s);
    IclsWorkspace ws = IclsWorkspace::create(4, 7);
    const IclsResult r = s->solve_into(y, ws);
    Eigen::MatrixXd h = a.transpose() * a;
    // The reference Hessian carries the solver's ridge of 0.1 and epsilon of 1e-10 on its
    // diagonal, so both sides solve the same problem.
    h.diagonal().array() += 0.1 + 1e-10;
    const Eigen::VectorXd f = a.transpose() * y;
    if (r.infeasible) continue;  // a random cone may be {0} only in odd cases
    ASSERT_TRUE(r.converged) << seed;
    const Eigen::VectorXd ref = brute_force_qp(h, f, *c);
    EXPECT_LT((ws.x - ref).norm(), 1e-8 * std::max(1.0, ref.norm())) << seed;
    // KKT at the returned point: H x - f = C_act^T lambda with lambda >= 0 on the active set (complementary
    // slackness: C_i x = 0 there), the multipliers recovered by least squares.
    ASSERT_EQ(ws.active.size(), r.n_active);
    const auto q = static_cast<Eigen::Index>(ws.active.size());
    Eigen::MatrixXd ct(4, q);
    for (Eigen::Index i = 0; i < q; ++i) {
      ct.col(i) = c->row(static_cast<Eigen::Index>(ws.active[static_cast<std::size_t>(i)])).transpose();
      EXPECT_NEAR(ct.col(i).dot(ws.x), 0.0, 1e-9) << seed;
    }
    const Eigen::VectorXd grad = h * ws.x - f;
    if (q > 0) {
      // The gradient must lie in the cone of the active rows: the multipliers recovered by QR
      // least squares must reproduce it and be non-negative.
      const Eigen::VectorXd lambda = ct.colPivHouseholderQr().solve(grad);
      EXPECT_GE(lambda.minCoeff(), -1e-9) << seed;
      EXPECT_LT((ct * lambda - grad).norm(), 1e-8 * std::max(1.0, f.norm())) << seed;
    } else {
      EXPECT_LT(grad.norm(), 1e-8 * std::max(1.0, f.norm())) << seed;
    }
    EXPECT_GE((*c * ws.x).minCoeff(), -1e-10) << seed;
    // Every constraint in the final active set was added by some iteration, so the count cannot be
    // below n_active.
    EXPECT_EQ(r.iterations >= r.n_active, true);
  }
}

TEST(IclsSolver, ExitRules) {
  // H = I (A = I), x_unconstrained = y; constraints x0 >= 0, x1 >= 0.
  const Eigen::MatrixXd a = Eigen::MatrixXd::Identity(2, 2);
  auto c = std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Identity(2, 2));
  IclsWorkspace ws = IclsWorkspace::create(2, 2);
  // Each max_iter gets a fresh solver with epsilon 0, but all calls reuse one workspace, so
  // solve_into must not depend on what an earlier solve left there.
  auto solver = [&](std::uint64_t max_iter) { return *IclsSolver::create_with_ridge(a, c, {max_iter, 1e-9, 0.0}, std::nullopt); };

  // Feasible: returned as is, no additions.
  auto r = solver(200).solve_into(Eigen::Vector2d(1.0, 2.0), ws);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(ws.x, Eigen::Vector2d(1.0, 2.0));
  // max_iter 0: the unconstrained solution, not converged.
  r = solver(0).solve_into(Eigen::Vector2d(-1.0, -1.0), ws);
  EXPECT_FALSE(r.converged);
  EXPECT_FALSE(r.infeasible);
  EXPECT_EQ(ws.x, Eigen::Vector2d(-1.0, -1.0));
  // Equal violations: the lower index is added first; with max_iter 1 the solve stops right there.
  r = solver(1).solve_into(Eigen::Vector2d(-1.0, -1.0), ws);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(ws.active, std::vector<std::size_t>{0});
  EXPECT_NEAR(ws.x[0], 0.0, 1e-15);
  EXPECT_EQ(ws.x[1], -1.0);
  // The max_iter-th addition ends the solve even when the new point is feasible.
  r = solver(1).solve_into(Eigen::Vector2d(-1.0, 3.0), ws);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_GE(ws.x.minCoeff(), -1e-15);
  // Enough room: both constraints active, converged, counter counts additions.
  r = solver(2).solve_into(Eigen::Vector2d(-1.0, -2.0), ws);
  EXPECT_FALSE(r.converged);  // the second addition reaches max_iter
  r = solver(3).solve_into(Eigen::Vector2d(-1.0, -2.0), ws);
  EXPECT_TRUE(r.converged);
  EXPECT_EQ(r.iterations, 2u);
  EXPECT_EQ(ws.active, (std::vector<std::size_t>{1, 0}));  // the larger violation first
  // x0 >= 0, x1 >= 0 and -x0 - x1 >= 0 together force x = 0.
  auto c3 = std::make_shared<const Eigen::MatrixXd>((Eigen::MatrixXd(3, 2) << 1, 0, 0, 1, -1, -1).finished());
  auto s3 = *IclsSolver::create_with_ridge(a, c3, {200, 1e-9, 0.0}, std::nullopt);
  IclsWorkspace ws3 = IclsWorkspace::create(2, 3);
  // At (2, 3) only the third row is violated, by 5; projecting onto x0 + x1 = 0 gives (-0.5, 0.5),
  // which breaks x0 >= 0, and with both rows held x = 0.
  r = s3.solve_into(Eigen::Vector2d(2.0, 3.0), ws3);
  EXPECT_TRUE(r.converged);
  EXPECT_LT(ws3.x.norm(), 1e-12);
}

TEST(ShoreIclsSolver, OdfIsNonNegativeOnTheConstraintDirections) {
  const ShoreBasis basis(6, 700.0);
  const GradientTable t = shell_table({1000, 2000, 3000}, 30);
  const Eigen::MatrixXd a = basis.design_matrix(t);
  // ShoreIclsSolver derives the constraint matrix from the basis, one row per direction on which
  // the ODF is required non-negative, 321 of them for these arguments.
  auto s = ShoreIclsSolver::create(a, basis, 6, {200, 1e-9, 1e-10});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->n_constraint_dirs(), 321u);
  EXPECT_EQ(s->icls().constraints().rows(), 321);
  // The workspace comes from the solver, so its sizes match the 321 constraint rows.
  IclsWorkspace ws = s->workspace();
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 40.0);
  int constrained = 0;
  for (int v = 0; v < 8; ++v) {
    Eigen::VectorXd y = tensor_signal(t, {1.0, 0.3 * v, 0.5});
    for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += noise(gen);
    const auto [x, d] = s->solve(y, ws);
    EXPECT_EQ(d.regularization_kind, 3);
    EXPECT_TRUE(d.converged);
    EXPECT_NEAR(d.residual_l2, (a * x - y).norm(), 1e-9 * y.norm());
    // Every constraint row, not only the active ones, must hold at the returned coefficients.
    EXPECT_GE((s->icls().constraints() * x).minCoeff(), -1e-9);
    constrained += !ws.active.empty();
  }
  EXPECT_GT(constrained, 0);  // the noise makes some unconstrained ODFs negative somewhere
}

TEST(Fista, EdgeCases) {
  const Eigen::MatrixXd a = random_matrix(30, 6, 7);
  // create takes the design, max_iter, a non-negativity flag, alpha and a tolerance; an alpha of 0
  // is stored as 1e-12, and a design with no rows is refused.
  auto s = FistaSolver::create(a, 1000, false, 0.0, 1e-8);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->alpha(), 1e-12);
  EXPECT_FALSE(FistaSolver::create(Eigen::MatrixXd(0, 3), 10, false, 1.0, 1e-6));
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(30);
  // A zero signal short-circuits both strategies: zero coefficients, alpha 0, no iterations,
  // converged.
  for (const AlphaStrategy& st : {AlphaStrategy{AlphaRatio{0.1}}, AlphaStrategy{PathBic{5, 0.01}}}) {
    const AlphaFit f = resolve(st, *s, a, zero);
    EXPECT_EQ(f.coefficients, Eigen::VectorXd::Zero(6));
    EXPECT_EQ(f.alpha, 0.0);
    EXPECT_EQ(f.iterations, 0u);
    EXPECT_TRUE(f.converged);
  }
  EXPECT_EQ(alpha_max(a, zero), 0.0);
  // alpha >= alpha_max: zeros after one iteration.
  const Eigen::VectorXd y = random_matrix(30, 1, 8);
  const double amax = alpha_max(a, y);
  // alpha_max is the largest |A^T y| entry divided by the 30 rows; at or above it, zero minimises
  // the lasso objective.
  EXPECT_DOUBLE_EQ(amax, (a.transpose() * y).cwiseAbs().maxCoeff() / 30.0);
  const AlphaFit big = resolve(AlphaFixed{amax * 1.0000001}, *s, a, y);
  EXPECT_EQ(big.coefficients, Eigen::VectorXd::Zero(6));
  EXPECT_EQ(big.iterations, 1u);
  EXPECT_TRUE(big.converged);
  // max_iter 0: the start vector.
  auto s0 = *FistaSolver::create(a, 0, false, 0.1, 1e-6);
  const Eigen::VectorXd start = Eigen::VectorXd::Constant(6, 0.5);
  // With max_iter 0 the warm start comes back untouched; a warm start of the wrong length is
  // ignored and the zero vector is returned instead.
  auto [x0, d0] = s0.fit_with_warm_start(y, &start);
  EXPECT_EQ(x0, start);
  EXPECT_EQ(d0.iterations, 0u);
  EXPECT_FALSE(d0.converged);
  const Eigen::VectorXd wrong(3);
  EXPECT_EQ(s0.fit_with_warm_start(y, &wrong).first, Eigen::VectorXd::Zero(6));
  // log_path end points and its internal errors.
  const auto p = log_path(2, 3.0, 0.01);
  EXPECT_NEAR(p[0], 3.0, 1e-15);
  EXPECT_NEAR(p[1], 0.03, 1e-16);
  // Fewer than two points, a zero top or an eps of 1 are logic errors, unlike the user-facing
  // checks of build_alpha_strategy.
  EXPECT_THROW(log_path(1, 3.0, 0.1), std::logic_error);
  EXPECT_THROW(log_path(3, 0.0, 0.1), std::logic_error);
  EXPECT_THROW(log_path(3, 1.0, 1.0), std::logic_error);
  // PathL2Anchored needs an L2 reference residual, which only resolve_with_l2_ref supplies.
  EXPECT_THROW(resolve(PathL2Anchored{0.0, 5, 0.01}, *s, a, y), std::logic_error);
  // A zero residual is floored to a tiny positive value inside the logarithm, keeping the score
  // finite.
  EXPECT_DOUBLE_EQ(bic(0.0, 3, 10), 10 * std::log(2.2250738585072014e-308 / 10) + 3 * std::log(10.0));
}

TEST(Fista, ConvergesToTheLassoMinimiser) {
  // Coordinate-wise optimality of F(x) = ||Ax - y||^2 / (2N) + alpha ||x||_1 at the returned point.
  const Eigen::MatrixXd a = random_matrix(40, 8, 9);
  const Eigen::VectorXd y = random_matrix(40, 1, 10);
  auto s = *FistaSolver::create(a, 100000, false, 0.0, 1e-13);
  // A fifth of alpha_max, with a 1e-13 tolerance and up to 100000 iterations, so the conditions
  // below hold to 1e-8.
  const double alpha = 0.2 * alpha_max(a, y);
  s.set_alpha(alpha);
  const auto [x, d] = s.fit(y);
  EXPECT_TRUE(d.converged);
  EXPECT_EQ(d.regularization_kind, 1);
  EXPECT_EQ(d.alpha, alpha);
  const Eigen::VectorXd grad = a.transpose() * (a * x - y) / 40.0;
  for (Eigen::Index j = 0; j < 8; ++j) {
    // A non-zero coordinate must have gradient exactly -alpha times its sign; a zero one only
    // needs a gradient no larger than alpha in magnitude.
    if (x[j] != 0.0)
      EXPECT_NEAR(grad[j], -alpha * (x[j] > 0 ? 1.0 : -1.0), 1e-8);
    else
      EXPECT_LE(std::abs(grad[j]), alpha + 1e-8);
  }
}

TEST(Fista, PathStrategies) {
  const Eigen::MatrixXd a = random_matrix(40, 8, 11);
  const Eigen::VectorXd y = random_matrix(40, 1, 12);
  auto s = *FistaSolver::create(a, 5000, false, 1.0, 1e-10);
  const double amax = alpha_max(a, y);
  // Ten alphas from alpha_max down to alpha_max * 1e-3; index 0 is the largest.
  const auto path = log_path(10, amax, 1e-3);
  const auto fits = s.fit_path(y, path);
  // With both weight vectors and scales zero the Tikhonov fit is ordinary least squares, whose
  // residual anchors the L2 strategy.
  auto tik = *TikhonovSolver::create(a, {Eigen::VectorXd::Zero(8), Eigen::VectorXd::Zero(8)}, 0.0, 0.0);
  const FitDiagnostics ref = tik.fit(y).second;
  // slack 0: the largest alpha whose residual does not exceed the L2 residual (else the smallest residual).
  const AlphaFit f0 = resolve_with_l2_ref(PathL2Anchored{0.0, 10, 1e-3}, s, a, y, ref);
  std::size_t expected = 0;
  // The fallback is the smallest residual, the first one on a tie; the loop below overrides it
  // when some alpha qualifies.
  for (std::size_t i = 1; i < fits.size(); ++i)
    if (fits[i].second.residual_l2 < fits[expected].second.residual_l2) expected = i;
  for (std::size_t i = 0; i < fits.size(); ++i)
    if (ref.residual_l2 * ref.residual_l2 >= fits[i].second.residual_l2 * fits[i].second.residual_l2) {
      expected = i;
      break;
    }
  EXPECT_EQ(f0.alpha, path[expected]);
  // A huge slack takes alpha_max itself: all zeros.
  const AlphaFit fh = resolve_with_l2_ref(PathL2Anchored{1e9, 10, 1e-3}, s, a, y, ref);
  EXPECT_EQ(fh.alpha, path[0]);
  EXPECT_EQ(fh.coefficients, Eigen::VectorXd::Zero(8));
  // BIC: the first strictly smallest.
  const AlphaFit fb = resolve(PathBic{10, 1e-3}, s, a, y);
  double best = 1e300;
  std::size_t bi = 0;
  for (std::size_t i = 0; i < fits.size(); ++i) {
    const double b = bic(fits[i].second.residual_l2, nonzero_count(fits[i].first), 40);
    // Strict comparison keeps the earlier, larger alpha on a tie.
    if (b < best) {
      best = b;
      bi = i;
    }
  }
  EXPECT_EQ(fb.alpha, path[bi]);
  EXPECT_DOUBLE_EQ(fb.bic, best);
  // Equal BIC along the whole path (non-negative clamp, every correlation negative): alpha_max wins.
  const Eigen::MatrixXd an = a.cwiseAbs();
  const Eigen::VectorXd yn = -an.col(0);  // every entry of A^T y is negative
  auto snn = *FistaSolver::create(an, 100, true, 1.0, 1e-6);
  const AlphaFit fe = resolve(PathBic{6, 0.01}, snn, an, yn);
  EXPECT_EQ(fe.alpha, log_path(6, alpha_max(an, yn), 0.01)[0]);
  EXPECT_EQ(fe.coefficients, Eigen::VectorXd::Zero(8));
}

TEST(Fista, BuildAlphaStrategy) {
  // Returns "ok" or the user-facing error text of the strategy builder.
  auto msg = [](Result<AlphaStrategy> r) { return r ? std::string("ok") : r.error().display(); };
  // Arguments are the mode, the number of alphas, an optional path eps, two alpha values and the
  // slack last; each failing call breaks one rule.
  EXPECT_EQ(msg(build_alpha_strategy(AlphaMode::alpha_ratio, 20, std::nullopt, 1.0, 1.0, 0.05)),
            "--alpha-ratio must lie in (0, 1), got 1");
  EXPECT_EQ(msg(build_alpha_strategy(AlphaMode::path_bic, 1, std::nullopt, 1.0, 0.5, 0.05)),
            "--path-n-alphas must be \u2265 2, got 1");
  EXPECT_EQ(msg(build_alpha_strategy(AlphaMode::path_bic, 5, 1.5, 1.0, 0.5, 0.05)),
            "--path-eps must lie in (0, 1), got 1.5");
  EXPECT_EQ(msg(build_alpha_strategy(AlphaMode::l2_anchored, 5, 0.0001, 1.0, 0.5, -0.5)), "--slack must be \u2265 0, got -0.5");
  // Fixed mode accepts values the other modes would reject, since only the fields of the chosen
  // mode are validated.
  EXPECT_EQ(msg(build_alpha_strategy(AlphaMode::fixed, 0, -1.0, 3.0, 7.0, -1.0)), "ok");
  const auto bic_default = build_alpha_strategy(AlphaMode::path_bic, 20, std::nullopt, 1.0, 0.5, 0.05);
  // Without an explicit eps, path_bic uses 1e-3 and l2_anchored 1e-4.
  EXPECT_EQ(std::get<PathBic>(*bic_default).eps, 0.001);
  const auto l2_default = build_alpha_strategy(AlphaMode::l2_anchored, 20, std::nullopt, 1.0, 0.5, 0.05);
  EXPECT_EQ(std::get<PathL2Anchored>(*l2_default).eps, 1e-4);
  EXPECT_EQ(msg(build_alpha_strategy(AlphaMode::l2_anchored, 20, 1e-5, 1.0, 0.5, 0.05)), "ok");
}

TEST(FistaGram, AgreesWithThePlainIteration) {
  const ShoreBasis basis(6, 700.0);
  const GradientTable t = shell_table({1000, 2000, 3000}, 30);
  const Eigen::MatrixXd a = basis.design_matrix(t);
  // Tikhonov with the basis weights scaled by 1e-8 supplies the L2 residual the anchored strategy
  // compares against.
  auto tik = *TikhonovSolver::create(a, basis.regularization(), 1e-8, 1e-8);
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0.0, 20.0);
  for (bool nonneg : {false, true}) {
    auto plain = *FistaSolver::create(a, 1000, nonneg, 1.0, 1e-6);
    // gram uses the fused kernel where the processor has one, portable forces the portable
    // kernels; each keeps its own workspace, whose best holds the coefficients of the last fit.
    const FistaGram gram(plain), portable(plain, false);
    auto ws = gram.workspace(), ws_portable = portable.workspace();
    const std::vector<AlphaStrategy> strategies = {AlphaFixed{0.05}, AlphaRatio{1e-3}, PathBic{20, 1e-3},
                                                   PathL2Anchored{0.05, 20, 1e-4}};
    for (int v = 0; v < 3; ++v) {
      Eigen::VectorXd y = tensor_signal(t, {0.2 * v, 1.0, 0.4});
      for (Eigen::Index i = 0; i < y.size(); ++i) y[i] += noise(gen);
      const FitDiagnostics ref = tik.fit(y).second;
      for (const auto& st : strategies) {
        // The plain iteration needs the L2 reference only for the anchored strategy.
        const AlphaFit p = std::holds_alternative<PathL2Anchored>(st) ? resolve_with_l2_ref(st, plain, a, y, ref)
                                                                      : resolve(st, plain, a, y);
        const StrategyFit g = gram.fit(st, y, ref.residual_l2, ws);
        // The Gram form and the plain iteration round differently, so alpha, residual and
        // coefficients are compared relative to their size and iterations to within two.
        EXPECT_NEAR(g.alpha, p.alpha, 1e-12 * p.alpha) << st.index();
        EXPECT_NEAR(g.residual_l2, p.residual_l2, 1e-6 * p.residual_l2) << st.index();
        EXPECT_LT((ws.best - p.coefficients).norm(), 1e-5 * p.coefficients.norm()) << st.index();
        EXPECT_NEAR(static_cast<double>(g.iterations), static_cast<double>(p.iterations), 2.0) << st.index();
        // The fused kernel (where the processor has one) does the portable kernels' arithmetic. Bit
        // equality needs the optimiser's choices of the release build (an unoptimised build contracts
        // differently), so a debug or sanitizer build compares to rounding.
        const StrategyFit q = portable.fit(st, y, ref.residual_l2, ws_portable);
#ifdef __OPTIMIZE__
        EXPECT_EQ(q.residual_l2, g.residual_l2) << st.index();
        EXPECT_EQ(q.iterations, g.iterations) << st.index();
        EXPECT_EQ(ws_portable.best, ws.best) << st.index();
#else
        EXPECT_NEAR(q.residual_l2, g.residual_l2, 1e-9 * g.residual_l2) << st.index();
        EXPECT_NEAR(static_cast<double>(q.iterations), static_cast<double>(g.iterations), 2.0) << st.index();
        EXPECT_LT((ws_portable.best - ws.best).norm(), 1e-6 * ws.best.norm()) << st.index();
#endif
      }
    }
  }
}

TEST(FistaGram, BlockFitEqualsVoxelByVoxel) {
  // Two voxels advance together in the block fit; each must get exactly the single-voxel result, including
  // a zero signal in the middle of the block and an odd voxel count.
  const ShoreBasis basis(6, 700.0);
  const GradientTable t = shell_table({1000, 2000, 3000}, 30);
  const Eigen::MatrixXd a = basis.design_matrix(t);
  auto tik = *TikhonovSolver::create(a, basis.regularization(), 1e-8, 1e-8);
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 20.0);
  const Eigen::Index count = 7;
  Eigen::MatrixXd y(a.rows(), count);
  std::vector<double> l2_res(count);
  for (Eigen::Index c = 0; c < count; ++c) {
    y.col(c) = tensor_signal(t, {0.1 * static_cast<double>(c), 1.0, 0.3 + 0.1 * static_cast<double>(c)});
    for (Eigen::Index i = 0; i < y.rows(); ++i) y(i, c) += noise(gen);
  }
  y.col(3).setZero();
  for (Eigen::Index c = 0; c < count; ++c) l2_res[c] = tik.fit(y.col(c)).second.residual_l2;
  // Plain and non-negative fits on the fused kernel, then a plain fit on the portable kernels.
  for (const auto& [nonneg, fused] : {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}}) {
    auto plain = *FistaSolver::create(a, 1000, nonneg, 1.0, 1e-6);
    const FistaGram gram(plain, fused);
    // Separate workspaces keep the block fit from reusing state left by the single-voxel fits.
    auto ws = gram.workspace(), ws_block = gram.workspace();
    for (const AlphaStrategy& st : std::vector<AlphaStrategy>{PathBic{20, 1e-3}, PathL2Anchored{0.05, 20, 1e-4},
                                                               PathL2Anchored{0.0, 8, 1e-3}, AlphaRatio{1e-3}}) {
      // Prefilled with 7.0 so the block fit must write every column, the zero voxel 3 included.
      Eigen::MatrixXd coef = Eigen::MatrixXd::Constant(a.cols(), count, 7.0);
      std::vector<StrategyFit> fits(count);
      gram.fit_block(st, y, l2_res, coef, fits, ws_block);
      for (Eigen::Index c = 0; c < count; ++c) {
        const StrategyFit f = gram.fit(st, y.col(c), l2_res[c], ws);
        EXPECT_EQ(fits[c].alpha, f.alpha) << st.index() << " voxel " << c;
        EXPECT_EQ(fits[c].residual_l2, f.residual_l2) << st.index() << " voxel " << c;
        EXPECT_EQ(fits[c].bic, f.bic) << st.index() << " voxel " << c;
        EXPECT_EQ(fits[c].iterations, f.iterations) << st.index() << " voxel " << c;
        EXPECT_EQ(fits[c].converged, f.converged) << st.index() << " voxel " << c;
        // The single-voxel fit leaves its coefficients in ws.best.
        EXPECT_EQ(Eigen::VectorXd(coef.col(c)), ws.best) << st.index() << " voxel " << c;
      }
    }
  }
}
