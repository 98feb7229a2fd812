#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "core/multitissue/forward.hpp"
#include "core/solver/icls.hpp"

#include "random_matrix.hpp"

using namespace vistrel;

namespace {

bool same_bits(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// Both solvers on y; everything the solve leaves must agree bit for bit.
void expect_same_solve(const IclsSolver& s, const Eigen::VectorXd& y, const std::string& what) {
  const IclsSolver p = s.portable();
  IclsWorkspace wa = IclsWorkspace::create(s.n_coeffs(), s.n_constraints());
  IclsWorkspace wb = IclsWorkspace::create(s.n_coeffs(), s.n_constraints());
  const IclsResult a = s.solve_into(y, wa);
  const IclsResult b = p.solve_into(y, wb);
  EXPECT_EQ(a.iterations, b.iterations) << what;
  EXPECT_EQ(a.n_active, b.n_active) << what;
  EXPECT_EQ(a.converged, b.converged) << what;
  EXPECT_EQ(a.infeasible, b.infeasible) << what;
  EXPECT_EQ(wa.active, wb.active) << what;
  EXPECT_TRUE(same_bits(wa.x, wb.x)) << what;
  EXPECT_TRUE(wa.u.size() == wb.u.size() && std::memcmp(wa.u.data(), wb.u.data(), sizeof(double) * wa.u.size()) == 0)
      << what;
}

}  // namespace

// The vector kernels (where the processor has them; the float32 screening of the selection where C
// is float32-exact) do the portable kernels' arithmetic: same bits, iterations and active sets over
// sizes around the 8- and 16-lane blocks, with and without float32-exact constraints.
TEST(IclsSolver, VectorKernelsMatchThePortableOnes) {
  struct Case {
    Eigen::Index n, k, m;
    bool float32;
  };
  const Case cases[] = {{12, 2, 2, false},  {20, 7, 13, true},   {30, 8, 40, false},  {30, 9, 17, true},
                        {40, 16, 129, true}, {66, 46, 322, true}, {80, 50, 321, false}, {120, 95, 100, true},
                        {12, 5, 3, true}};
  for (const Case& cs : cases)
    for (unsigned seed = 0; seed < 12; ++seed) {
      const Eigen::MatrixXd a = random_matrix(cs.n, cs.k, 10 + seed);
      Eigen::MatrixXd c = random_matrix(cs.m, cs.k, 50 + seed);
      if (cs.float32) c = c.cast<float>().cast<double>();
      auto s = IclsSolver::create_with_ridge(a, std::make_shared<const Eigen::MatrixXd>(c), {200, 1e-10, 1e-10},
                                             std::nullopt);
      ASSERT_TRUE(s);
      const std::string what =
          "k " + std::to_string(cs.k) + " m " + std::to_string(cs.m) + " seed " + std::to_string(seed);
      expect_same_solve(*s, random_matrix(cs.n, 1, 90 + seed), what);
      // Large data leave the float32 range of the screening: the exact product takes over.
      expect_same_solve(*s, 1e40 * random_matrix(cs.n, 1, 90 + seed), what + " large");
    }
}

// Constraints in pairs a float32 unit apart: every selection compares two values closer than
// the float32 product can tell, so the screening must keep both and let the exact product decide.
TEST(IclsSolver, ScreeningKeepsConstraintsTheFloat32ProductCannotTellApart) {
  for (unsigned seed = 0; seed < 30; ++seed) {
    const Eigen::Index n = 40, k = 12, half = 60;
    const Eigen::MatrixXd a = random_matrix(n, k, 400 + seed);
    const Eigen::MatrixXd b = random_matrix(half, k, 500 + seed).cast<float>().cast<double>();
    Eigen::MatrixXd c(2 * half, k);
    std::mt19937 gen(600 + seed);
    for (Eigen::Index i = 0; i < half; ++i) {
      // Twins interleaved, so either may carry the lower index.
      c.row(2 * i) = b.row(i);
      c.row(2 * i + 1) = b.row(i);
      // Every entry of one twin moved by -1, 0 or +1 float32 unit: the products differ by about as
      // much as their float32 rounding does.
      const Eigen::Index t = 2 * i + static_cast<Eigen::Index>(gen() % 2);
      for (Eigen::Index j = 0; j < k; ++j) {
        const float v = static_cast<float>(b(i, j));
        const unsigned r = gen() % 3;
        c(t, j) = r == 0 ? v : static_cast<double>(std::nextafter(v, r == 1 ? 10.0f : -10.0f));
      }
    }
    auto s = IclsSolver::create_with_ridge(a, std::make_shared<const Eigen::MatrixXd>(c), {200, 1e-10, 1e-10},
                                           std::nullopt);
    ASSERT_TRUE(s);
    expect_same_solve(*s, random_matrix(n, 1, 700 + seed), "seed " + std::to_string(seed));
  }
}

// The SS3T GM + WM system (sampled-basis constraints, float32-exact) on signals with a positive
// FOD part: many additions and drops, the screening's common case.
TEST(IclsSolver, VectorKernelsMatchThePortableOnesOnFodConstraints) {
  const Eigen::MatrixXd c = build_gm_wm_constraint(8, 45);
  const Eigen::MatrixXd a = random_matrix(66, 46, 3);
  auto s = IclsSolver::create_with_ridge(a, std::make_shared<const Eigen::MatrixXd>(c), {200, 1e-10, 1e-10},
                                         std::nullopt);
  ASSERT_TRUE(s);
  for (unsigned seed = 0; seed < 40; ++seed) {
    Eigen::VectorXd x = 0.05 * random_matrix(46, 1, 200 + seed);
    x[1] = 1.0;  // l = 0: a mostly positive FOD, so the constraints bind only in places
    const Eigen::VectorXd y = a * x + 0.1 * random_matrix(66, 1, 300 + seed);
    expect_same_solve(*s, y, "seed " + std::to_string(seed));
  }
  // Non-finite data: whatever the solve does, both builds do it alike.
  Eigen::VectorXd y = random_matrix(66, 1, 7);
  y[3] = std::numeric_limits<double>::quiet_NaN();
  expect_same_solve(*s, y, "NaN");
  y[3] = std::numeric_limits<double>::infinity();
  expect_same_solve(*s, y, "inf");
}
