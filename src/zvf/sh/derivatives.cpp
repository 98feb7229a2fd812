#include "zvf/sh/derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vistrel::zvf {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// Per-thread scratch: refinement runs per peak and allocates nothing once warmed up.
std::span<double> scratch(int slot, std::size_t n) {
  thread_local std::vector<double> buf[2];
  if (buf[slot].size() < n) buf[slot].resize(n);
  return {buf[slot].data(), n};
}

// d/dtheta of a table t[m * w + l] of orthonormal Legendre values (with (-1)^m) by the ladder
// relations, into d (same layout).
void ladder(std::span<const double> t, std::span<double> d, unsigned lmax) {
  const std::size_t w = lmax + 1;
  std::fill(d.begin(), d.end(), 0.0);
  for (unsigned l = 0; l <= lmax; ++l) {
    const double ld = l;
    if (l >= 1) d[l] = std::sqrt(ld * (ld + 1)) * t[w + l];
    for (unsigned m = 1; m <= l; ++m) {
      const double md = m;
      double v = std::sqrt((ld + md) * (ld - md + 1)) * t[(m - 1) * w + l];
      if (m < l) v -= std::sqrt((ld - md) * (ld + md + 1)) * t[(m + 1) * w + l];
      d[m * w + l] = -0.5 * v;
    }
  }
}

std::array<double, 6> tournier(unsigned lmax, std::span<const float> c, double theta, double phi) {
  const double ct = std::cos(theta), st = std::sin(theta);
  const std::size_t w = lmax + 1;
  const auto buf = scratch(0, 3 * w * w);
  const auto p = buf.subspan(0, w * w), dp = buf.subspan(w * w, w * w), d2p = buf.subspan(2 * w * w, w * w);
  for (unsigned m = 0; m <= lmax; ++m) plm_sph_array_into(lmax, m, ct, p.subspan(m * w, w));
  ladder(p, dp, lmax);
  ladder(dp, d2p, lmax);
  auto coef = [&](unsigned l, int m) -> double {
    const std::size_t j = static_cast<std::size_t>(static_cast<long>(l * (l + 1) / 2) + m);
    return j < c.size() ? static_cast<double>(c[j]) : 0.0;
  };
  double f = 0, ft = 0, fp = 0, ftt = 0, ftp = 0, fpp = 0, pole_fp = 0;
  for (unsigned l = 0; l <= lmax; l += 2) {
    const double c0 = coef(l, 0);
    f += c0 * p[l];
    ft += c0 * dp[l];
    ftt += c0 * d2p[l];
    for (unsigned m = 1; m <= l; ++m) {
      const std::size_t i = m * w + l;
      const double cm = std::cos(m * phi), sm = std::sin(m * phi);
      const double a = coef(l, static_cast<int>(m));    // cos(m phi) slot
      const double b = coef(l, -static_cast<int>(m));   // sin(m phi) slot
      const double ang = a * cm + b * sm;
      const double dang = m * (b * cm - a * sm);        // d/dphi
      const double d2ang = -static_cast<double>(m) * m * ang;
      f += kSqrt2 * p[i] * ang;
      ft += kSqrt2 * dp[i] * ang;
      ftt += kSqrt2 * d2p[i] * ang;
      fp += kSqrt2 * p[i] * dang;
      ftp += kSqrt2 * dp[i] * dang;
      fpp += kSqrt2 * p[i] * d2ang;
      pole_fp += kSqrt2 * (b * cm - a * sm) * dp[i];
    }
  }
  if (st >= 1e-4) return {f, ft, fp / st, ftt, ftp / st, fpp / (st * st)};
  return {f, ft, pole_fp, ftt, 0.0, 0.0};
}

std::array<double, 6> descoteaux(const ShBasisKind& kind, std::span<const float> c, double theta, double phi) {
  const auto row = scratch(1, kind.ncoeffs());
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
