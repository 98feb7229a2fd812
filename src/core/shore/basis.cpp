/*
 * Builds the SHORE coefficient layout and its design matrix. Each measurement is mapped to a
 * q-space point, and its real spherical harmonics of every even degree are evaluated once. Each
 * radial function, a normalised Gaussian-weighted Laguerre polynomial, then multiplies the
 * matching harmonic block into that row. Column positions come from block_start_, which is filled
 * in the same n, l, m order in which the constructor lists the indices. One associated-Legendre
 * recurrence serves both the single-degree and the all-degree evaluators; the latter caches the
 * normalisations.
 */
#include "core/shore/basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/shore/gamma.hpp"

namespace vistrel {
namespace {

constexpr double kY00 = 0.28209479177387814;  // 1 / (2 sqrt(pi))
constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kFourPiSquared = 39.47841760435743;

struct QPoint {
  double r2, phi, theta;
};

// A b at or below the threshold maps to the origin and a NaN b propagates; otherwise |q| = sqrt(b
// / (4 pi^2 tau)). Because bvecs are not normalised, r2 also scales with the squared length of g.
QPoint qspace_point(double b, const std::array<double, 3>& g, double threshold, double tau) {
  double q = 0.0;
  if (std::isnan(b))
    q = b;
  else if (b > threshold)
    q = std::sqrt(b / (kFourPiSquared * tau));
  const double qx = q * g[0], qy = q * g[1], qz = q * g[2];
  const double r2 = qx * qx + qy * qy + qz * qz;
  const double r = std::sqrt(r2);
  double phi = std::atan2(qy, qx);
  // atan2 of NaN components is NaN, so azimuth 0 is used instead; theta is 0 at the origin, where
  // the direction is undefined. The clamp absorbs rounding that would push qz / r past 1.
  if (std::isnan(phi)) phi = 0.0;
  const double theta = r2 > 0.0 ? std::acos(std::clamp(qz / r, -1.0, 1.0)) : 0.0;
  return {r2, phi, theta};
}

}  // namespace

unsigned __int128 shore_basis_count(std::uint32_t radial_order) {
  // Degree n contributes sum_{j=0}^{J} (4j + 1) = (J + 1)(2J + 1) with J = floor(n / 2). The orders
  // 2j and 2j + 1 share J; p is the number of such complete pairs, an even N adds one single order.
  using U = unsigned __int128;
  // Example: N = 4 gives p = 2, s1 = 1 and s2 = 1, so k = 14 for orders 0 to 3, plus 15 for order
  // 4, for a total of 29. This matches 1 + 1 + 6 + 6 + 15 counted directly. The (p > 0) guard
  // keeps p - 1 from wrapping at N = 0.
  const U p = (static_cast<U>(radial_order) + 1) / 2;
  const U s1 = p * (p - (p > 0 ? 1 : 0)) / 2;               // sum of j for j < p
  const U s2 = p == 0 ? 0 : (p - 1) * p * (2 * p - 1) / 6;  // sum of j^2 for j < p
  U k = 2 * (2 * s2 + 3 * s1 + p);
  if (radial_order % 2 == 0) {
    const U j = radial_order / 2;
    k += (j + 1) * (2 * j + 1);
  }
  return k;
}

ShoreBasis::ShoreBasis(std::uint32_t radial_order, double zeta) : radial_order_(radial_order), zeta_(zeta) {
  const std::size_t per_n = radial_order / 2 + 1;
  // Slots with l > n are never written and stay 0, so column() is meaningful only for even l <= n.
  block_start_.assign((static_cast<std::size_t>(radial_order) + 1) * per_n, 0);
  for (std::uint32_t n = 0; n <= radial_order; ++n)
    for (std::uint32_t l = 0; l <= n; l += 2) {
      block_start_[n * per_n + l / 2] = indices_.size();
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
        indices_.push_back({n, l, m});
    }
}

std::size_t ShoreBasis::column(std::uint32_t n, std::uint32_t l) const {
  return block_start_[static_cast<std::size_t>(n) * (radial_order_ / 2 + 1) + l / 2];
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> ShoreBasis::regularization() const {
  Eigen::VectorXd radial(size()), angular(size());
  for (std::size_t c = 0; c < size(); ++c) {
    const auto [n, l, m] = indices_[c];
    const double rn = static_cast<double>(static_cast<std::uint32_t>(n * (n + 1)));
    const double rl = static_cast<double>(static_cast<std::uint32_t>(l * (l + 1)));
    radial[c] = rn * rn;
    angular[c] = rl * rl;
  }
  return {std::move(radial), std::move(angular)};
}

Eigen::MatrixXd ShoreBasis::design_matrix(const GradientTable& table) const {
  const std::size_t n_meas = table.bvals.size();
  const std::size_t rows = std::min(n_meas, table.bvecs.size());
  const std::uint32_t big_n = radial_order_;
  const std::uint32_t lmax = big_n - big_n % 2;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_meas), static_cast<Eigen::Index>(size()));

  // tau is the effective diffusion time big_delta - small_delta / 3, used to turn b into |q|.
  const double tau = table.big_delta + table.small_delta / (-3.0);
  const double zeta15 = std::pow(zeta_, 1.5);
  // kappa_{n,l} in the same (n, l/2) layout as the column starts.
  const std::size_t per_n = big_n / 2 + 1;
  std::vector<double> kappa(block_start_.size(), 0.0);
  for (std::uint32_t n = 0; n <= big_n; ++n)
    for (std::uint32_t l = 0; l <= n; l += 2)
      kappa[n * per_n + l / 2] = std::sqrt(2.0 * factorial(n - l) / (gamma(n + 1.5) * zeta15));

  // The SH blocks of one measurement, reused for every n.
  const BrainsuiteShBlocks blocks(lmax);
  std::vector<double> sh(blocks.size()), trig(blocks.trig_size());

  for (std::size_t j = 0; j < rows; ++j) {
    const QPoint p = qspace_point(table.bvals[j], table.bvecs[j], table.b0_threshold, tau);
    blocks.evaluate(p.phi, p.theta, trig, sh);
    // x = r2 / zeta is the scaled squared radius; x^(l/2) and exp(-x/2) are shared by every n of
    // degree l.
    const double x = p.r2 / zeta_;
    const double decay = std::exp(-x / 2.0);
    for (std::uint32_t l = 0; l <= lmax; l += 2) {
      const double xl = std::pow(x, 0.5 * l);
      const double alpha = l + 0.5;
      const double* y = sh.data() + sh_block_offset(l);
      // Laguerre L_k^(alpha)(x) for k = n - l, advanced by its three-term recurrence as n grows.
      double lag_prev = 0.0, lag = 1.0;
      // The recurrence starts at L_0 = 1 for n = l. The step k = 1 sets L_1 = 1 + alpha - x. Each
      // later step applies L_{i+1} = ((2i + 1 + alpha - x) L_i - (i + alpha) L_{i-1}) / (i + 1)
      // with i = k - 1.
      for (std::uint32_t n = l; n <= big_n; ++n) {
        const std::uint32_t k = n - l;
        if (k == 1) {
          lag_prev = lag;
          lag = 1.0 + alpha - x;
        } else if (k > 1) {
          const double i = k - 1;
          const double next = ((2.0 * i + 1.0 + alpha - x) * lag - (i + alpha) * lag_prev) / (i + 1.0);
          lag_prev = lag;
          lag = next;
        }
        const double radial = kappa[n * per_n + l / 2] * xl * decay * lag;
        const std::size_t c0 = column(n, l);
        // The block's 2l + 1 columns follow the m = -l..l order of the indices, and y[p2] is the
        // harmonic at position p2 of degree l.
        for (std::uint32_t p2 = 0; p2 <= 2 * l; ++p2)
          a(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(c0 + p2)) = radial * y[p2];
      }
    }
  }
  return a;
}

namespace {

// sqrt((2l + 1) / (4 pi) (l - m)! / (l + m)!), the normalisation of P_l^m.
double sh_norm(std::uint32_t l, std::uint32_t m) {
  return std::sqrt((2.0 * l + 1.0) / kFourPi * (factorial(l - m) / factorial(l + m)));
}

// The block of degree l >= 1 at x = cos(theta), s = sin(theta) >= 0; norm(m) gives sh_norm(l, m) and
// trig(m) (cos(m phi), sin(m phi)).
template <class Norm, class Trig>
void fill_sh_block(std::uint32_t l, double x, double s, Norm&& norm, Trig&& trig, double* out) {
  // Each m multiplies in one factor, giving P_m^m = (-1)^m (2m - 1)!! s^m. From there the degree
  // rises by P_{m+1}^m = (2m + 1) x P_m^m, then by the three-term recurrence until k = l.
  double pmm = 1.0;  // P_m^m with the Condon-Shortley phase
  for (std::uint32_t m = 0; m <= l; ++m) {
    if (m > 0) pmm *= -(2.0 * m - 1.0) * s;
    double plm = pmm;
    if (l > m) {
      double p0 = pmm;
      double p1 = (2.0 * m + 1.0) * x * pmm;
      for (std::uint32_t k = m + 2; k <= l; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k + m - 1.0) * p0) / (k - m);
        p0 = p1;
        p1 = p2;
      }
      plm = p1;
    }
    const double a = norm(m) * plm;
    // Within the block, m = 0 sits at the centre. The cosine term of m goes to l - m and the sine
    // term to l + m, signed +1 for odd m and -1 for even m. Example l = 2: positions 0 and 4 carry
    // the m = 2 cosine term and the negated sine term.
    if (m == 0) {
      out[l] = a;
    } else {
      const double sigma = m % 2 == 1 ? 1.0 : -1.0;
      const auto [cos_m, sin_m] = trig(m);
      out[l - m] = kSqrt2 * a * cos_m;
      out[l + m] = sigma * kSqrt2 * a * sin_m;
    }
  }
}

// Taken from x rather than from sin(theta), so it is never negative; the max absorbs rounding when
// |x| is slightly above 1.
double sin_of_cos(double x) { return std::sqrt(std::max(0.0, (1.0 + x) * (1.0 - x))); }

}  // namespace

void brainsuite_sh_block_into(std::uint32_t l, double phi, double theta, std::span<double> out) {
  if (out.size() != 2 * static_cast<std::size_t>(l) + 1) throw std::logic_error("SH block size mismatch");
  if (l == 0) {
    out[0] = kY00;
    return;
  }
  const double x = std::cos(theta);
  fill_sh_block(
      l, x, sin_of_cos(x), [l](std::uint32_t m) { return sh_norm(l, m); },
      [phi](std::uint32_t m) { return std::pair{std::cos(m * phi), std::sin(m * phi)}; }, out.data());
}

// The degree-0 slot of norm_ is never filled, because evaluate writes that constant directly.
BrainsuiteShBlocks::BrainsuiteShBlocks(std::uint32_t lmax) : lmax_(lmax), norm_(sh_blocks_size(lmax)) {
  if (lmax % 2 != 0) throw std::logic_error("SH blocks need an even degree");
  for (std::uint32_t l = 2; l <= lmax; l += 2)
    for (std::uint32_t m = 0; m <= l; ++m) norm_[sh_block_offset(l) + m] = sh_norm(l, m);
}

void BrainsuiteShBlocks::evaluate(double phi, double theta, std::span<double> trig, std::span<double> out) const {
  if (out.size() != size() || trig.size() != trig_size()) throw std::logic_error("SH block buffers do not match the degree");
  const std::uint32_t lmax = lmax_;
  // trig[2m] and trig[2m + 1] hold cos(m phi) and sin(m phi); entries 0 and 1 are unused.
  for (std::uint32_t m = 1; m <= lmax; ++m) {
    trig[2 * m] = std::cos(m * phi);
    trig[2 * m + 1] = std::sin(m * phi);
  }
  out[0] = kY00;
  const double x = std::cos(theta);
  const double s = sin_of_cos(x);
  // Offsets: degree 2 starts at 1, degree 4 at 6 and degree 6 at 15, each block 2l + 1 long after
  // the single degree-0 value.
  for (std::uint32_t l = 2; l <= lmax; l += 2) {
    const double* norm = norm_.data() + sh_block_offset(l);
    fill_sh_block(
        l, x, s, [norm](std::uint32_t m) { return norm[m]; },
        [&trig](std::uint32_t m) { return std::pair{trig[2 * m], trig[2 * m + 1]}; }, out.data() + sh_block_offset(l));
  }
}

std::vector<double> brainsuite_sh_block(std::uint32_t l, double phi, double theta) {
  std::vector<double> out(2 * static_cast<std::size_t>(l) + 1);
  brainsuite_sh_block_into(l, phi, theta, out);
  return out;
}

}  // namespace vistrel
