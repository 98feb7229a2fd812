#include "zvf/sh/derivatives.hpp"

#include <cmath>
#include <vector>

namespace vistrel::zvf {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// d/dtheta of a table t[m][l] of orthonormal Legendre values (with (-1)^m) by the ladder relations.
std::vector<std::vector<double>> ladder(const std::vector<std::vector<double>>& t, unsigned lmax) {
  std::vector<std::vector<double>> d(lmax + 1, std::vector<double>(lmax + 1, 0.0));
  for (unsigned l = 0; l <= lmax; ++l) {
    const double ld = l;
    if (l >= 1) d[0][l] = std::sqrt(ld * (ld + 1)) * t[1][l];
    for (unsigned m = 1; m <= l; ++m) {
      const double md = m;
      double v = std::sqrt((ld + md) * (ld - md + 1)) * t[m - 1][l];
      if (m < l) v -= std::sqrt((ld - md) * (ld + md + 1)) * t[m + 1][l];
      d[m][l] = -0.5 * v;
    }
  }
  return d;
}

std::array<double, 6> tournier(unsigned lmax, std::span<const float> c, double theta, double phi) {
  const double ct = std::cos(theta), st = std::sin(theta);
  std::vector<std::vector<double>> p(lmax + 1);
  for (unsigned m = 0; m <= lmax; ++m) p[m] = plm_sph_array(lmax, m, ct);
  const auto dp = ladder(p, lmax);
  const auto d2p = ladder(dp, lmax);
  auto coef = [&](unsigned l, int m) -> double {
    const std::size_t j = static_cast<std::size_t>(static_cast<long>(l * (l + 1) / 2) + m);
    return j < c.size() ? static_cast<double>(c[j]) : 0.0;
  };
  double f = 0, ft = 0, fp = 0, ftt = 0, ftp = 0, fpp = 0, pole_fp = 0;
  for (unsigned l = 0; l <= lmax; l += 2) {
    const double c0 = coef(l, 0);
    f += c0 * p[0][l];
    ft += c0 * dp[0][l];
    ftt += c0 * d2p[0][l];
    for (unsigned m = 1; m <= l; ++m) {
      const double cm = std::cos(m * phi), sm = std::sin(m * phi);
      const double a = coef(l, static_cast<int>(m));    // cos(m phi) slot
      const double b = coef(l, -static_cast<int>(m));   // sin(m phi) slot
      const double ang = a * cm + b * sm;
      const double dang = m * (b * cm - a * sm);        // d/dphi
      const double d2ang = -static_cast<double>(m) * m * ang;
      f += kSqrt2 * p[m][l] * ang;
      ft += kSqrt2 * dp[m][l] * ang;
      ftt += kSqrt2 * d2p[m][l] * ang;
      fp += kSqrt2 * p[m][l] * dang;
      ftp += kSqrt2 * dp[m][l] * dang;
      fpp += kSqrt2 * p[m][l] * d2ang;
      pole_fp += kSqrt2 * (b * cm - a * sm) * dp[m][l];
    }
  }
  if (st >= 1e-4) return {f, ft, fp / st, ftt, ftp / st, fpp / (st * st)};
  return {f, ft, pole_fp, ftt, 0.0, 0.0};
}

std::array<double, 6> descoteaux(const ShBasisKind& kind, std::span<const float> c, double theta, double phi) {
  std::vector<double> row(kind.ncoeffs());
  auto f = [&](double t, double p) {
    kind.row({std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)}, row);
    double s = 0;
    for (std::size_t j = 0; j < row.size() && j < c.size(); ++j) s += row[j] * static_cast<double>(c[j]);
    return s;
  };
  const double h = 1e-4;
  const double f0 = f(theta, phi);
  const double ftp_ = f(theta + h, phi), ftm = f(theta - h, phi);
  const double fpp_ = f(theta, phi + h), fpm = f(theta, phi - h);
  const double fpp2 = f(theta + h, phi + h), fpm2 = f(theta + h, phi - h);
  const double fmp2 = f(theta - h, phi + h), fmm2 = f(theta - h, phi - h);
  return {f0,
          (ftp_ - ftm) / 2e-4,
          (fpp_ - fpm) / 2e-4,
          (ftp_ - 2 * f0 + ftm) / 1e-8,
          (fpp2 - fpm2 - fmp2 + fmm2) / 4e-8,
          (fpp_ - 2 * f0 + fpm) / 1e-8};
}

}  // namespace

std::array<double, 6> derivatives(const ShBasisKind& kind, std::span<const float> coeffs, double theta, double phi) {
  if (kind.family == ShBasisKind::Family::Tournier07) return tournier(kind.lmax, coeffs, theta, phi);
  return descoteaux(kind, coeffs, theta, phi);
}

}  // namespace vistrel::zvf
