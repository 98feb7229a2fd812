#include "zvf/sh/derivatives.hpp"

#include <cmath>
#include <vector>

namespace vistrel::zvf {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;

// Per-thread scratch: refinement runs per peak and allocates nothing once warmed up.
std::span<double> scratch(std::size_t n) {
  thread_local std::vector<double> buf;
  if (buf.size() < n) buf.resize(n);
  return {buf.data(), n};
}

// Per-thread tables of the analytic (Tournier) path for one lmax, rebuilt only when lmax changes:
// the ladder factors, and room for the Legendre tables and the azimuthal terms of one evaluation.
// All tables are laid out [m * (lmax + 1) + l].
struct TournierTables {
  unsigned lmax = 0;
  bool built = false;
  std::vector<double> raise, lower;  // sqrt((l + m)(l - m + 1)), sqrt((l - m)(l + m + 1))
  std::vector<double> p, dp, d2p;
  std::vector<double> cos_m, sin_m;  // cos(m phi), sin(m phi)
};

TournierTables& tournier_tables(unsigned lmax) {
  thread_local TournierTables t;
  if (t.built && t.lmax == lmax) return t;
  const std::size_t w = lmax + 1;
  t.raise.assign(w * w, 0.0);
  t.lower.assign(w * w, 0.0);
  for (unsigned l = 0; l <= lmax; ++l)
    for (unsigned m = 0; m <= l; ++m) {
      const double ld = l, md = m;
      t.raise[m * w + l] = std::sqrt((ld + md) * (ld - md + 1));
      t.lower[m * w + l] = std::sqrt((ld - md) * (ld + md + 1));
    }
  t.p.assign(w * w, 0.0);
  t.dp.assign(w * w, 0.0);
  t.d2p.assign(w * w, 0.0);
  t.cos_m.assign(w, 1.0);
  t.sin_m.assign(w, 0.0);
  t.lmax = lmax;
  t.built = true;
  return t;
}

// d/dtheta of a table t[m * w + l] of orthonormal Legendre values (with (-1)^m) by the ladder
// relations, into d (same layout), for the even degrees only (the only ones the symmetric basis
// uses; each degree's derivatives need only that degree's values).
void ladder(const TournierTables& f, std::span<const double> t, std::span<double> d, unsigned lmax) {
  const std::size_t w = lmax + 1;
  for (unsigned l = 0; l <= lmax; l += 2) {
    d[l] = l >= 1 ? f.lower[l] * t[w + l] : 0.0;
    for (unsigned m = 1; m <= l; ++m) {
      double v = f.raise[m * w + l] * t[(m - 1) * w + l];
      if (m < l) v -= f.lower[m * w + l] * t[(m + 1) * w + l];
      d[m * w + l] = -0.5 * v;
    }
  }
}

std::array<double, 6> tournier(unsigned lmax, std::span<const float> c, double theta, double phi) {
  const double ct = std::cos(theta), st = std::sin(theta);
  const std::size_t w = lmax + 1;
  TournierTables& tt = tournier_tables(lmax);
  const std::span<double> p(tt.p), dp(tt.dp), d2p(tt.d2p);
  for (unsigned m = 0; m <= lmax; ++m) plm_sph_array_into(lmax, m, ct, p.subspan(m * w, w));
  ladder(tt, p, dp, lmax);
  ladder(tt, dp, d2p, lmax);
  for (unsigned m = 1; m <= lmax; ++m) {
    tt.cos_m[m] = std::cos(m * phi);
    tt.sin_m[m] = std::sin(m * phi);
  }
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
      const double cm = tt.cos_m[m], sm = tt.sin_m[m];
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
  const auto row = scratch(kind.ncoeffs());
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
