#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "core/multitissue/forward.hpp"
#include "core/simd.hpp"
#include "core/solver/icls.hpp"
#include "core/solver/icls_kernels.hpp"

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

// Rows in mirror pairs under a column sign pattern (some moved a float32 unit off the exact
// image, some their own image, every pair twice so that selections tie) in shuffled order: the
// screening pairs them and still picks what the portable kernels pick, lowest index on ties. A
// pattern that leaves too few pairs, or images too far off, gives the plain screening.
TEST(IclsSolver, ScreeningPairsMirroredConstraints) {
  const Eigen::Index n = 40, k = 14, half = 40;
  for (unsigned seed = 0; seed < 20; ++seed) {
    std::mt19937 gen(800 + seed);
    std::vector<double> sign(k, 1.0);
    for (Eigen::Index j = 1; j < k; ++j) sign[static_cast<std::size_t>(j)] = gen() % 2 ? -1.0 : 1.0;
    const Eigen::MatrixXd b = random_matrix(half, k, 900 + seed).cast<float>().cast<double>();
    std::vector<Eigen::RowVectorXd> rows;
    for (Eigen::Index i = 0; i < half; ++i) {
      Eigen::RowVectorXd r = b.row(i), image = r;
      for (Eigen::Index j = 0; j < k; ++j) {
        const double s = sign[static_cast<std::size_t>(j)];
        if (i % 10 == 0 && s < 0) r[j] = 0.0;  // its own image
        const float v = static_cast<float>(s * r[j]);
        image[j] = gen() % 4 == 0 ? static_cast<double>(std::nextafter(v, gen() % 2 ? 10.0f : -10.0f)) : v;
      }
      rows.push_back(r);
      rows.push_back(r);
      if (i % 10 == 0) continue;
      rows.push_back(image);
      rows.push_back(image);
    }
    std::shuffle(rows.begin(), rows.end(), gen);
    Eigen::MatrixXd c(static_cast<Eigen::Index>(rows.size()), k);
    for (std::size_t i = 0; i < rows.size(); ++i) c.row(static_cast<Eigen::Index>(i)) = rows[i];
    const Eigen::MatrixXd a = random_matrix(n, k, 1000 + seed);
    auto s = IclsSolver::create_with_ridge(a, std::make_shared<const Eigen::MatrixXd>(c), {200, 1e-10, 1e-10},
                                           std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->layout().mirror) << "seed " << seed;
    for (unsigned t = 0; t < 3; ++t)
      expect_same_solve(*s, random_matrix(n, 1, 1100 + 10 * seed + t), "seed " + std::to_string(seed));

    // Images moved far off the pattern: no pairing.
    Eigen::MatrixXd off = c;
    for (Eigen::Index i = 0; i < off.rows(); i += 3) off(i, 1 + static_cast<Eigen::Index>(gen() % (k - 1))) += 0.25;
    auto plain = IclsSolver::create_with_ridge(a, std::make_shared<const Eigen::MatrixXd>(off), {200, 1e-10, 1e-10},
                                               std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->layout().mirror) << "seed " << seed;
    expect_same_solve(*plain, random_matrix(n, 1, 1200 + seed), "off, seed " + std::to_string(seed));
  }
}

// Clusters of rows a few float32 units apart in single entries (farther apart than the float32
// product's error, closer than the pairing tolerance), with their images likewise: a screened image
// is the product of its partner's exact image, so the selection is right only if the bounds carry
// the difference. The vector selection must name the same constraint and value as the portable one.
TEST(IclsSolver, MirroredScreeningBoundsCarryTheImagesOffset) {
#if VISTREL_SIMD_X86
  if (!simd::supports<simd::Avx512>()) GTEST_SKIP() << "no AVX-512 on this processor";
  const Eigen::Index k = 10, clusters = 12, size = 4;
  std::mt19937 gen(77);
  std::vector<double> sign(k, 1.0);
  for (Eigen::Index j = 1; j < k; j += 2) sign[static_cast<std::size_t>(j)] = -1.0;
  const Eigen::MatrixXd base = random_matrix(clusters, k, 78).cast<float>().cast<double>();
  Eigen::MatrixXd c(2 * clusters * size, k);
  Eigen::Index row = 0;
  const auto nudge = [&](Eigen::RowVectorXd r) {
    const auto j = static_cast<Eigen::Index>(gen() % k);
    r[j] = static_cast<float>(r[j] * (1.0 + 1e-6 * static_cast<double>(2 + gen() % 5) * (gen() % 2 ? 1 : -1)));
    return r;
  };
  for (Eigen::Index i = 0; i < clusters; ++i)
    for (Eigen::Index t = 0; t < size; ++t) {
      Eigen::RowVectorXd image = base.row(i);
      for (Eigen::Index j = 0; j < k; ++j) image[j] *= sign[static_cast<std::size_t>(j)];
      c.row(row++) = nudge(base.row(i));
      c.row(row++) = nudge(image);
    }
  auto s = IclsSolver::create_with_ridge(random_matrix(20, k, 79), std::make_shared<const Eigen::MatrixXd>(c),
                                         {200, 1e-10, 1e-10}, std::nullopt);
  ASSERT_TRUE(s);
  const IclsLayout& layout = s->layout();
  ASSERT_TRUE(layout.mirror);
  std::vector<float> scratch(layout.n_values() + 16);
  for (unsigned t = 0; t < 2000; ++t) {
    const Eigen::VectorXd x = random_matrix(k, 1, 2000 + t);
    double best_a = 0.0, best_p = 0.0;
    const std::size_t a = IclsAvx512::select(layout, x.data(), layout.excluded.data(), layout.screen_excluded.data(),
                                             icls_aligned(scratch.data()), best_a);
    const std::size_t p = IclsPortable::select(layout, x.data(), layout.excluded.data(), nullptr, nullptr, best_p);
    ASSERT_EQ(a, p) << "x " << t;
    ASSERT_EQ(std::memcmp(&best_a, &best_p, sizeof(double)), 0) << "x " << t;
  }
#else
  GTEST_SKIP() << "no AVX-512 build off x86-64";
#endif
}

// The SS3T GM + WM system (sampled-basis constraints, float32-exact) on signals with a positive
// FOD part: many additions and drops, the screening's common case (the odf8 hemisphere is mirror
// symmetric, so its constraints pair up).
TEST(IclsSolver, VectorKernelsMatchThePortableOnesOnFodConstraints) {
  const Eigen::MatrixXd c = build_gm_wm_constraint(8, 45);
  const Eigen::MatrixXd a = random_matrix(66, 46, 3);
  auto s = IclsSolver::create_with_ridge(a, std::make_shared<const Eigen::MatrixXd>(c), {200, 1e-10, 1e-10},
                                         std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->layout().mirror);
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
