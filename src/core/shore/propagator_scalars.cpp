/*
 * Computes the six propagator scalars of one voxel from its SHORE coefficients.
 * ScalarBasisInfo::from_basis first tabulates everything that depends only on the order and zeta:
 * per-n factors, Laguerre values at zero, the MSD series and per-block RTAP/RTPP weights. A worker
 * then fills a ScalarScratch with a voxel's coefficients and calls voxel_scalars. That call
 * predicts E(0), divides every coefficient by it, forms the radial sums and the non-Gaussianity,
 * and projects onto the direction for RTAP and RTPP. The one-scalar functions wrap this and
 * allocate a fresh scratch on each call.
 */
#include "core/shore/propagator_scalars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/shore/gamma.hpp"

namespace vistrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSixteenPi = 50.26548245743669;
constexpr double kEightPiSixth = 7691.113548602434;  // 8 pi^6
constexpr double kQivConstant = 15.039769647786002;
constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kY00 = 0.28209479177387814;

// G_{n,l} = sum_{j=0}^{n-l} (-1)^j B_{n,n-l-j} Gamma(j + (l+1)/2) 2^{j+(l+1)/2} / j!,
// B_{n,i} = Gamma(n + 1.5) / (Gamma(n + 1.5 - i) i!).
double inner_sum(std::uint32_t n, std::uint32_t l) {
  const double gn = gamma(n + 1.5);
  const double half = 0.5 * (l + 1.0);
  double g = 0.0;
  // Callers keep l <= n, since n - l is unsigned. Example n = l = 0: one term with b = 1, giving
  // Gamma(0.5) * 2^0.5, about 2.5066.
  for (std::uint32_t j = 0; j <= n - l; ++j) {
    const std::uint32_t i = n - l - j;
    const double b = gn / (gamma(n + 1.5 - i) * factorial(i));
    const double sign = j % 2 == 1 ? -1.0 : 1.0;
    // Dividing by 2^-(j + half) multiplies by 2^(j + half).
    g += sign * b * gamma(j + half) / std::exp2(-(j + half)) / factorial(j);
  }
  return g;
}

}  // namespace

double msd_series(std::uint32_t n) {
  double f = 0.0, t = 1.0;
  // Unlike the ODF series, each term is added before the stop test; the factor (k - n) vanishes at
  // k = n. Example n = 1: 1 + (-10/3) = -7/3, then a zero term ends the loop.
  for (int added = 1; added <= 200; ++added) {
    f += t;
    if (t == 0.0 || std::abs(t) < 1e-15 * std::max(std::abs(f), 1.0)) break;
    const double k = added - 1;
    t = t * 2.0 * (k + 2.5) * (k - n) / ((k + 1.0) * (k + 1.5));
  }
  return f;
}

ScalarBasisInfo ScalarBasisInfo::from_basis(const ShoreBasis& basis) {
  ScalarBasisInfo info;
  info.indices = basis.indices();
  info.zeta = basis.zeta();
  info.radial_order = basis.radial_order();
  info.k = basis.size();
  // The largest even degree not above N: N = 5 gives 4.
  info.sh = BrainsuiteShBlocks(info.radial_order - info.radial_order % 2);
  const std::uint32_t big_n = info.radial_order;
  const double zeta = info.zeta;
  const double zeta15 = std::pow(zeta, 1.5);
  const double zeta35 = std::pow(zeta, 3.5);
  info.qiv_scale = std::pow(zeta, 2.5) * kQivConstant;
  info.inv_scale = 1.0 / (std::sqrt(zeta) * kTwoPi);

  // Uses L_{i+1} = ((2i + 1.5) L_i - (i + 0.5) L_{i-1}) / (i + 1) with L_0 = 1 and L_1 = 1.5; n =
  // 2 gives (3.5 * 1.5 - 1.5) / 2 = 1.875.
  double lag_prev = 0.0, lag = 1.0;  // L_n^(1/2)(0) by the Laguerre recurrence
  for (std::uint32_t n = 0; n <= big_n; ++n) {
    if (n == 1) {
      lag_prev = lag;
      lag = 1.5;
    } else if (n > 1) {
      const double i = n - 1;
      const double next = ((2.0 * i + 1.0 + 0.5) * lag - (i + 0.5) * lag_prev) / (i + 1.0);
      lag_prev = lag;
      lag = next;
    }
    const double gn = gamma(n + 1.5);
    const double fact = factorial(n);
    // Each per-n vector gets exactly one entry per n, so index n later reads order n.
    info.column0.push_back(basis.column(n, 0));
    info.e0_factor.push_back(std::sqrt(2.0 * fact / (gn * zeta15)) * lag);
    info.rtop_factor.push_back(std::sqrt(gn * (kSixteenPi * zeta15) / fact));
    info.msd_factor.push_back(std::sqrt(9.0 * gn / (fact * zeta35 * kEightPiSixth)));
    info.gamma_n.push_back(gn);
    info.qiv_factor.push_back(std::sqrt(2.0 * fact / (zeta15 * gn)));
    info.factorial_n.push_back(fact);
    info.series.push_back(msd_series(n));
  }

  for (std::uint32_t n = 0; n <= big_n; ++n)
    for (std::uint32_t l = 0; l <= n; l += 2) {
      // Blocks follow this loop, n outer and even l inner, so s.h and the weight vectors share one
      // index b.
      info.blocks.push_back({basis.column(n, l), 2 * static_cast<std::size_t>(l) + 1, n, l});
      const double gn = gamma(n + 1.5);
      const double s = (l / 2) % 2 == 1 ? -1.0 : 1.0;
      const double d = s * std::sqrt(gn * (kTwoPi * zeta15) / (std::exp2(static_cast<double>(l)) * factorial(n - l)));
      const double g = inner_sum(n, l);
      const double sign_nl = (n - l) % 2 == 1 ? -1.0 : 1.0;
      const double v_ap = std::exp2(-(l + 3.0) / 2.0) * sign_nl / kPi * 2.0 * g;
      const double v_pp = std::pow(-0.5, static_cast<double>(l / 2)) / kSqrtPi * g;
      info.rtap_used.push_back(v_ap != 0.0);
      info.rtpp_used.push_back(v_pp != 0.0);
      // Dividing by D here leaves only one multiply per block in the voxel loop.
      info.rtap_weight.push_back(v_ap / d);
      info.rtpp_weight.push_back(v_pp / d);
    }
  return info;
}

ScalarScratch::ScalarScratch(const ScalarBasisInfo& info)
    : c(info.k), ratios(info.k), sh(info.sh.size()), trig(info.sh.trig_size()), h(info.blocks.size()) {}

double predict_e0(std::span<const double> c, const ScalarBasisInfo& info) {
  double e0 = 0.0;
  for (std::uint32_t n = 0; n <= info.radial_order; ++n) e0 += info.e0_factor[n] * c[info.column0[n]] * kY00;
  return e0;
}

namespace {

// The projections H_{n,l} = sum_i r[offset + i] Y_l[i](u) of every block onto u, into s.h; false when u
// is zero or not finite.
bool direction_projections(const ScalarBasisInfo& info, const std::array<double, 3>& u, ScalarScratch& s) {
  const double norm2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
  const double norm = std::sqrt(norm2);
  // A zero or non-finite direction leaves RTAP and RTPP NaN in voxel_scalars.
  if (norm2 == 0.0 || !std::isfinite(norm)) return false;
  const double x = u[0] / norm, y = u[1] / norm, z = u[2] / norm;
  const double unit2 = x * x + y * y + z * z;
  const double phi = std::atan2(y, x);
  const double theta = unit2 > 0.0 ? std::acos(std::clamp(z / std::sqrt(unit2), -1.0, 1.0)) : 0.0;
  info.sh.evaluate(phi, theta, s.trig, s.sh);
  for (std::size_t b = 0; b < info.blocks.size(); ++b) {
    const ScalarBlock& blk = info.blocks[b];
    // Reads s.ratios, so voxel_scalars must fill them before calling this.
    const double* r = s.ratios.data() + blk.offset;
    const double* yl = s.sh.data() + sh_block_offset(blk.l);
    double acc = 0.0;
    for (std::size_t i = 0; i < blk.size; ++i) acc += r[i] * yl[i];
    s.h[b] = acc;
  }
  return true;
}

}  // namespace

// Built for the baseline instruction set only, like the rest of this file: a build with fused
// multiply-add would round the sums differently, and the maps would then depend on the processor.
VoxelScalars voxel_scalars(
    const ScalarBasisInfo& info, const std::array<double, 3>* u, ScalarScratch& s) {
  VoxelScalars out{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  const double e0 = predict_e0(s.c, info);
  // All six scalars stay NaN on this return, because out starts as all NaN.
  if (!std::isfinite(e0) || e0 == 0.0) return out;
  const std::size_t k = info.k;
  const double* c = s.c.data();
  double* r = s.ratios.data();
  for (std::size_t i = 0; i < k; ++i) r[i] = c[i] / e0;

  double sum_rtop = 0.0, sum_msd = 0.0, sum_qiv = 0.0;
  for (std::uint32_t n = 0; n <= info.radial_order; ++n) {
    // (-1)^n alternates the radial terms of RTOP and MSD; QIV takes no sign.
    const double sign = n % 2 == 1 ? -1.0 : 1.0;
    const double rn = r[info.column0[n]];
    sum_rtop += sign * rn * info.rtop_factor[n];
    sum_msd += sign * rn * info.msd_factor[n] * info.series[n];
    sum_qiv += info.gamma_n[n] * rn * info.qiv_factor[n] / info.factorial_n[n] * info.series[n];
  }
  // Negative sums are clamped to zero.
  out.rtop = std::max(0.0, sum_rtop);
  out.msd = std::max(0.0, sum_msd);
  const double p = info.qiv_scale * sum_qiv;
  // QIV is the reciprocal of the sum; a non-positive or non-finite sum yields NaN instead of a
  // division.
  out.qiv = std::isfinite(p) && p > 0.0 ? 1.0 / p : kNaN;

  double sigma = 0.0;
  for (std::size_t i = 0; i < k; ++i) sigma += r[i] * r[i];
  // The share of the squared norm outside the first coefficient: r = (1, 0, ...) gives 0, and
  // r[0]^2 = sigma / 2 gives about 0.707. The division by E(0) cancels here.
  out.ng = sigma != 0.0 ? std::sqrt(std::max(0.0, 1.0 - r[0] * r[0] / sigma)) : 0.0;

  if (u && direction_projections(info, *u, s)) {
    double ap = 0.0, pp = 0.0;
    for (std::size_t b = 0; b < info.blocks.size(); ++b) {
      if (info.rtap_used[b]) ap += info.rtap_weight[b] * s.h[b];
      if (info.rtpp_used[b]) pp += info.rtpp_weight[b] * s.h[b];
    }
    // RTAP divides by inv_scale squared, RTPP by inv_scale once.
    out.rtap = std::max(0.0, ap / (info.inv_scale * info.inv_scale));
    out.rtpp = std::max(0.0, pp / info.inv_scale);
  }
  return out;
}

namespace {

VoxelScalars one_voxel(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>* u) {
  ScalarScratch s(info);
  // c must hold at least k values; only the first k are used.
  std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(info.k), s.c.begin());
  return voxel_scalars(info, u, s);
}

}  // namespace

double rtop(std::span<const double> c, const ScalarBasisInfo& info) { return one_voxel(c, info, nullptr).rtop; }
double msd(std::span<const double> c, const ScalarBasisInfo& info) { return one_voxel(c, info, nullptr).msd; }
double qiv(std::span<const double> c, const ScalarBasisInfo& info) { return one_voxel(c, info, nullptr).qiv; }
double non_gaussianity(std::span<const double> c, const ScalarBasisInfo& info) {
  return one_voxel(c, info, nullptr).ng;
}
double rtap(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u) {
  return one_voxel(c, info, &u).rtap;
}
double rtpp(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u) {
  return one_voxel(c, info, &u).rtpp;
}

}  // namespace vistrel
