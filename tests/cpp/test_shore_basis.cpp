/*
 * Checks the SHORE basis and its helpers against values worked out by hand. It covers the
 * coefficient count per radial order, the (n, l, m) order of the columns, the per-column
 * regularization weights, the Lanczos gamma and factorial, the even-degree real spherical harmonic
 * blocks at the pole and the equator, design-matrix rows where q is zero, and the SHORE-to-SH ODF
 * matrix. The last test requires the all-degree block evaluator to reproduce the single-degree
 * blocks bit for bit, so both must keep the same arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/qspace.hpp"
#include "core/shore/basis.hpp"
#include "core/shore/gamma.hpp"
#include "core/shore/odf.hpp"

using namespace vistrel;

TEST(ShoreBasis, SizeTableAndIndexOrder) {
  const std::vector<std::pair<std::uint32_t, std::size_t>> table = {{0, 1},  {1, 2},  {2, 8},  {3, 14},
                                                                     {4, 29}, {5, 44}, {6, 72}, {7, 100},
                                                                     {8, 145}, {10, 256}, {12, 413}};
  for (const auto& [order, k] : table) {
    EXPECT_EQ(ShoreBasis(order, 700.0).size(), k) << order;
    EXPECT_EQ(static_cast<std::size_t>(shore_basis_count(order)), k) << order;
  }
  // The closed-form count agrees with building the basis well beyond the table.
  for (std::uint32_t order = 13; order < 40; ++order)
    EXPECT_EQ(static_cast<std::size_t>(shore_basis_count(order)), ShoreBasis(order, 1.0).size()) << order;

  const ShoreBasis b(6, 700.0);
  // Columns run by n, then by even l up to n, then by m from -l to l: order 2 adds (2, 0, 0) and
  // the five m of l = 2 before n = 3 begins.
  const std::vector<ShoreIndex> head = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 2, -2}, {2, 2, -1},
                                        {2, 2, 0}, {2, 2, 1}, {2, 2, 2}, {3, 0, 0}};
  EXPECT_EQ(std::vector<ShoreIndex>(b.indices().begin(), b.indices().begin() + head.size()), head);
  EXPECT_EQ(b.indices().back(), (ShoreIndex{6, 6, 6}));
  // column(n, l) gives the m = -l entry: (2, 2, -2) is the fourth index, so 3.
  EXPECT_EQ(b.column(2, 2), 3u);
  // The n = 6 block holds l = 0, 2, 4, 6 with 1 + 5 + 9 + 13 columns; the l = 6 run fills the last
  // 13 of the 72, starting at 59.
  EXPECT_EQ(b.column(6, 6), 72u - 13u);
}

TEST(ShoreBasis, RegularizationWeights) {
  const ShoreBasis b(6, 700.0);
  // regularization returns a radial and an angular weight per column, the squares of n(n + 1) and
  // l(l + 1); for (1, 0, 0) the radial weight is (1 * 2)^2 = 4.
  const auto [radial, angular] = b.regularization();
  ASSERT_EQ(radial.size(), 72);
  EXPECT_EQ(radial[0], 0.0);
  EXPECT_EQ(angular[0], 0.0);
  EXPECT_EQ(radial[1], 4.0);  // (1, 0, 0)
  EXPECT_EQ(angular[1], 0.0);
  EXPECT_EQ(radial[3], 36.0);  // (2, 2, -2)
  EXPECT_EQ(angular[3], 36.0);
  for (std::size_t c = 0; c < b.size(); ++c) {
    const auto [n, l, m] = b.indices()[c];
    EXPECT_EQ(radial[c], std::pow(n * (n + 1.0), 2));
    EXPECT_EQ(angular[c], std::pow(l * (l + 1.0), 2));
  }
}

TEST(ShoreBasis, GammaAccuracy) {
  EXPECT_NEAR(vistrel::gamma(0.5), std::sqrt(M_PI), 1e-14);
  // The g = 7 Lanczos sum in double precision is good to a few ulp: the worst case over n <= 24 is
  // 4.2e-15 relative (n = 9), the typical one below 2e-15.
  long double exact = 1.0L;
  for (int n = 0; n <= 24; ++n) {
    if (n > 0) exact *= n;
    const double g = vistrel::gamma(n + 1.0);
    EXPECT_LE(std::fabs((g - static_cast<double>(exact)) / static_cast<double>(exact)), 5e-15) << n;
    // factorial must equal the rounded product exactly for n up to 20; beyond that only a ratio is
    // checked.
    if (n <= 20) {
      EXPECT_EQ(factorial(n), static_cast<double>(exact)) << n;
    }
  }
  // Reflection below 0.5: Gamma(-0.5) = -2 sqrt(pi).
  EXPECT_NEAR(vistrel::gamma(-0.5), -2.0 * std::sqrt(M_PI), 1e-13);
  EXPECT_NEAR(factorial(22) / 1.1240007277776077e21, 1.0, 1e-14);
}

// At theta = 0 every m != 0 entry vanishes for any phi, and the middle position l, which holds m =
// 0, equals sqrt((2l + 1) / (4 pi)); degree 2 is checked exactly, degree 4 to 1e-15.
TEST(ShoreBasis, ShBlockAtThePole) {
  for (double phi : {0.0, 0.7, -2.0}) {
    const auto y2 = brainsuite_sh_block(2, phi, 0.0);
    ASSERT_EQ(y2.size(), 5u);
    for (int p = 0; p < 5; ++p) EXPECT_EQ(y2[p], p == 2 ? std::sqrt(5.0 / (4.0 * M_PI)) : 0.0) << p;
    const auto y4 = brainsuite_sh_block(4, phi, 0.0);
    for (int p = 0; p < 9; ++p) EXPECT_NEAR(y4[p], p == 4 ? std::sqrt(9.0 / (4.0 * M_PI)) : 0.0, 1e-15) << p;
  }
  EXPECT_EQ(brainsuite_sh_block(0, 1.0, 1.0), std::vector<double>{0.28209479177387814});
}

TEST(ShoreBasis, ShBlockSigns) {
  // Degree 2 at theta = pi/2 (x = 0, s = 1): P_2^1(0) = 0, P_2^2(0) = 3 (with the Condon-Shortley phase,
  // (-1)^2 = +1). Position 2 + 2 carries sigma_2 = -1, position 0 the cosine.
  const double phi = 0.3;
  const auto y = brainsuite_sh_block(2, phi, M_PI / 2);
  // The normalisation of P_2^2 is sqrt(5 / (4 pi) * 0! / 4!), the 24 being 4!, multiplied here by
  // P_2^2(0) = 3.
  const double a22 = std::sqrt(5.0 / (4.0 * M_PI) / 24.0) * 3.0;
  EXPECT_NEAR(y[0], std::sqrt(2.0) * a22 * std::cos(2 * phi), 1e-15);
  EXPECT_NEAR(y[4], -std::sqrt(2.0) * a22 * std::sin(2 * phi), 1e-15);
  EXPECT_NEAR(y[1], 0.0, 1e-15);
  EXPECT_NEAR(y[3], 0.0, 1e-15);
}

namespace {
GradientTable make_table(std::vector<double> b, std::vector<std::array<double, 3>> g) {
  return *GradientTable::create(std::move(b), std::move(g), 0.03, 0.01);
}
}  // namespace

// Rows whose q is zero must collapse to the isotropic value with zeta = 700; row 3 is an ordinary
// gradient along y.
TEST(ShoreBasis, DesignRowsAtZeroQ) {
  const ShoreBasis basis(4, 700.0);
  // b = 0; a b-vector of zero length with b above the threshold; a b-value at exactly the threshold.
  const auto t = make_table({0.0, 1000.0, 50.0, 1000.0}, {{0, 0, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  const Eigen::MatrixXd a = basis.design_matrix(t);
  ASSERT_EQ(a.rows(), 4);
  ASSERT_EQ(a.cols(), 29);
  for (int j = 0; j < 3; ++j)
    for (std::size_t c = 0; c < basis.size(); ++c) {
      const auto [n, l, m] = basis.indices()[c];
      ASSERT_TRUE(std::isfinite(a(j, c)));
      if (l > 0) {
        EXPECT_EQ(a(j, c), 0.0) << j << " " << c;
      } else {
        // kappa_{n,0} * L_n^(1/2)(0) * Y_00, L_n^(a)(0) = Gamma(n + a + 1) / (Gamma(a + 1) n!).
        const double kappa = std::sqrt(2.0 * std::tgamma(n + 1.0) / (std::tgamma(n + 1.5) * std::pow(700.0, 1.5)));
        const double lag = std::tgamma(n + 1.5) / (std::tgamma(1.5) * std::tgamma(n + 1.0));
        EXPECT_NEAR(a(j, c), kappa * lag * 0.28209479177387814, 1e-15) << n;
      }
    }
  EXPECT_GT(a.row(3).cwiseAbs().maxCoeff(), a(3, 0));  // a real q point reaches the l = 2 columns
}

// shore_to_tournier_sh_matrix(basis, lmax) has (lmax + 1)(lmax + 2) / 2 rows, 15 for lmax 4 and 6
// for lmax 2, and sends each SHORE column to at most one row, scaled by shore_odf_factor(n, l,
// zeta).
TEST(ShoreBasis, OdfMatrixEntriesOfDegreeTwo) {
  const ShoreBasis basis(4, 700.0);
  const Eigen::MatrixXd t = shore_to_tournier_sh_matrix(basis, 4);
  ASSERT_EQ(t.rows(), 15);
  const double o22 = shore_odf_factor(2, 2, 700.0);
  EXPECT_NE(o22, 0.0);
  // (2, 2, 2) sits in column 7, (2, 2, -2) in column 3.
  for (int r = 0; r < 15; ++r) {
    // (2, 2, 2) lands in row 1 with its sign flipped and (2, 2, -2) in row 5 unchanged; every
    // other row of both columns is exactly zero.
    EXPECT_EQ(t(r, 7), r == 1 ? -o22 : 0.0) << r;
    EXPECT_EQ(t(r, 3), r == 5 ? o22 : 0.0) << r;
  }
  // Columns of degrees above lmax stay zero.
  const Eigen::MatrixXd t2 = shore_to_tournier_sh_matrix(basis, 2);
  ASSERT_EQ(t2.rows(), 6);
  for (std::size_t c = 0; c < basis.size(); ++c)
    if (basis.indices()[c].l > 2) {
      EXPECT_EQ(t2.col(c).cwiseAbs().maxCoeff(), 0.0) << c;
    }
}

TEST(ShoreBasis, AllDegreeBlocksEqualTheSingleBlocksBitForBit) {
  // BrainsuiteShBlocks(8) writes degrees 0, 2, 4, 6, 8 into one buffer of 1 + 5 + 9 + 13 + 17 = 45
  // values, using a caller-provided trig scratch of trig_size() entries; sh_block_offset(l) is
  // where degree l starts.
  const BrainsuiteShBlocks blocks(8);
  std::vector<double> trig(blocks.trig_size()), out(blocks.size());
  EXPECT_EQ(out.size(), 45u);
  for (const auto& [phi, theta] : std::vector<std::pair<double, double>>{{0.3, 1.1}, {-2.9, 0.0}, {1.0, M_PI}, {2.2, 0.7}}) {
    blocks.evaluate(phi, theta, trig, out);
    for (std::uint32_t l = 0; l <= 8; l += 2) {
      const auto single = brainsuite_sh_block(l, phi, theta);
      for (std::size_t p = 0; p < single.size(); ++p)
        EXPECT_EQ(out[sh_block_offset(l) + p], single[p]) << l << " " << p << " " << phi << " " << theta;
    }
  }
}
