/*
 * Evaluates real spherical-harmonic basis rows and matrices, and maps basis names and coefficient
 * counts to basis kinds. Tournier rows come from per-order Legendre columns (plm_sph_array_into),
 * with cos/sin(m phi) advanced by angle addition. Descoteaux rows come from a full Legendre table
 * (normalized_alf_into) and direct sin/cos of phi. Both row builders draw on the same thread-local
 * scratch buffer. evaluate() computes each row in doubles and rounds it into a float matrix.
 */
#include "zvf/sh/basis.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel::zvf {
namespace {

constexpr double kY00 = 0.282094791773878;
constexpr double kSqrt2 = 1.4142135623730951;

// For b = 2m this yields a^m * (2m-1)!!/(2m)!!; for example b = 2 gives a/2.
double plm_sph_helper(double a, unsigned b) {
  double h = 1.0;
  // h(a, b) = h(a, b - 2) * (b - 1) * a / b, h = 1 below 1; evaluated from the bottom up.
  for (unsigned k = (b % 2 == 0 ? 2u : 1u); k <= b; k += 2) h = h * (static_cast<double>(k) - 1.0) * a / k;
  return h;
}

// sqrt((4 l^2 - 1) / (l^2 - m^2)), the factor of the three-term recurrence in l; tabulated once for
// the degrees in common use.
double recurrence_factor(unsigned l, unsigned m) {
  // Entries are indexed [m * w + l] and filled only where l >= m + 2, the only cells the
  // recurrence reads; degrees above 32 are computed directly.
  constexpr unsigned kTabulated = 32;
  constexpr std::size_t w = kTabulated + 1;
  auto factor = [](unsigned l, unsigned m) {
    const double ld = l, md = m;
    return std::sqrt((4.0 * ld * ld - 1.0) / (ld * ld - md * md));
  };
  static const std::vector<double> table = [&] {
    std::vector<double> t(w * w, 0.0);
    for (unsigned m = 0; m <= kTabulated; ++m)
      for (unsigned l = m + 2; l <= kTabulated; ++l) t[m * w + l] = factor(l, m);
    return t;
  }();
  return l <= kTabulated ? table[m * w + l] : factor(l, m);
}

// Per-thread scratch: evaluation allocates nothing once warmed up.
std::span<double> scratch(std::size_t n) {
  // The returned span aliases the buffer, so it is valid only until the next scratch() call on the
  // same thread.
  thread_local std::vector<double> buf;
  if (buf.size() < n) buf.resize(n);
  return {buf.data(), n};
}

// Writes the even-degree layout at l(l+1)/2 + m. The direction is not normalized: z is used as
// cos(theta). On the z axis, phi is taken as 0.
void tournier_row(double x, double y, double z, unsigned lmax, std::span<double> out) {
  std::fill(out.begin(), out.end(), 0.0);
  const double rho = std::hypot(x, y);
  const double cp = rho > 0 ? x / rho : 1.0;
  const double sp = rho > 0 ? y / rho : 0.0;
  const auto p = scratch(lmax + 1);
  plm_sph_array_into(lmax, 0, z, p);
  // With lmax 2, m = 0 fills indices 0 and 3, and the m loop fills 1, 2, 4 and 5, six in all.
  for (unsigned l = 0; l <= lmax; l += 2) out[l * (l + 1) / 2] = p[l];
  double c = 1.0, s = 0.0;
  for (unsigned m = 1; m <= lmax; ++m) {
    const double c2 = c * cp - s * sp;
    s = s * cp + c * sp;
    c = c2;
    plm_sph_array_into(lmax, m, z, p);
    // Starts at an even l, so odd m skips degree m.
    for (unsigned l = (m % 2 == 0 ? m : m + 1); l <= lmax; l += 2) {
      const std::size_t base = l * (l + 1) / 2;
      out[base + m] = kSqrt2 * p[l] * c;
      out[base - m] = kSqrt2 * p[l] * s;
    }
  }
}

// Normalizes by r; the 1e-30 floor turns a zero vector into ct = 0 rather than a division by zero.
// Coefficients are written in order of l and m, so a full basis matches l^2 + l + m. Positive m
// uses sin with (-1)^m, and negative m uses cos with the sign only when legacy is set.
void descoteaux_row(double x, double y, double z, unsigned lmax, bool full, bool legacy, std::span<double> out) {
  const double r = std::sqrt(x * x + y * y + z * z);
  const double ct = std::clamp(z / std::max(r, 1e-30), -1.0, 1.0);
  const double phi = std::atan2(y, x);
  const std::size_t w = lmax + 1;
  const auto a = scratch(w * w);
  normalized_alf_into(lmax, ct, a);
  std::size_t j = 0;
  for (unsigned l = 0; l <= lmax; l += (full ? 1 : 2)) {
    for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m) {
      const unsigned am = static_cast<unsigned>(std::abs(m));
      const double sgn = (am % 2 == 0) ? 1.0 : -1.0;
      const double alf = a[l * w + am];
      double v;
      if (m > 0) {
        v = sgn * kSqrt2 * alf * std::sin(am * phi);
      } else if (m == 0) {
        v = alf;
      } else {
        v = kSqrt2 * alf * std::cos(am * phi);
        if (legacy) v *= sgn;
      }
      out[j++] = v;
    }
  }
}

template <class RowFn>
BasisMatrix evaluate(std::span<const Vec3f> dirs, std::size_t k, RowFn&& fn) {
  BasisMatrix b(static_cast<Eigen::Index>(dirs.size()), static_cast<Eigen::Index>(k));
  std::vector<double> row(k);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    fn(dirs[i], std::span<double>(row));
    for (std::size_t j = 0; j < k; ++j) b(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = static_cast<float>(row[j]);
  }
  return b;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Solves (l+1)(l+2)/2 = k for even l. For k = 15, sqrt(121) = 11 gives t = 2 and l = 4, which
// checks out. For k = 10, t = 1.5 gives l = 2, whose count of 6 fails the check.
ZvfResult<unsigned> symmetric_lmax(std::size_t k, const char* family) {
  if (k == 0) return 0u;
  const double t = (std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 3.0) / 4.0;
  const long half = static_cast<long>(std::floor(t));
  const long l = 2 * std::max(half, -1L);
  if (l < 0 || static_cast<std::size_t>((l + 1) * (l + 2) / 2) != k) return zvf_fail(sh_cardinality_error(k, family));
  return static_cast<unsigned>(l);
}

}  // namespace

ZvfError sh_cardinality_error(std::size_t k, std::string_view family) {
  return ZvfError::format("coefficient count " + std::to_string(k) + " is not a feasible " + std::string(family) +
                          " SH cardinality");
}

std::size_t sh_ncoeffs(unsigned lmax, bool full_basis) {
  const std::size_t l = lmax;
  return full_basis ? (l + 1) * (l + 1) : (l + 1) * (l + 2) / 2;
}

// Tournier07 is never full, even if full_basis is set on it.
std::size_t ShBasisKind::ncoeffs() const { return sh_ncoeffs(lmax, family == Family::Descoteaux07 && full_basis); }

void ShBasisKind::row(const std::array<double, 3>& d, std::span<double> out) const {
  if (family == Family::Tournier07)
    tournier_row(d[0], d[1], d[2], lmax, out);
  else
    descoteaux_row(d[0], d[1], d[2], lmax, full_basis, legacy, out);
}

BasisMatrix ShBasisKind::matrix(std::span<const Vec3f> directions) const {
  return evaluate(directions, ncoeffs(), [&](const Vec3f& v, std::span<double> out) {
    row({static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2])}, out);
  });
}

ZvfResult<std::pair<std::string, bool>> parse_dipy_basis(std::string_view name) {
  const std::string n = ascii_lower(name);
  // The names are lower-cased before they are compared, so "MRtrix" is accepted too.
  if (n == "tournier07" || n == "mrtrix" || n == "mrtrix3") return std::pair<std::string, bool>{"tournier07", false};
  if (n == "descoteaux07" || n == "dipy") return std::pair<std::string, bool>{"descoteaux07", false};
  if (n == "descoteaux07_legacy") return std::pair<std::string, bool>{"descoteaux07", true};
  return zvf_fail(ZvfError::format("unknown SH basis '" + n + "': expected 'tournier07' or 'descoteaux07[_legacy]'"));
}

ZvfResult<ShBasisKind> basis_kind_from_dipy_name(std::string_view name, unsigned lmax, bool full_basis) {
  auto p = parse_dipy_basis(name);
  if (!p) return zvf_fail(p.error());
  if (p->first == "tournier07") {
    if (full_basis) return zvf_fail(ZvfError::format("tournier07 is symmetric only; full_basis=true is not supported"));
    return ShBasisKind::tournier07(lmax);
  }
  return ShBasisKind::descoteaux07(lmax, full_basis, p->second);
}

ZvfResult<unsigned> lmax_for_ncoeffs(std::size_t k, bool full_basis) {
  if (!full_basis) return symmetric_lmax(k, "descoteaux07");
  if (k == 0) return 0u;
  // Rounds, then verifies the exact square: k = 16 gives 3, and k = 15 fails.
  const double l = std::round(std::sqrt(static_cast<double>(k)) - 1.0);
  const auto li = static_cast<std::size_t>(l);
  if ((li + 1) * (li + 1) != k)
    return zvf_fail(ZvfError::format("coefficient count " + std::to_string(k) +
                                     " is not a feasible full-basis descoteaux07 SH cardinality"));
  return static_cast<unsigned>(li);
}

ZvfResult<unsigned> tournier_lmax_for_ncoeffs(std::size_t k) { return symmetric_lmax(k, "MRtrix"); }

std::vector<double> plm_sph_array(unsigned lmax, unsigned m, double x) {
  std::vector<double> p(lmax + 1);
  plm_sph_array_into(lmax, m, x, p);
  return p;
}

// Zeroes the first lmax + 1 entries; for m > 0 at |x| >= 1 everything stays zero. The starting
// value is Y00 * sqrt((2m+1) * (2m-1)!!/(2m)!! * (1-x^2)^m) with (-1)^m. f begins at sqrt(2m+3),
// which equals recurrence_factor(m+1, m), and it then carries the previous degree's factor.
void plm_sph_array_into(unsigned lmax, unsigned m, double x, std::span<double> p) {
  std::fill(p.begin(), p.begin() + lmax + 1, 0.0);
  if (m > lmax) return;
  if (m > 0 && x * x >= 1.0) return;
  double pm = kY00;
  if (m > 0) pm *= std::sqrt((2.0 * m + 1.0) * plm_sph_helper(1.0 - x * x, 2 * m));
  if (m % 2 == 1) pm = -pm;
  p[m] = pm;
  if (m + 1 <= lmax) p[m + 1] = x * std::sqrt(2.0 * m + 3.0) * pm;
  double f = std::sqrt(2.0 * m + 3.0);
  for (unsigned l = m + 2; l <= lmax; ++l) {
    const double fl = recurrence_factor(l, m);
    p[l] = (x * p[l - 1] - p[l - 2] / f) * fl;
    f = fl;
  }
}

std::vector<double> normalized_alf(unsigned lmax, double x) {
  std::vector<double> a((lmax + 1) * (lmax + 1));
  normalized_alf_into(lmax, x, a);
  return a;
}

void normalized_alf_into(unsigned lmax, double x, std::span<double> a) {
  const std::size_t w = lmax + 1;
  std::fill(a.begin(), a.begin() + w * w, 0.0);
  a[0] = 0.28209479177387814;
  // Clamping keeps the square root real when |x| slightly exceeds 1. The diagonal is then built
  // from the previous diagonal, and a[0] stays Y00 because the m = 0 diagonal is not recomputed.
  const double s = std::sqrt(std::max(1.0 - x * x, 0.0));
  for (unsigned m = 0; m <= lmax; ++m) {
    const double md = m;
    if (m > 0) a[m * w + m] = std::sqrt((2.0 * md + 1.0) / (2.0 * md)) * s * a[(m - 1) * w + (m - 1)];
    if (m + 1 <= lmax) a[(m + 1) * w + m] = std::sqrt(2.0 * md + 3.0) * x * a[m * w + m];
    for (unsigned l = m + 2; l <= lmax; ++l) {
      const double ld = l;
      a[l * w + m] = x * std::sqrt((2 * ld + 1) * (2 * ld - 1) / ((ld - md) * (ld + md))) * a[(l - 1) * w + m] -
                     std::sqrt((ld + md - 1) * (2 * ld + 1) * (ld - md - 1) / ((2 * ld - 3) * (ld - md) * (ld + md))) *
                         a[(l - 2) * w + m];
    }
  }
}

BasisMatrix sh2amp_cart(std::span<const Vec3f> directions, unsigned lmax) {
  return ShBasisKind::tournier07(lmax).matrix(directions);
}

BasisMatrix sh2amp_cart(std::span<const Vec3f> directions, unsigned lmax, bool full_basis, bool legacy) {
  return ShBasisKind::descoteaux07(lmax, full_basis, legacy).matrix(directions);
}

// Fails on an unknown name or on tournier07 with full_basis; otherwise it builds the matrix.
ZvfResult<BasisMatrix> compute_b_matrix(std::span<const Vec3f> directions, unsigned lmax, std::string_view basis,
                                        bool full_basis) {
  auto kind = basis_kind_from_dipy_name(basis, lmax, full_basis);
  if (!kind) return zvf_fail(kind.error());
  return kind->matrix(directions);
}

}  // namespace vistrel::zvf
